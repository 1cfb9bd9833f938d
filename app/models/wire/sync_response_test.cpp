/*
 * Feeds literal JSON replies to parse_sync_response and checks the typed values, or the fault,
 * that come back. Pull tests wrap their members with pull_body and reach the single result through
 * only_pull, while write results are spelled out in full and picked by index. Accepted replies pin
 * the defaults and the difference between an absent, null and empty member. Refused ones show that
 * one bad member deep inside fails the whole reply, with a line and column to point at. The tests
 * share no changing state, so their order does not matter.
 */
#include "app/models/wire/sync_response.hpp"

#include <gtest/gtest.h>

namespace kt::wire {
namespace {

// A pull needs its store lists even when they hold nothing: the fault table below drops hosts or
// snippets, or makes hosts null, and the reply is refused. Tests about other members start from
// this text so that only their own member decides the outcome.
constexpr std::string_view kEmptyStores = R"("hosts":[],"identities":[],"groups":[],"snippets":[])";

// A reply holding one pull result: the given members beside the four store lists.
std::string pull_body(std::string_view members, std::string_view stores = kEmptyStores) {
  // A comma goes in only when both parts have text, so either may be empty. They must not both be
  // empty, because the format string already puts a comma after the action. Doubled braces there
  // are literal braces to fmt.
  std::string inner(stores);
  if (!members.empty()) inner += (inner.empty() ? "" : ",") + std::string(members);
  return fmt::format(R"({{"status":0,"data":[{{"action":"pull",{}}}]}})", inner);
}

// The reference points into `r`, so the reply must outlive it. Passing a temporary works only
// while the same full expression reads or copies the member, as the one-line checks below do. A
// reply with another number of results, or one that is not a pull, gives a static default Pull
// instead of a null dereference.
const SyncActionResult::Pull& only_pull(const SyncResponse& r) {
  static const SyncActionResult::Pull none;
  if (r.data.size() != 1 || !r.data[0].as<SyncActionResult::Pull>()) return none;
  return *r.data[0].as<SyncActionResult::Pull>();
}

TEST(SyncResponse, EmptyReply) {
  // Whitespace, including CR and tab, is accepted on both sides of the object, and data may come
  // before status.
  auto r = parse_sync_response(" \r\n{\"data\":[],\"status\":0}\t\n");
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->status, 0);
  EXPECT_FALSE(r->message);
  EXPECT_TRUE(r->data.empty());
  EXPECT_TRUE(r->raw_pull_results.empty());
  // A null message reads the same as a missing one. The next check takes the highest status that
  // fits, 65535; the fault table shows 65536 and -20 refused.
  EXPECT_FALSE(parse_sync_response(R"({"status":5,"message":null,"data":[]})").value().message);
  EXPECT_EQ(parse_sync_response(R"({"status":65535,"message":"busy","data":[]})").value().message, "busy");
}

TEST(SyncResponse, FullPullPayload) {
  // The members argument is empty and the second argument replaces the default lists, since adding
  // filled lists beside kEmptyStores would name each list twice.
  auto r = parse_sync_response(pull_body(
      "",
      R"("hosts":[{"id":"h","label":"l","address":"a","port":22,"updated_at":1,"ssh_config":{"password":"vault:v2:x"}}],)"
      R"("identities":[{"id":"i","label":"l","username":"u","updated_at":2}],)"
      R"("groups":[{"id":"g","label":"l","updated_at":3}],"snippets":[{"id":"s","label":"l","command":"c","updated_at":4}],)"
      R"("settings":"{\"a\":1}","command_notes":[{"id":"n","host_id":"h","command_id":"c","_ts":5}],)"
      R"("vault_meta":{"vault_id":"v","verifier":""},"retired_vault_ids":["old"],)"
      R"("vault_coverage":{"revision":1,"state":"active","enabled":["commands-e2ee-1"],"since":1},)"
      R"("vault_rotation":{"state":"rotating","label":"laptop","rotated_at":9,"junk":[1],)"
      R"("last_transition":{"kind":"reset","at":3,"vault_id":"v","platform":null}},)"
      R"("details":{"hosts":{"mtime":10},"settings":{"mtime":11},"command_notes":{}},"server_only":{"deep":[{}]})"));
  ASSERT_TRUE(r) << r.error().description;
  const auto& p = only_pull(*r);
  ASSERT_EQ(p.hosts.size(), 1u);
  EXPECT_EQ(p.hosts.get(0).ssh_config.password, "vault:v2:x");
  EXPECT_EQ(p.identities.at(0).username, "u");
  EXPECT_EQ(p.groups.at(0).id, "g");
  EXPECT_EQ(p.snippets.at(0).command, "c");
  // Settings travel as a JSON string that itself holds JSON. One level of escaping is undone and
  // the result stays text; an object in its place is refused in the fault table.
  EXPECT_EQ(p.settings, R"({"a":1})");
  ASSERT_TRUE(p.command_notes);
  // `_ts` is not a defined note field, so it is kept in `extra` under its own name instead of
  // being dropped.
  EXPECT_EQ(p.command_notes->at(0).extra.at("_ts"), 5);
  // The payload's vault_meta names no verifier_v, so this is the default of 1.
  EXPECT_EQ(p.vault_meta->verifier_v, 1u);
  EXPECT_EQ(p.retired_vault_ids, std::vector<std::string>{"old"});
  EXPECT_TRUE(p.vault_coverage->active());
  EXPECT_TRUE(p.vault_rotation->rotating());
  EXPECT_EQ(p.vault_rotation->last_transition->kind, "reset");
  EXPECT_FALSE(p.vault_rotation->last_transition->platform);
  EXPECT_EQ(p.details->hosts.mtime, 10u);
  EXPECT_EQ(p.details->settings.mtime, 11u);
  // Groups are missing from details and command_notes is an empty object; both give an mtime of 0,
  // so 0 cannot tell the two cases apart.
  EXPECT_EQ(p.details->groups.mtime, 0u);
  EXPECT_EQ(p.details->command_notes.mtime, 0u);
}

// Callers must keep "no notes member" apart from "a list with no notes". Absent and null both give
// an empty optional, while `[]` gives an optional holding an empty list.
TEST(SyncResponse, PullDefaultsAndTheTwoMeaningsOfNotes) {
  auto bare = parse_sync_response(pull_body(""));
  ASSERT_TRUE(bare) << bare.error().description;
  EXPECT_TRUE(only_pull(*bare).retired_vault_ids.empty());
  EXPECT_FALSE(only_pull(*bare).command_notes);
  EXPECT_FALSE(only_pull(*bare).details);
  EXPECT_FALSE(only_pull(*bare).vault_rotation);
  EXPECT_FALSE(only_pull(parse_sync_response(pull_body(R"("command_notes":null)")).value()).command_notes);
  // `auto` copies the optional out before the temporary reply dies at the end of this statement;
  // binding a reference here would dangle.
  auto empty_notes = only_pull(parse_sync_response(pull_body(R"("command_notes":[])")).value()).command_notes;
  ASSERT_TRUE(empty_notes);
  EXPECT_TRUE(empty_notes->empty());
  // An empty object still counts as present: details holds default values here, while the null on
  // the next line leaves it unset. The rotation below follows the first pattern, giving a default
  // record that is not rotating.
  EXPECT_EQ(only_pull(parse_sync_response(pull_body(R"("details":{})")).value()).details, PullMtimeDetails{});
  EXPECT_FALSE(only_pull(parse_sync_response(pull_body(R"("details":null,"vault_meta":null)")).value()).details);
  auto rot = only_pull(parse_sync_response(pull_body(R"("vault_rotation":{})")).value()).vault_rotation;
  ASSERT_TRUE(rot);
  EXPECT_EQ(*rot, CloudRotation{});
  EXPECT_FALSE(rot->rotating());
}

TEST(SyncResponse, WriteResults) {
  // The first result names its action last, so the variant cannot be chosen from the first key
  // alone. The rest cover both outcomes of `ok`, and data that is filled, empty or absent.
  auto r = parse_sync_response(R"({"status":0,"data":[)"
                               R"({"type":"host","id":"h","ok":true,"data":{"mtime":7},"action":"upsert"},)"
                               R"({"action":"delete","type":"snippet","id":"s","ok":false},)"
                               R"({"action":"upsert","type":"group","id":"g","ok":true,"data":{}},)"
                               R"({"action":"set_settings","ok":true,"data":{"mtime":8}},)"
                               R"({"action":"upsert_note","id":"n","ok":false,"code":"cas_conflict","message":"stale",)"
                               R"("current":{"id":"n","host_id":"h","command_id":"c","updated_at":4}},)"
                               R"({"action":"upsert_note","id":"m","ok":true,"data":{"updated_at":-3}},)"
                               R"({"action":"delete_note","id":"d","ok":false,"code":"gone","current":null}]})");
  ASSERT_TRUE(r) << r.error().description;
  // Must stop the test on a wrong count, because the checks below index up to 6.
  ASSERT_EQ(r->data.size(), 7u);
  const auto* up = r->data[0].as<SyncActionResult::Upsert>();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->type, EntityType::Host);
  EXPECT_TRUE(up->ok);
  EXPECT_EQ(up->data->mtime, 7u);
  const auto* del = r->data[1].as<SyncActionResult::Delete>();
  ASSERT_TRUE(del);
  EXPECT_FALSE(del->ok);
  // Without a data member the optional stays unset, whereas the empty data object of the next
  // result is present with mtime 0.
  EXPECT_FALSE(del->data);
  EXPECT_EQ(r->data[2].as<SyncActionResult::Upsert>()->data->mtime, 0u);
  EXPECT_EQ(r->data[3].as<SyncActionResult::SetSettings>()->data->mtime, 8u);
  const auto* conflict = r->data[4].as<SyncActionResult::UpsertNote>();
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->code, kNoteCasConflict);
  EXPECT_EQ(conflict->current->updated_at, 4);
  EXPECT_EQ(conflict->message, "stale");
  // Note times are signed, unlike the mtime of other stores, where the fault table refuses -1.
  EXPECT_EQ(r->data[5].as<SyncActionResult::UpsertNote>()->data->updated_at, -3);
  const auto* gone = r->data[6].as<SyncActionResult::DeleteNote>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->code, kNoteGone);
  EXPECT_FALSE(gone->current);
  EXPECT_EQ(r->data[6].name(), "delete_note");
}

TEST(SyncResponse, EveryFaultFailsTheWholeReply) {
  // Each body is meant to break one rule, so a failure names the rule that slipped. Numbers sit
  // just past a limit where there is one: 65536 for a status, 9223372036854775808 for a signed
  // 64-bit note time. Integers written as 0.0 or 1.5 are refused too, and so is a byte order mark
  // before the object.
  const std::string faults[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{\"status\":0,\"data\":[]}",
      R"({"status":0,"data":[]} {})",
      R"({"status":0,"data":[]}x)",
      R"({"status":-20,"data":[]})",
      R"({"status":65536,"data":[]})",
      R"({"status":0.0,"data":[]})",
      R"({"status":0,"status":0,"data":[]})",
      R"({"status":0})",
      R"({"data":[]})",
      R"({"status":0,"data":null})",
      R"({"status":0,"data":[{"type":"host","id":"h","ok":true}]})",
      R"({"status":0,"data":[{"action":"merge"}]})",
      R"({"status":0,"data":[{"action":"set_settings","action":"set_settings","ok":true}]})",
      R"({"status":0,"data":[{"action":"set_settings","ok":"true"}]})",
      R"({"status":0,"data":[{"action":"upsert","type":"hosts","id":"h","ok":true}]})",
      R"({"status":0,"data":[{"action":"upsert","type":"host","id":1,"ok":true}]})",
      R"({"status":0,"data":[{"action":"upsert","type":"host","id":"h","ok":true,"data":{"mtime":-1}}]})",
      R"({"status":0,"data":[{"action":"upsert_note","id":"n","ok":true,"data":{"updated_at":9223372036854775808}}]})",
      R"({"status":0,"data":[{"action":"upsert_note","ok":true}]})",
      pull_body(R"("hosts":null,"identities":[],"groups":[],"snippets":[])", ""),
      pull_body(R"("identities":[],"groups":[],"snippets":[])", ""),
      pull_body(R"("hosts":[],"identities":[],"groups":[])", ""),
      pull_body(R"("retired_vault_ids":null)"),
      pull_body(R"("settings":{"a":1})"),
      pull_body(R"("details":{"hosts":null})"),
      pull_body(R"("vault_meta":{"vault_id":"v"})"),
      pull_body(R"("vault_coverage":{"revision":1,"state":"active"})"),
      pull_body(R"("vault_rotation":{"state":null})"),
      pull_body(R"("vault_rotation":{"rotated_at":1.5})"),
      pull_body(R"("vault_rotation":{"last_transition":{"kind":"reset","at":1}})"),
      pull_body(R"("command_notes":[{"id":"n","host_id":"h"}])"),
      R"({"status":0,"data":[{"action":"pull","hosts":[{"id":"h","label":"l","address":"a","port":1}],"identities":[],"groups":[],"snippets":[]}]})",
  };
  for (const auto& body : faults) {
    auto r = parse_sync_response(body);
    ASSERT_FALSE(r) << body;
    EXPECT_GE(r.error().line, 1u) << body;
  }
}

// Only defined keys are checked for repeats: a second `status` or `action` is a fault above, yet
// `trace` and `why` may repeat, at the top, inside a result or within a skipped value.
TEST(SyncResponse, UndefinedKeysAreSkippedEvenWhenTheyRepeat) {
  auto r = parse_sync_response(
      R"({"status":0,"trace":{"a":1,"a":2},"trace":[],"data":[{"action":"set_settings","ok":true,"why":1,"why":2}]})");
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_TRUE(r->data[0].as<SyncActionResult::SetSettings>()->ok);
}

TEST(SyncResponse, FaultsCarryLineAndColumn) {
  auto syntax = parse_sync_response("{\"status\":0,\n\"data\":[}");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().line, 2u);
  auto schema = parse_sync_response("{\"status\":0,\n  \"data\":[{\"action\":\"nope\"}]}\n");
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().line, 2u);
  // Column 29 is the closing brace of the whole reply, counting from one with the two leading
  // spaces. The bad name itself stands at columns 21 to 26, so a schema fault points to the end of
  // the document, not to the offending value.
  EXPECT_EQ(schema.error().column, 29u);
  EXPECT_NE(schema.error().description.find("unknown variant `nope`"), std::string::npos);

  // The outer object counts as one level: 126 arrays inside it make 127 and pass, 127 arrays make
  // 128 and fail. The arrays sit under an undefined key, so the limit holds for skipped values as
  // well.
  std::string deep(126, '[');
  deep = R"({"status":0,"data":[],"x":)" + deep + std::string(126, ']') + "}";
  EXPECT_TRUE(parse_sync_response(deep)) << "127 levels";
  std::string too_deep = R"({"status":0,"data":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(parse_sync_response(too_deep));
}

}  // namespace
}  // namespace kt::wire

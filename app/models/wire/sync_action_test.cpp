/*
 * Checks the printed forms, reading rules, refusals and batching of sync actions with GoogleTest.
 * Two helpers supply the inputs: an identity without secrets, and a run of host deletes numbered
 * by position. Most expectations compare whole strings, so a change in key order, in omitted
 * members or in error wording makes them fail. The last test holds request_text to the dumped
 * value tree, byte for byte, on values that are awkward to print.
 */
#include "app/models/wire/sync_action.hpp"

#include <gtest/gtest.h>

namespace kt::wire {
namespace {

WireIdentity identity(std::string id) {
  // The empty secrets and the empty extra do not appear in print, which keeps the expected upsert
  // text down to four data members.
  return {.id = std::move(id),
          .label = "l",
          .username = "u",
          .password = {},
          .private_key = {},
          .passphrase = {},
          .extra = {},
          .updated_at = 1};
}

std::vector<SyncAction> deletes(std::size_t n) {
  std::vector<SyncAction> out;
  // The id is the position in the list, so the batching test can notice an action that is lost,
  // repeated or out of order.
  for (std::size_t i = 0; i < n; ++i) out.push_back(SyncAction::remove(EntityType::Host, std::to_string(i)));
  return out;
}

TEST(SyncRequest, PrintsAsSortedTreeWithoutNullVaultId) {
  EXPECT_EQ(dump(to_json(SyncRequest::pull())), R"({"actions":[{"action":"pull"}]})");
  EXPECT_EQ(dump(to_json(SyncRequest{})), R"({"actions":[]})");
  SyncRequest r{{SyncAction::remove(EntityType::Group, "g1"), SyncAction::set_settings(R"({"a":1})")}, "v-1"};
  // `id` comes before `type` although the struct declares them the other way round, and the
  // settings document appears as an escaped string.
  EXPECT_EQ(dump(to_json(r)),
            R"({"actions":[{"action":"delete","id":"g1","type":"group"},{"action":"set_settings","data":"{\"a\":1}"}],)"
            R"("vault_id":"v-1"})");
}

TEST(SyncAction, DirectTextKeepsDeclarationOrder) {
  // The same delete is printed in both forms: declaration order puts type before id, byte order
  // puts id before type.
  EXPECT_EQ(to_text(SyncAction::remove(EntityType::Snippet, "s1")),
            R"({"action":"delete","type":"snippet","id":"s1"})");
  EXPECT_EQ(dump(to_json(SyncAction::remove(EntityType::Snippet, "s1"))),
            R"({"action":"delete","id":"s1","type":"snippet"})");
  auto up = SyncAction::upsert(identity("i1"));
  EXPECT_EQ(to_text(up),
            R"({"action":"upsert","type":"identity","data":{"id":"i1","label":"l","username":"u","updated_at":1}})");
  EXPECT_EQ(to_text(up), to_text(SyncAction::upsert(identity("i1"))));  // queue entries match on text
  auto note = SyncAction::upsert_note({.note = {.id = "n", .host_id = "h", .command_id = "c"}, .base_updated_at = 4});
  // text, sort_key and updated_at were not set, yet they print with their defaults, unlike absent
  // optionals. base_updated_at stands beside the note's own fields, not outside `data`.
  EXPECT_EQ(to_text(note),
            R"({"action":"upsert_note","data":{"id":"n","host_id":"h","command_id":"c","text":"","sort_key":"",)"
            R"("updated_at":0,"base_updated_at":4}})");
  EXPECT_EQ(dump(to_json(SyncAction::delete_note({.id = "n", .base_updated_at = 2}))),
            R"({"action":"delete_note","data":{"base_updated_at":2,"id":"n"}})");
}

TEST(SyncAction, EveryVariantReadsBackFromBothForms) {
  WireHost host{.id = "h", .label = "l", .address = "a", .port = 22, .updated_at = 3};
  WireGroup group{.id = "g", .label = "l", .updated_at = 3};
  WireSnippet snippet{.id = "s", .label = "l", .command = "c", .updated_at = 3};
  // Holds both a group and a snippet because their data alone does not tell them apart on reading;
  // the snippet survives the round trip only through the type sent with it.
  std::vector<SyncAction> all = {
      SyncAction::pull(),
      SyncAction::upsert(host),
      SyncAction::upsert(identity("i")),
      SyncAction::upsert(group),
      SyncAction::upsert(snippet),
      SyncAction::remove(EntityType::Identity, "i"),
      SyncAction::set_settings("{}"),
      SyncAction::upsert_note(
          {.note = {.id = "n", .host_id = "h", .command_id = "c", .extra = {{"k", 1}}}, .base_updated_at = 9}),
      SyncAction::delete_note({.id = "n", .base_updated_at = 9}),
  };
  for (const auto& a : all) {
    auto from_text = parse_sync_action(to_text(a));
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(from_text) << to_text(a) << ": " << from_text.error().message;
    EXPECT_EQ(*from_text, a) << to_text(a);
    // The tree goes to the decoder directly, with no text in between, which tests the sorted form
    // apart from the text parser.
    auto from_value = json::decode<SyncAction>(to_json(a));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, a);
  }
  // Entry 3 is the upserted group, whose kind must follow from the record alone.
  EXPECT_EQ(entity_type_of(all[3].as<SyncAction::Upsert>()->data), EntityType::Group);
}

TEST(SyncAction, ReadingRules) {
  // `action` may stand anywhere; a pull may carry other keys.
  EXPECT_EQ(parse_sync_action(R"({"type":"host","id":"h","action":"delete"})").value(),
            SyncAction::remove(EntityType::Host, "h"));
  EXPECT_EQ(parse_sync_action(R"({"action":"pull","since":5,"x":{"y":1}})").value(), SyncAction::pull());
  // Positional form: the action name first, then the variant's fields.
  EXPECT_EQ(parse_sync_action(R"(["delete","group","g"])").value(), SyncAction::remove(EntityType::Group, "g"));
  EXPECT_EQ(parse_sync_action(R"(["set_settings","{}"])").value(), SyncAction::set_settings("{}"));
  // An untyped record reads as the first of host, identity, group, snippet that fits...
  auto bare = json::decode<WireEntity>(Json::parse(R"({"id":"s","label":"l","command":"c","updated_at":1})"));
  EXPECT_TRUE(std::holds_alternative<WireGroup>(bare.value()));
  // Here the union's own reading already agrees with the type: host is tried first and does not
  // fit, identity comes next and does. The second decoding in the upsert case is therefore
  // skipped.
  auto up = parse_sync_action(
      R"({"action":"upsert","type":"identity","data":{"id":"i","label":"l","username":"u","updated_at":1}})");
  EXPECT_TRUE(std::holds_alternative<WireIdentity>(up.value().as<SyncAction::Upsert>()->data));
  // ...but inside an upsert, the record of the action's own kind wins when the data fits it,
  // so a snippet keeps its command.
  auto snip = parse_sync_action(
      R"({"action":"upsert","type":"snippet","data":{"id":"s","label":"l","command":"c","updated_at":1}})");
  // Stops the test on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(snip) << snip.error().message;
  ASSERT_TRUE(std::holds_alternative<WireSnippet>(snip->as<SyncAction::Upsert>()->data));
  EXPECT_EQ(std::get<WireSnippet>(snip->as<SyncAction::Upsert>()->data).command, "c");
  // Data that does not fit its kind keeps the union's reading and the type as sent.
  auto odd = parse_sync_action(R"({"action":"upsert","type":"snippet","data":{"id":"g","label":"l","updated_at":1}})");
  ASSERT_TRUE(odd) << odd.error().message;
  EXPECT_TRUE(std::holds_alternative<WireGroup>(odd->as<SyncAction::Upsert>()->data));
  // Without a command the data cannot be read as a snippet, so the action keeps a group record
  // under the type snippet.
  EXPECT_EQ(odd->as<SyncAction::Upsert>()->type, EntityType::Snippet);

  struct Refusal {
    std::string_view json;
    std::string_view error;
  };
  // Pairs each refused input with its exact message. Lengths in the array cases count the values
  // after the action name: ["delete","host"] has length 1, and ["delete","host","h","x"] has
  // length 3.
  const Refusal cases[] = {
      {R"({"type":"host","id":"h"})", "missing field `action`"},
      {R"({"action":"Upsert","type":"host","id":"h"})",
       "unknown variant `Upsert`, expected one of `pull`, `upsert`, `delete`, `set_settings`, `upsert_note`, "
       "`delete_note`"},
      {R"({"action":"delete","action":"delete","type":"host","id":"h"})", "duplicate field `action`"},
      {R"({"action":"delete","type":"host","id":"h","id":"i"})", "duplicate field `id`"},
      {R"({"action":"delete","type":"host"})", "missing field `id`"},
      {R"({"action":"delete","type":"Host","id":"h"})",
       "unknown variant `Host`, expected one of `host`, `identity`, `group`, `snippet`"},
      {R"({"action":"delete","type":"hosts","id":"h"})",
       "unknown variant `hosts`, expected one of `host`, `identity`, `group`, `snippet`"},
      {R"({"action":"delete","type":"host","id":null})", "invalid type: null, expected a string"},
      {R"({"action":"set_settings","data":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"action":"upsert","type":"host","data":{"id":"x"}})",
       "data did not match any variant of untagged enum WireEntity"},
      {R"({"action":"upsert_note","data":{"id":"n","host_id":"h"}})", "missing field `command_id`"},
      {R"(["delete","host"])", "invalid length 1, expected struct SyncAction::Delete with 2 elements"},
      {R"(["delete","host","h","x"])", "invalid length 3, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected internally tagged enum SyncAction"},
      {R"("pull")", "invalid type: string \"pull\", expected internally tagged enum SyncAction"},
      {R"({"action":1})", "invalid type: integer `1`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = parse_sync_action(c.json);
    // Must end the test when an input is accepted, since error() on the next line needs a failed
    // result.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
}

TEST(ChunkActions, CutsIntoOrderedBatchesOfAtMostHundred) {
  EXPECT_TRUE(chunk_actions({}).empty());
  // Sizes on both sides of the limit: 100 still fits one batch, 101 spills a single action into a
  // second, 200 divides evenly and must leave no empty batch behind, and 250 ends with a part of
  // 50.
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {1, {1}}, {100, {100}}, {101, {100, 1}}, {200, {100, 100}}, {250, {100, 100, 50}}};
  for (const auto& [n, sizes] : cases) {
    auto batches = chunk_actions(deletes(n));
    // Has to hold before the loop, which indexes sizes by batch number.
    ASSERT_EQ(batches.size(), sizes.size()) << n;
    // Runs on across batches: for 101 actions the second batch must begin with id "100".
    std::size_t next = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      EXPECT_EQ(batches[b].size(), sizes[b]) << n;
      for (const auto& a : batches[b]) EXPECT_EQ(a.as<SyncAction::Delete>()->id, std::to_string(next++));
    }
  }
}

}  // namespace
}  // namespace kt::wire

namespace kt::wire {
namespace {

// The request body written straight from the records is the text of the value tree.
TEST(SyncRequestText, IsTheTextOfTheValueTree) {
  // Only the id is set, so the writer must leave out the same absent members as the tree does.
  WireHost bare;
  bare.id = "h";
  WireHost full;
  // Mixes a non-ASCII letter, a control character, a quote and a backslash, which exercise
  // escaping.
  full.id = "h\u00e9\x01\"\\";
  // Broken UTF-8: the bytes ff and fe never occur in valid text, and e2 82 is a three-byte
  // sequence cut short. Both ways of printing must treat them alike.
  full.label = std::string("bad \xff\xfe utf-8 \xe2\x82") + "\n\t";
  full.address = "10.0.0.1";
  // A negative number shows that the sign is kept.
  full.port = -3;
  // Present but empty, so it must print as "" and not vanish like an absent value.
  full.group_id = "";
  full.identity_id = "i";
  full.tags = {"a", "", "\x7f"};
  full.notes = "n";
  full.os = "mac";
  full.startup_snippet_id = "s";
  full.startup_command = "c";
  full.ssh_config = {.port = 2222,
                     .username = "u",
                     .password = "p",
                     .private_key = "k",
                     .passphrase = "pp",
                     .keepalive_interval = 30};
  // The inner object lists b before a and holds numbers that can be spelled in several ways, such
  // as 1e300 and -0.0. The outer keys are out of order too, and the empty key has to sort first.
  full.extra = {{"z", Json::parse(R"({"b":[1.5,1e300,-0.0,1e15,null],"a":"\u0000"})")},
                {"host_type", "kestrune-mesh"},
                {"", 18446744073709551615ull}};
  // The largest unsigned 64-bit value; passing it through a signed integer or a double would
  // change it.
  full.updated_at = 18446744073709551615ull;
  WireSnippet snippet{.id = "s", .label = "l", .command = "c", .extra = {{"x", 1.25}}, .updated_at = 1};
  // Covers both routes of write_action_sorted: the hosts and the delete are written by hand, while
  // pull, identity, snippet and settings go through the tree. The last request has neither actions
  // nor vault id.
  const std::vector<SyncRequest> requests = {
      SyncRequest::pull(),
      {{SyncAction::upsert(bare), SyncAction::upsert(full), SyncAction::upsert(identity("i")),
        SyncAction::upsert(snippet), SyncAction::remove(EntityType::Host, "gone\n"),
        SyncAction::set_settings(R"({"a":1})")},
       "vault-1"},
      {{}, std::nullopt},
  };
  for (const auto& r : requests) EXPECT_EQ(request_text(r), dump(to_json(r)));
}

}  // namespace
}  // namespace kt::wire

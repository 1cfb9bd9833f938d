// The quick scan of a sync reply against the full reading: whatever it vouches for reads the
// same (record lists aside), and every fault inside a record list, like any other fault, is
// left to the full reading.
#include "app/models/wire/sync_response_scan.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kt::wire {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

std::string object(const Members& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return out + "}";
}

const Members kHost = {
    {"id", R"("h")"}, {"label", R"("Web")"}, {"address", R"("10.0.0.1")"}, {"port", "22"}, {"updated_at", "7"}};
const Members kIdentity = {{"id", R"("i")"}, {"label", R"("l")"}, {"username", R"("u")"}, {"updated_at", "1"}};
const Members kGroup = {{"id", R"("g")"}, {"label", R"("l")"}, {"updated_at", "1"}};
const Members kSnippet = {{"id", R"("s")"}, {"label", R"("l")"}, {"command", R"("c")"}, {"updated_at", "1"}};
const Members kNote = {{"id", R"("n")"}, {"host_id", R"("h")"}, {"command_id", R"("c")"}};

void set(Members& m, const std::string& key, const std::string& value) {
  for (auto& [k, v] : m)
    if (k == key) {
      v = value;
      return;
    }
  m.emplace_back(key, value);
}

std::string with(Members m, const std::string& key, const std::string& value) {
  set(m, key, value);
  return object(m);
}

// A reply holding one pull result: its four lists empty unless given, and the other members.
std::string pull(const Members& members) {
  Members m = {{"action", R"("pull")"}, {"hosts", "[]"}, {"identities", "[]"}, {"groups", "[]"}, {"snippets", "[]"}};
  for (const auto& [k, v] : members) set(m, k, v);
  return R"({"status":0,"data":[)" + object(m) + "]}";
}
std::string pull_hosts(const std::string& hosts) { return pull({{"hosts", "[" + hosts + "]"}}); }

std::string without(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return object(m);
}

TEST(SyncResponseScan, WhatItVouchesForReadsAsTheFullReadingDoes) {
  const std::string full_host = object(
      {{"id", R"("h\u00e9")"},
       {"label", R"("Web")"},
       {"address", R"("a")"},
       {"port", "-2147483648"},
       {"group_id", "null"},
       {"identity_id", R"("i")"},
       {"tags", R"(["a","b"])"},
       {"notes", R"("")"},
       {"os", R"("macos")"},
       {"startup_snippet_id", "null"},
       {"startup_command", R"("uptime")"},
       {"ssh_config", R"({"port":2147483647,"username":"root","password":null,"keepalive_interval":5,"x":[{}]})"},
       {"extra", R"({"deep":[[{"k":1.5}]],"k":null})"},
       {"updated_at", "18446744073709551615"},
       {"server_only", R"({"a":[1,{"b":true}]})"}});
  const std::string bodies[] = {
      pull_hosts(object(kHost) + "," + full_host + "," + with(kHost, "ssh_config", "null")),
      pull({{"identities", "[" + object(kIdentity) + "]"},
            {"groups", "[" + object(kGroup) + "]"},
            {"snippets", "[" + with(kSnippet, "target_host_ids", R"(["h"])") + "]"},
            {"command_notes", "[" + with(kNote, "updated_at", "-9223372036854775808") + "]"}}),
      pull({{"command_notes", "[]"},
            {"settings", R"("{\"vault_meta\":{}}")"},
            {"retired_vault_ids", R"(["v0"])"},
            {"vault_meta", R"({"vault_id":"v","verifier":"x"})"},
            {"details", R"({"hosts":{"mtime":3}})"},
            {"vault_rotation", R"({"state":"rotating","label":"laptop"})"},
            {"vault_coverage", R"({"revision":2,"state":"active","enabled":["commands-e2ee-1"],"since":1})"}}),
      // The action named last, and a list under a key a write result does not define.
      R"({"data":[{"hosts":[],"identities":[],"groups":[],"snippets":[],"action":"pull"},)"
      R"({"action":"upsert","type":"host","id":"h","ok":true,"data":{"mtime":4},"hosts":[]}],)"
      R"("message":"ok","status":3}  )",
      R"({"status":0,"data":[["set_settings",true,{"mtime":1}]]})",
  };
  for (const auto& body : bodies) {
    auto whole = parse_sync_response(body);
    ASSERT_TRUE(whole) << whole.error().description << " in " << body;
    auto scanned = scan_sync_response(body);
    ASSERT_TRUE(scanned) << body;
    EXPECT_EQ(*scanned, without_record_lists(*whole)) << body;
  }
  // The two meanings of notes survive: a list (read empty) and none.
  auto notes = scan_sync_response(pull({{"command_notes", "[" + object(kNote) + "]"}}));
  ASSERT_TRUE(notes);
  EXPECT_TRUE(std::get<SyncActionResult::Pull>(notes->data.at(0).value).command_notes);
  auto none = scan_sync_response(pull({{"command_notes", "null"}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(std::get<SyncActionResult::Pull>(none->data.at(0).value).command_notes);
}

// Every fault of a record inside a list fails the full reading, and the scan leaves each one
// to it: a malformed cloud record fails a reply whichever reading is asked for.
TEST(SyncResponseScan, EveryFaultInARecordListIsLeftToTheFullReading) {
  std::vector<std::string> hosts = {"1",
                                    "null",
                                    R"("h")",
                                    "[]",
                                    R"({"id":"h","id":"h","label":"l","address":"a","port":22,"updated_at":1})",
                                    with(kHost, "id", "1"),
                                    with(kHost, "id", "null"),
                                    with(kHost, "label", "[]"),
                                    with(kHost, "port", R"("22")"),
                                    with(kHost, "port", "22.0"),
                                    with(kHost, "port", "2e1"),
                                    with(kHost, "port", "2147483648"),
                                    with(kHost, "port", "-2147483649"),
                                    with(kHost, "updated_at", "-1"),
                                    with(kHost, "updated_at", "null"),
                                    with(kHost, "updated_at", "18446744073709551616"),
                                    with(kHost, "group_id", "1"),
                                    with(kHost, "identity_id", "{}"),
                                    with(kHost, "tags", "null"),
                                    with(kHost, "tags", "[1]"),
                                    with(kHost, "tags", R"(["a",null])"),
                                    with(kHost, "tags", R"("a")"),
                                    with(kHost, "notes", "null"),
                                    with(kHost, "os", "null"),
                                    with(kHost, "startup_snippet_id", "false"),
                                    with(kHost, "startup_command", "1"),
                                    with(kHost, "ssh_config", R"("x")"),
                                    with(kHost, "ssh_config", "7"),
                                    with(kHost, "ssh_config", R"({"port":null})"),
                                    with(kHost, "ssh_config", R"({"port":"22"})"),
                                    with(kHost, "ssh_config", R"({"port":4294967296})"),
                                    with(kHost, "ssh_config", R"({"username":null})"),
                                    with(kHost, "ssh_config", R"({"password":1})"),
                                    with(kHost, "ssh_config", R"({"keepalive_interval":1.5})"),
                                    with(kHost, "x", std::string(130, '[') + std::string(130, ']'))};
  for (const auto& key : {"id", "label", "address", "port", "updated_at"}) hosts.push_back(without(kHost, key));
  std::vector<std::string> bodies;
  for (const auto& h : hosts) bodies.push_back(pull_hosts(h));
  const std::vector<std::pair<std::string, std::string>> others = {
      {"identities", without(kIdentity, "username")},
      {"identities", with(kIdentity, "password", "1")},
      {"identities", with(kIdentity, "updated_at", "1.0")},
      {"groups", with(kGroup, "color", "null")},
      {"groups", with(kGroup, "parent_id", "[]")},
      {"groups", without(kGroup, "label")},
      {"snippets", without(kSnippet, "command")},
      {"snippets", with(kSnippet, "target_host_ids", "[1]")},
      {"snippets", with(kSnippet, "description", "null")},
      {"snippets", with(kSnippet, "group_id", "2")},
      {"command_notes", without(kNote, "host_id")},
      {"command_notes", with(kNote, "text", "null")},
      {"command_notes", with(kNote, "updated_at", "1.5")},
      {"command_notes", with(kNote, "updated_at", "9223372036854775808")},
      {"command_notes", with(kNote, "color", "true")},
      {"command_notes", R"(["n","h","c"])"},
  };
  for (const auto& [list, record] : others) bodies.push_back(pull({{list, "[" + record + "]"}}));
  bodies.push_back(pull_hosts(object(kHost)) + " x");
  bodies.push_back(pull_hosts(object(kHost) + ","));
  for (const auto& body : bodies) {
    EXPECT_FALSE(parse_sync_response(body)) << body;
    EXPECT_FALSE(scan_sync_response(body)) << body;
  }
}

// Forms the full reading accepts but the scan does not vouch for: those replies are read whole.
TEST(SyncResponseScan, UnusualFormsAreLeftToTheFullReading) {
  const std::string bodies[] = {
      pull_hosts(R"(["h","l","a",22,null,null,[],"","linux",null,null,null,{},1])"),  // a positional host
      pull_hosts(with(kHost, "x", "1").replace(1, 0, R"("x":2,)")),
      pull_hosts(with(kHost, "ssh_config", R"({"port":1,"port":2})")),
      // A key a write result does not define, whose value would not read as hosts.
      R"({"status":0,"data":[{"action":"delete","type":"host","id":"h","ok":true,"hosts":[{"id":"h"}]}]})",
      // A record's extra nested past the reply's depth: that record is refused by its bounds
      // later, never the reply.
      pull_hosts(with(kHost, "extra", std::string(130, '[') + std::string(130, ']'))),
      pull_hosts(with(kHost, "extra", R"({"a":)" + std::string(130, '[') + std::string(130, ']') + "}")),
  };
  for (const auto& body : bodies) {
    EXPECT_TRUE(parse_sync_response(body)) << body;
    EXPECT_FALSE(scan_sync_response(body)) << body;
  }
  std::string nul = pull_hosts(object(kHost));
  nul.insert(nul.size() - 2, 1, '\0');
  EXPECT_FALSE(scan_sync_response(nul));
  // A member nothing reads is passed over, repeated or not, and reads as the full reading does.
  const std::string repeated = R"({"status":0,"trace":1,"trace":{"a":[2]},"data":[]})";
  ASSERT_TRUE(scan_sync_response(repeated));
  EXPECT_EQ(*scan_sync_response(repeated), without_record_lists(*parse_sync_response(repeated)));
}

}  // namespace
}  // namespace kt::wire

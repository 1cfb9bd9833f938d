// The pull's reading of a reply against the full reading: whatever it vouches for reads the same,
// with the text of each host and snippet record exactly as the body held it; faults and the
// forms it leaves alone are left to the full reading.
#include "app/models/wire/sync_pull_reader.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/models/wire/sync_response_raw.hpp"
#include "testing/support/heap_peak.hpp"

namespace kt::wire {
namespace {

std::optional<SyncResponse> quick(const std::string& body) {
  return read_pull_reply(std::make_shared<const std::string>(body));
}

// The reply without what only the quick reading fills.
SyncResponse records_of(SyncResponse r) {
  r.text.reset();
  r.pull_texts.clear();
  r.raw_pull_results.clear();
  return r;
}

std::string reply(const std::string& hosts, const std::string& snippets = "[]", const std::string& more = "") {
  return R"({"status":0,"data":[{"action":"pull","hosts":)" + hosts + R"(,"identities":[],"groups":[],"snippets":)" +
         snippets + more + "}]}";
}

constexpr const char* kHost = R"({"id":"h","label":"Web","address":"10.0.0.1","port":22,"updated_at":7})";

TEST(SyncPullReader, WhatItVouchesForReadsAsTheFullReadingWithEachRecordsText) {
  const std::string full =
      R"({ "id" : "h\u00e9\n", "label":"Web \"1\"", "address":"a", "port":-5, "group_id":null, "identity_id":"i",)"
      R"( "tags":["x","\u0000y"], "notes":"n", "os":"mac", "startup_snippet_id":"s", "startup_command":"c",)"
      R"( "ssh_config":{"port":2222,"username":"u","password":"p","password":null,"private_key":"k",)"
      R"("passphrase":"pp","keepalive_interval":30,"other":{"a":[1,{"b":2}]}},)"
      R"( "extra":{"host_type":"kestrune-mesh","k":[1,2,{"z":null,"z":true}],"f":1.5,"neg":-1,"big":18446744073709551615},)"
      R"( "createdAt":{"deep":[[[]]]}, "createdAt":3, "updated_at":18446744073709551615 })";
  const std::vector<std::string> hosts = {
      full,
      kHost,
      R"({"updated_at":1,"port":1,"address":"","label":"","id":"b","ssh_config":null,"extra":null})",
      R"({"id":"c","label":"l","address":"a","port":2147483647,"updated_at":0,"extra":"text","tags":[]})",
      R"({"id":"d","label":"l","address":"a","port":-2147483648,"updated_at":0,"extra":[{"a":1}],"ssh_config":{}})",
      R"({"id":"e","label":"l","address":"a","port":1,"updated_at":0,"extra":5,"unknown":[1,"2",null,true,1.5]})",
      R"({"id":"f","label":"l","address":"a","port":1,"updated_at":0,"extra":{}})",
  };
  std::string list = "[";
  for (const auto& h : hosts) list += (list.size() > 1 ? " , " : "") + h;
  list += "]";
  const std::string snippet = R"({"id":"s","label":"l","command":"c","extra":{"x":1},"server":true,"updated_at":1})";
  const std::string body = reply(list, "[" + snippet + "]", R"(,"settings":"{}","details":{"hosts":{"mtime":3}})");

  auto full_reading = parse_sync_response(body);
  ASSERT_TRUE(full_reading) << full_reading.error().description;
  auto r = quick(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(records_of(*r), *full_reading);
  ASSERT_EQ(r->pull_texts.size(), 1u);
  EXPECT_EQ(r->pull_texts[0].hosts, std::vector<std::string_view>(hosts.begin(), hosts.end()));
  EXPECT_EQ(r->pull_texts[0].snippets, std::vector<std::string_view>{snippet});
  // Each text reads as its record on its own.
  const auto& pulled = std::get<SyncActionResult::Pull>(r->data[0].value);
  ASSERT_EQ(pulled.hosts.size(), hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto own = read_text<WireHost>(hosts[i]);
    ASSERT_TRUE(own) << hosts[i];
    EXPECT_EQ(*own, pulled.hosts.get(i)) << hosts[i];
    EXPECT_EQ(own->id, pulled.hosts.id(i)) << hosts[i];
  }
  // The last of a repeated key of the configuration counts, as in the full reading.
  const auto h = pulled.hosts.get(0);
  EXPECT_EQ(h.ssh_config.password, std::nullopt);
  EXPECT_EQ(h.extra.at("k"), Json::parse(R"([1,2,{"z":true}])"));

  // Two pull results beside another result: each has its own texts, in the order of the results.
  const std::string two = R"({"status":0,"data":[{"action":"pull","hosts":[)" + std::string(kHost) +
                          R"(],"identities":[],"groups":[],"snippets":[]},{"action":"set_settings","ok":true},)"
                          R"({"action":"pull","hosts":[],"identities":[],"groups":[],"snippets":[)" +
                          snippet + "]}]}";
  r = quick(two);
  ASSERT_TRUE(r);
  EXPECT_EQ(records_of(*r), *parse_sync_response(two));
  ASSERT_EQ(r->pull_texts.size(), 2u);
  EXPECT_EQ(r->pull_texts[0].hosts, std::vector<std::string_view>{kHost});
  EXPECT_TRUE(r->pull_texts[1].hosts.empty());
  EXPECT_EQ(r->pull_texts[1].snippets, std::vector<std::string_view>{snippet});
}

// The host list is made once at its size, not doubled toward it: a doubling holds the old block
// and the new one together, which took the largest account past four times its body.
TEST(SyncPullReader, TheHostListIsMadeOnceAtItsSize) {
  auto host = [](int i, const std::string& more) {
    return R"({"id":"h)" + std::to_string(i) + R"(","label":"l","address":"a","port":22,"updated_at":1)" + more + "}";
  };
  const std::string tricky[] = {
      "",
      R"(,"notes":"a \"]}\" b")",                        // brackets behind an escaped quote
      R"(,"notes":"ends in a backslash \\","os":"]}")",  // a quote after an escaped backslash ends it
      R"(,"extra":{"a":[{"b":[]},{}],"c":"{"},"tags":["[","}"])",
      " ,\n \"label2\" : { } ",
  };
  for (const int n : {0, 1, 3, 5, 7}) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += (i ? " ,\n" : "") + host(i, tricky[i % std::size(tricky)]);
    list += "]";
    auto r = quick(reply(list));
    ASSERT_TRUE(r) << list;
    const auto& hosts = std::get<SyncActionResult::Pull>(r->data[0].value).hosts;
    EXPECT_EQ(hosts.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(r->pull_texts[0].hosts.capacity(), hosts.size()) << list;
  }
}

// A host decoded takes ten times the bytes of its shortest text: a reply of nothing but such
// records, within its bound, held ten times its size once read. The hosts are kept as their
// texts and read when asked, so the reading holds about its body's size, and reads the same.
TEST(SyncPullReader, ABodyOfTheShortestHostsIsHeldNearItsSize) {
  std::string list = "[";
  for (int i = 0; list.size() < 4 * 1024 * 1024; ++i)
    list += (i ? "," : "") + (R"({"id":")" + std::to_string(i) + R"(","label":"","address":"","port":1,"updated_at":0})");
  list += "]";
  auto body = std::make_shared<const std::string>(reply(list));
  std::optional<SyncResponse> r;
  std::size_t peak = 0;
  {
    testing::HeapPeak meter;
    r = read_pull_reply(body);
    peak = meter.bytes();
  }
  ASSERT_TRUE(r);
  EXPECT_LE(peak, 2 * body->size()) << "the reading of a " << body->size() << "-byte body held " << peak << " bytes";
  const auto& hosts = std::get<SyncActionResult::Pull>(r->data[0].value).hosts;
  ASSERT_GT(hosts.size(), 60000u);
  const std::size_t last = hosts.size() - 1;
  EXPECT_EQ(hosts.id(last), std::to_string(last));
  const auto h = hosts.get(last);
  EXPECT_EQ(h.id, std::to_string(last));
  EXPECT_EQ(h.port, 1);
  EXPECT_EQ(h.os, "linux");
  std::size_t seen = 0;
  for (const auto& each : hosts) seen += each.id == std::to_string(seen) ? 1 : 0;
  EXPECT_EQ(seen, hosts.size());
  // A copy of the result reads the same after the reply, and its text, are gone.
  const auto copy = std::get<SyncActionResult::Pull>(r->data[0].value);
  r.reset();
  body.reset();
  EXPECT_EQ(copy.hosts.get(last).id, std::to_string(last));
}

// The other lists are decoded as they are read, and a decoded record takes several times its
// shortest text: a reply of nothing but the shortest records of one of them is read only as far
// as the records' budget, then left to the full reading, which refuses it in words unbuilt.
TEST(SyncPullReader, ABodyOfTheShortestOtherRecordsIsRefusedWithinItsBudget) {
  const struct {
    const char* list;
    const char* record;  // with a place for the id
  } lists[] = {
      {"identities", R"({"id":"%","label":"","username":"","updated_at":0})"},
      {"groups", R"({"id":"%","label":"","updated_at":0})"},
      {"snippets", R"({"id":"%","label":"","command":"","updated_at":0})"},
  };
  for (const auto& l : lists) {
    // The list holds records up to `bytes`, or `count` of them.
    auto body_of = [&](std::size_t bytes, int count) {
      std::string list = "[";
      for (int i = 0; list.size() < bytes && i < count; ++i) {
        std::string r = l.record;
        r.replace(r.find('%'), 1, std::to_string(i));
        list += (i ? "," : "") + r;
      }
      std::string body =
          R"({"status":0,"data":[{"action":"pull","hosts":[],"identities":[],"groups":[],"snippets":[]}]})";
      const std::string key = std::string("\"") + l.list + "\":[]";
      return body.replace(body.find(key), key.size(), std::string("\"") + l.list + "\":" + list + "]");
    };
    const std::string body = body_of(6u << 20, std::numeric_limits<int>::max());
    const auto text = std::make_shared<const std::string>(body);
    std::size_t peak = 0;
    {
      testing::HeapPeak meter;
      EXPECT_FALSE(read_pull_reply(text)) << l.list;
      peak = meter.bytes();
    }
    EXPECT_LE(peak, 4 * body.size() + (16u << 20)) << l.list;
    const auto full = parse_sync_response(body);
    ASSERT_FALSE(full) << l.list;
    EXPECT_EQ(full.error().description, "the reply would take more than 40 MiB of memory to read") << l.list;
    // A few thousand of the same records are read.
    const auto read = read_pull_reply(std::make_shared<const std::string>(body_of(6u << 20, 3001)));
    ASSERT_TRUE(read) << l.list;
    const auto& p = std::get<SyncActionResult::Pull>(read->data[0].value);
    EXPECT_EQ(p.identities.size() + p.groups.size() + p.snippets.size(), 3001u) << l.list;
  }
}

TEST(SyncPullReader, FaultsAndUnusualFormsAreLeftToTheFullReading) {
  auto host_with = [](const std::string& member) {
    return std::string(R"({"id":"h","label":"l","address":"a","port":22,"updated_at":1,)") + member + "}";
  };
  const struct {
    std::string body;
    bool full_reads;  // what the full reading makes of it
  } cases[] = {
      {reply("[" + host_with(R"("id":"again")") + "]"), false},  // a field twice
      {reply("[" + host_with(R"("port":"22")") + "]"), false},
      {reply("[" + host_with(R"("port":22.0)") + "]"), false},
      {reply("[" + host_with(R"("port":2147483648)") + "]"), false},
      {reply("[" + host_with(R"("updated_at":-1)") + "]"), false},
      {reply("[" + host_with(R"("tags":null)") + "]"), false},
      {reply("[" + host_with(R"("tags":["a",1])") + "]"), false},
      {reply("[" + host_with(R"("notes":null)") + "]"), false},
      {reply("[" + host_with(R"("ssh_config":"{}")") + "]"), false},
      {reply("[" + host_with(R"("ssh_config":{"port":null})") + "]"), false},
      {reply(R"([{"id":"h","label":"l","address":"a","port":22}])"), false},  // no updated_at
      {reply("[1]"), false},
      {reply("null"), false},
      {reply("[" + std::string(kHost)), false},  // cut short
      // Forms the full reading reads: a positional host, configuration, snippet or result.
      {reply(R"([["h","l","a",22,null,null,[],"","linux",null,null,null,null,1]])"), true},
      {reply("[" + host_with(R"("ssh_config":[22,"u",null,null,null,null])") + "]"), true},
      {reply("[]", R"([["s","l","c","",null,null,[],null,1]])"), true},
      {R"({"status":0,"data":[["pull",null,null,[],null,[],[],[],[],null,null,null]]})", true},
      // A key repeated in the reply's own objects.
      {R"({"status":0,"status":0,"data":[]})", false},
      {reply("[]", "[]", R"(,"hosts":[])"), false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(quick(c.body)) << c.body;
    EXPECT_EQ(parse_sync_response(c.body).has_value(), c.full_reads) << c.body;
  }
  EXPECT_FALSE(quick(reply("[" + std::string(kHost) + "]") + std::string(1, '\0')));
  EXPECT_FALSE(quick("\xEF\xBB\xBF" + reply("[]")));
}

}  // namespace
}  // namespace kt::wire

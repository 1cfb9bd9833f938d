// Pulled records against their bounds and the strict reading of the reply, on the stand-in and
// a real database file: a record past a bound is refused in words, nothing of it is written
// (a local row of its id stays as it was), and the rest of the pull is applied; a malformed
// reply is an error that writes nothing; a pull that fails part way writes nothing either.
#include <gtest/gtest.h>

#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using testing::SyncFixture;

class PullBounds : public SyncFixture {
 protected:
  json cloud_host(const std::string& id, const std::string& label = "cloud") const {
    return wire::to_json(host_to_wire(dev.host(id, label)));
  }
  void put(const std::string& store, json record) { cloud.put_record(testing::kSyncUser, store, std::move(record)); }
  std::map<std::string, std::string> rows(const std::string& table = "hosts") {
    std::map<std::string, std::string> out;
    (void)dev.db->with_conn([&](const db::Conn& c) -> Status {
      auto st = TRY(db::Stmt::prepare(c, "SELECT id, label FROM " + table));
      while (TRY(st.step())) out[TRY(st.text(0))] = TRY(st.text(1));
      return ok();
    });
    return out;
  }
  bool has_snapshot(const std::string& id) { return dev.db->get_setting("coverage_raw:hosts:" + id)->has_value(); }
};

// A reply can hold millions of bad records: each is counted, the first is named, and only the
// first few take a log line.
TEST_F(PullBounds, ManyRefusedRecordsAreCountedAndOnlyTheFirstFewLogged) {
  for (int i = 0; i < 3000; ++i) {
    auto h = cloud_host(fmt::format("bad-{:04}", i));
    h["port"] = 0;
    put("hosts", std::move(h));
  }
  put("hosts", cloud_host("good"));
  ASSERT_TRUE(dev.sync->force_pull());
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"good", "cloud"}}));
  EXPECT_EQ(dev.sync->get_state().error,
            "3000 cloud records were refused as invalid and not stored; the first: host \"bad-0000\": port 0 is not a "
            "port (1-65535)");
  EXPECT_EQ(logs.count("[Sync] pull: refused invalid cloud host"), 20u);
  EXPECT_TRUE(logs.contains("WARN [Sync] pull: more cloud records refused as invalid; they are counted, not logged"));
}

TEST_F(PullBounds, ARecordPastABoundIsRefusedInWordsAndTheRestIsApplied) {
  // A row the cloud's copy of which is past a bound: it stays as it was, and is no stale row.
  ASSERT_TRUE(dev.db->upsert_host_from_wire(host_to_wire(dev.host("h-label", "mine"))));
  auto with = [&](const std::string& id, const std::string& key, json v) {
    auto h = cloud_host(id);
    h[key] = std::move(v);
    return h;
  };
  const struct {
    json record;
    std::string reason;
  } refused[] = {
      {with("h-label", "label", std::string(1025, 'l')), "label is 1025 bytes, at most 1024"},
      {with("h-address", "address", std::string(1025, 'a')), "address is 1025 bytes, at most 1024"},
      {with("h-notes", "notes", std::string(65537, 'n')), "notes is 65537 bytes, at most 65536"},
      {with("h-command", "startup_command", std::string(65537, 'c')), "startup_command is 65537 bytes, at most 65536"},
      {with("h-extra", "extra", {{"big", std::string(65536, 'x')}}), "extra is 65546 bytes, at most 65536"},
      {with("h-record", "unknown", std::string(1800000, 'u')),
       "the record is " + std::to_string(with("h-record", "unknown", std::string(1800000, 'u')).dump().size()) +
           " bytes, at most 1800000"},
      {with("h-port0", "port", 0), "port 0 is not a port (1-65535)"},
      {with("h-port70000", "port", 70000), "port 70000 is not a port (1-65535)"},
      {with("h-tags", "tags", json::array({std::string(257, 't')})), "an entry of tags is 257 bytes, at most 256"},
      {with("h-key", "ssh_config", {{"port", 22}, {"username", "u"}, {"private_key", std::string(65537, 'k')}}),
       "ssh_config.private_key is 65537 bytes, at most 65536"},
      {with(std::string(129, 'i'), "id", std::string(129, 'i')), "id is 129 bytes, at most 128"},
  };
  for (const auto& r : refused) put("hosts", r.record);
  // Within the bounds, at their edges.
  put("hosts", with("h-edge", "label", std::string(1024, 'l')));
  put("hosts", with("h-port1", "port", 1));
  put("hosts", with("h-port65535", "port", 65535));
  put("identities", {{"id", "i-big"}, {"label", std::string(1025, 'l')}, {"username", "u"}, {"updated_at", 1}});
  put("identities", {{"id", "i-ok"}, {"label", "l"}, {"username", "u"}, {"updated_at", 1}});
  put("groups", {{"id", "g-big"}, {"label", "l"}, {"color", std::string(257, 'c')}, {"updated_at", 1}});
  put("snippets", {{"id", "s-big"}, {"label", "l"}, {"command", std::string(262145, 'c')}, {"updated_at", 1}});
  put("snippets", {{"id", "s-ok"}, {"label", "l"}, {"command", "uptime"}, {"updated_at", 1}});

  ASSERT_TRUE(dev.sync->force_pull());
  EXPECT_EQ(
      rows(),
      (std::map<std::string, std::string>{
          {"h-label", "mine"}, {"h-edge", std::string(1024, 'l')}, {"h-port1", "cloud"}, {"h-port65535", "cloud"}}));
  EXPECT_EQ(rows("identities"), (std::map<std::string, std::string>{{"i-ok", "l"}}));
  EXPECT_TRUE(rows("groups").empty());
  EXPECT_EQ(rows("snippets"), (std::map<std::string, std::string>{{"s-ok", "l"}}));
  for (const auto& r : refused) {
    const std::string id = r.record["id"];
    EXPECT_FALSE(has_snapshot(id)) << id;
    const std::string shown = id.size() > 128 ? "\"" + std::string(32, 'i') + "\"… (129 bytes)" : "\"" + id + "\"";
    EXPECT_TRUE(logs.contains("WARN [Sync] pull: refused invalid cloud host id:" + shown + " reason:" + r.reason))
        << r.reason;
  }
  EXPECT_TRUE(has_snapshot("h-edge"));
  EXPECT_TRUE(logs.contains(
      "WARN [Sync] pull: refused invalid cloud identity id:\"i-big\" reason:label is 1025 bytes, at most 1024"));
  EXPECT_TRUE(logs.contains(
      "WARN [Sync] pull: refused invalid cloud group id:\"g-big\" reason:color is 257 bytes, at most 256"));
  EXPECT_TRUE(logs.contains(
      "WARN [Sync] pull: refused invalid cloud snippet id:\"s-big\" reason:command is 262145 bytes, at most 262144"));
  // The sync screen shows the state's error.
  EXPECT_EQ(dev.sync->get_state().error,
            "14 cloud records were refused as invalid and not stored; the first: identity \"i-big\": label is 1025 "
            "bytes, at most 1024");

  // With only one left, the words name it; a pull with none clears them.
  for (const auto& r : refused) cloud.remove_record(testing::kSyncUser, "hosts", r.record["id"]);
  cloud.remove_record(testing::kSyncUser, "identities", "i-big");
  cloud.remove_record(testing::kSyncUser, "groups", "g-big");
  cloud.remove_record(testing::kSyncUser, "snippets", "s-big");
  put("hosts", with("h-port0", "port", 0));
  ASSERT_TRUE(dev.sync->pull());
  EXPECT_EQ(dev.sync->get_state().error,
            "A cloud record was refused as invalid and not stored: host \"h-port0\": port 0 is not a port (1-65535)");
  cloud.remove_record(testing::kSyncUser, "hosts", "h-port0");
  ASSERT_TRUE(dev.sync->pull());
  EXPECT_EQ(dev.sync->get_state().error, std::nullopt);
}

// `extra` has one depth bound wherever a record comes from: a pulled record nested past it is
// left out in words like any record past a bound, however deep (past the reader's own depth
// too), and the rest of the pull, and every later one, is applied.
TEST_F(PullBounds, ARecordWhoseExtraIsNestedPastItsBoundIsLeftOutAndThePullGoesOn) {
  auto nested = [](std::size_t levels, bool object = true) {
    json inner = 1;
    for (std::size_t i = 1; i < levels; ++i) inner = json::array({std::move(inner)});
    return object ? json{{"deep", std::move(inner)}} : json::array({std::move(inner)});
  };
  auto host_with = [&](const std::string& id, json extra) {
    auto h = cloud_host(id);
    h["extra"] = std::move(extra);
    return h;
  };
  auto record = [](const std::string& id, json extra, json more) {
    more["id"] = id;
    more["label"] = "l";
    more["updated_at"] = 1;
    more["extra"] = std::move(extra);
    return more;
  };
  put("hosts", host_with("h-ok", {{"mesh", {{"node", "n1"}}}}));
  put("hosts", host_with("h-edge", nested(64)));
  put("hosts", host_with("h-65", nested(65)));
  put("hosts", host_with("h-1000", nested(1000)));
  put("hosts", host_with("h-array", nested(1000, false)));  // not an object: read as no extra
  put("identities", record("i-1000", nested(1000), {{"username", "u"}}));
  put("identities", record("i-ok", json::object(), {{"username", "u"}}));
  put("groups", record("g-1000", nested(1000), json::object()));
  put("snippets", record("s-1000", nested(1000), {{"command", "uptime"}}));

  for (int pull = 0; pull < 2; ++pull) {
    ASSERT_TRUE(pull == 0 ? dev.sync->force_pull() : dev.sync->pull()) << dev.sync->get_state().error.value_or("");
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"h-ok", "cloud"}, {"h-edge", "cloud"}, {"h-array", "cloud"}}));
    EXPECT_EQ(rows("identities"), (std::map<std::string, std::string>{{"i-ok", "l"}}));
    EXPECT_TRUE(rows("groups").empty());
    EXPECT_TRUE(rows("snippets").empty());
    EXPECT_EQ(dev.sync->get_state().error,
              "5 cloud records were refused as invalid and not stored; the first: identity \"i-1000\": extra is nested "
              "deeper than 64 levels");
  }
  for (const char* line : {"host id:\"h-65\"", "host id:\"h-1000\"", "identity id:\"i-1000\"",
                           "group id:\"g-1000\"", "snippet id:\"s-1000\""})
    EXPECT_TRUE(logs.contains(std::string("WARN [Sync] pull: refused invalid cloud ") + line +
                              " reason:extra is nested deeper than 64 levels"))
        << line;
  EXPECT_FALSE(has_snapshot("h-1000"));
  EXPECT_TRUE(has_snapshot("h-edge"));
}

TEST_F(PullBounds, AMalformedRecordFailsThePullAndWritesNothing) {
  ASSERT_TRUE(dev.db->upsert_host_from_wire(host_to_wire(dev.host("mine", "mine"))));
  const auto before = rows();
  auto with = [&](const std::string& key, json v) {
    auto h = cloud_host("bad");
    h[key] = std::move(v);
    return h;
  };
  const json malformed[] = {
      with("port", "22"),    with("port", 22.5),     with("port", 2147483648LL), with("updated_at", -1),
      with("tags", nullptr), with("notes", nullptr), with("ssh_config", "{}"),   with("label", 5),
  };
  for (const auto& m : malformed) {
    put("hosts", cloud_host("new"));
    put("hosts", m);
    auto r = dev.sync->force_pull();
    ASSERT_FALSE(r) << m.dump().substr(0, 80);
    EXPECT_TRUE(r.error().message().starts_with("Invalid request: Invalid sync response at line:1 column:"))
        << r.error().message();
    EXPECT_EQ(rows(), before) << m.dump().substr(0, 80);
    EXPECT_FALSE(has_snapshot("new"));
    cloud.remove_record(testing::kSyncUser, "hosts", "bad");
  }
}

TEST_F(PullBounds, AReplyPastTheBoundOfTheAccountsRepliesIsRefusedUnreadAndWritesNothing) {
  ASSERT_TRUE(dev.db->upsert_host_from_wire(host_to_wire(dev.host("mine", "mine"))));
  put("hosts", cloud_host("new"));
  backend.script("POST", standin::SyncRoutes::kPath, {standin::Reply::cut(200, "{", (128u << 20) + 1)});
  auto r = dev.sync->force_pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Network error: body exceeds the limit of 128 MiB");
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"mine", "mine"}}));
  // The same account read whole is applied.
  ASSERT_TRUE(dev.sync->force_pull());
  EXPECT_EQ(rows().count("new"), 1u);
}

TEST_F(PullBounds, APullThatFailsPartWayWritesNothing) {
  ASSERT_TRUE(dev.db->upsert_host_from_wire(host_to_wire(dev.host("mine", "mine"))));
  for (int i = 0; i < 300; ++i) put("hosts", cloud_host("h" + std::to_string(1000 + i)));
  // The engine refuses the 300th row: the 299 written before it are undone with it, and the
  // stale row is still there.
  ASSERT_TRUE(dev.db->with_conn([](const db::Conn& c) {
    return c.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON hosts WHEN NEW.id = 'h1299' BEGIN SELECT RAISE(ABORT, "
        "'disk full'); END");
  }));
  auto r = dev.sync->force_pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Database error: disk full");
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"mine", "mine"}}));
  EXPECT_FALSE(has_snapshot("h1000"));
  EXPECT_EQ(dev.db->get_setting("coverage_fresh_pull")->value_or(""), "");
}

}  // namespace
}  // namespace kt

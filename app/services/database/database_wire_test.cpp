// Pulled hosts and snippets replacing local rows as synced rows.
#include <gtest/gtest.h>

#include "testing/support/database_test_util.hpp"

namespace kt {
namespace {

using namespace dbtest;

// Sets no startup command, group or extra, so a test that needs one adds it to the returned
// record. Its updated_at of 5000 can't be mistaken for the 111 and 222 of local_host, which lets
// an assertion tell which side a stored time came from.
wire::WireHost wire_host(const std::string& id) {
  wire::WireHost w;
  w.id = id;
  w.label = "Pulled";
  w.address = "10.9.9.9";
  w.port = 2222;
  w.tags = {"a", "b"};
  w.notes = "n";
  w.ssh_config.username = "ops";
  w.ssh_config.password = "vault:v2:AAAA-sealed";
  w.updated_at = 5000;
  return w;
}

// The command and creation time here are the two values an upsert may carry over from the local
// row; the label, address and update time must lose to the wire record.
Host local_host(const std::string& id) {
  Host h;
  h.id = id;
  h.label = "Local";
  h.address = "10.0.0.1";
  h.startup_command = "tmux attach";
  h.created_at = 111;
  h.updated_at = 222;
  return h;
}

// A failed query and an empty result come back as marker text, so a comparison fails with the
// cause printed. Queries that may meet a NULL wrap it in coalesce to compare it as text too.
std::string cell(DatabaseService& db, const std::string& sql) {
  auto r = column(db, sql);
  if (!r) return "<error: " + r.error().message + ">";
  return r->empty() ? "<no row>" : r->front();
}

TEST(DatabaseWireUpsert, KeepsLocalCommandAndCreationTimeAndStoresSynced) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db->create_host(local_host("h1")));
  // The row starts at 1, so the 0 checked after the upsert can only have been written by it.
  ASSERT_EQ(db->get_host_sync_status("h1"), 1);

  // The cloud omits the command: the local one stays byte for byte, as does created_at.
  ASSERT_TRUE(db->upsert_host_from_wire(wire_host("h1")));
  auto rows = *db->get_all_hosts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "Pulled");
  EXPECT_EQ(rows[0].port, 2222);
  EXPECT_EQ(rows[0].startup_command, "tmux attach");
  EXPECT_EQ(rows[0].created_at, 111);
  EXPECT_EQ(rows[0].updated_at, 5000);
  EXPECT_EQ(rows[0].sync_status, 0);
  // The host statement writes a constant 1 for this column; nothing in the wire record asks for
  // it.
  EXPECT_TRUE(rows[0].vault_protected);
  EXPECT_EQ(rows[0].ssh_config.password, "vault:v2:AAAA-sealed");  // stored as it came
  EXPECT_TRUE(rows[0].credentials_locked);
  // An empty extra map is stored as SQL NULL, not as an empty JSON object.
  EXPECT_EQ(cell(*db, "SELECT coalesce(extra,'NULL') FROM hosts"), "NULL");

  // A command on the wire wins over the local one.
  auto w = wire_host("h1");
  w.startup_command = "htop";
  ASSERT_TRUE(db->upsert_host_from_wire(w));
  EXPECT_EQ((*db->get_all_hosts())[0].startup_command, "htop");

  // A host new to this device takes its creation time from the wire record.
  ASSERT_TRUE(db->upsert_host_from_wire(wire_host("h2")));
  // There is no h2 row for the pre-read to find, so created_at falls back to the wire's
  // updated_at, 5000.
  EXPECT_EQ(cell(*db, "SELECT created_at FROM hosts WHERE id='h2'"), "5000");
  EXPECT_EQ(cell(*db, "SELECT coalesce(startup_command,'NULL') FROM hosts WHERE id='h2'"), "NULL");
}

// Only a non-empty string under host_type in extra sets the column; an empty string, a number or a
// missing key gives the default, ssh. The extra blob is stored either way, including a host_type
// the column did not accept.
TEST(DatabaseWireUpsert, HostTypeComesFromExtra) {
  struct Case {
    const char* name;
    ExtraMap extra;
    const char* host_type;
    const char* stored_extra;
  };
  // The expected blobs have their keys sorted at each level: z before a going in comes out as a
  // before z, and y before b as b before y.
  const std::vector<Case> cases = {
      {"mesh", {{"host_type", "kestrune-mesh"}}, "kestrune-mesh", R"({"host_type":"kestrune-mesh"})"},
      {"empty text", {{"host_type", ""}}, "ssh", R"({"host_type":""})"},
      {"number", {{"host_type", 7}}, "ssh", R"({"host_type":7})"},
      {"other keys", {{"z", 1}, {"a", Json::parse(R"({"y":1,"b":2})")}}, "ssh", R"({"a":{"b":2,"y":1},"z":1})"},
      {"empty map", {}, "ssh", "NULL"},
  };
  DbDir dir;
  auto db = open_db(dir / "data.db");
  for (const auto& c : cases) {
    // One id serves all cases, so each case after the first updates an existing row. The "empty
    // text" case must therefore turn kestrune-mesh back into ssh, not just leave a fresh default.
    auto w = wire_host("h");
    w.extra = c.extra;
    ASSERT_TRUE(db->upsert_host_from_wire(w)) << c.name;
    EXPECT_EQ(cell(*db, "SELECT host_type FROM hosts WHERE id='h'"), c.host_type) << c.name;
    EXPECT_EQ(cell(*db, "SELECT coalesce(extra,'NULL') FROM hosts WHERE id='h'"), c.stored_extra) << c.name;
  }
}

// The upsert has to change h1 in place. Deleting and reinserting the row would clear the closed
// tab's host_id, which is what the link check below would catch.
TEST(DatabaseWireUpsert, ClosedTabLinkAndQuarantinedRowsSurviveAsUpdates) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db->create_host(local_host("h1")));
  ASSERT_TRUE(
      db->insert_closed_tab(ClosedTab{.id = "t", .type = "ssh", .label = "L", .host_id = "h1", .closed_at = 1}));
  // Set by raw SQL to a status other than 0 and 1: the upsert doesn't look at the old status, so 3
  // becomes 0 as well.
  ASSERT_TRUE(exec(*db, "UPDATE hosts SET sync_status = 3"));
  ASSERT_TRUE(db->upsert_host_from_wire(wire_host("h1")));
  EXPECT_EQ((*db->list_closed_tabs())[0].host_id, "h1");
  EXPECT_EQ(db->get_host_sync_status("h1"), 0);
}

TEST(DatabaseWireUpsert, SnippetReplacesRowAsSynced) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO snippets(id,label,command,created_at,updated_at,sync_status) "
                   "VALUES('s','Old','ls',10,20,1)"));
  wire::WireSnippet w{.id = "s",
                      .label = "New",
                      .command = "vault:v2:sealed",
                      .description = "d",
                      .group_id = std::nullopt,
                      .package_id = std::nullopt,
                      .target_host_ids = {"h1", "h2"},
                      .extra = {},
                      .updated_at = 900};
  auto up = db->upsert_snippet_from_wire(w);
  ASSERT_TRUE(up) << up.error().message;
  auto s = *db->get_all_snippets();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].label, "New");
  EXPECT_EQ(s[0].command, "vault:v2:sealed");
  EXPECT_EQ(s[0].target_hosts, (std::vector<std::string>{"h1", "h2"}));
  // Unlike a host, a snippet keeps no local creation time: the upsert binds the wire's updated_at
  // to both columns, so the old 10 becomes 900.
  EXPECT_EQ(s[0].created_at, 900);
  EXPECT_EQ(s[0].updated_at, 900);
  EXPECT_EQ(cell(*db, "SELECT sync_status FROM snippets"), "0");
  EXPECT_EQ(cell(*db, "SELECT coalesce(extra,'NULL') FROM snippets"), "NULL");
}

TEST(DatabaseWireUpsert, KeylessFileFailsWithTheEngineText) {
  DbDir dir;
  {
    // The inner scope ends this service before the file is opened again below, that time without
    // the key.
    auto db = open_db(dir / "data.db");
    ASSERT_TRUE(db->migrate_to_encrypted(key_of(3)));
  }
  auto db = open_db(dir / "data.db");
  auto r = db->upsert_host_from_wire(wire_host("h"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(kNotADatabase), std::string::npos) << r.error().message;
}

// A bulk write in batches: every row of a run lands, each with its snapshot, and a write that
// fails keeps what came before it (across the batch it fell in) and leaves no transaction open.
TEST(DatabaseWireUpsert, BatchedWritesKeepRowsBeforeAFailureAndCloseTheirTransaction) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  auto write = [&](std::size_t fail_at) {
    // Seven rows at three per transaction make the batches 0-2, 3-5 and 6.
    return db->write_in_batches(7, 3, [&](std::size_t i, DatabaseService::WireRows& rows) -> Status {
      const auto id = "h" + std::to_string(i);
      // Saved ahead of the failure check, so the row that is refused still leaves its snapshot
      // behind.
      TRY(rows.save_snapshot("hosts", id, Json{{"id", id}}));
      if (i == fail_at) return fail("refused");
      return rows.host(wire_host(id));
    });
  };
  // No index reaches 99, so this run has no failure.
  ASSERT_TRUE(write(99));
  EXPECT_EQ(cell(*db, "SELECT COUNT(*) FROM hosts"), "7");
  EXPECT_EQ(cell(*db, "SELECT COUNT(*) FROM settings WHERE key GLOB 'coverage_raw:hosts:*'"), "7");

  // Emptied so that the counts after the failing run hold only what that run wrote.
  ASSERT_TRUE(db->with_conn([](const db::Conn& c) { return c.exec("DELETE FROM hosts; DELETE FROM settings"); }));
  auto r = write(4);  // the second call of the second batch
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused");
  // h0 to h2 were committed with the first batch. h3 shares the failed batch and is there because
  // write_in_batches commits before returning the error; h5 and h6 were never tried.
  EXPECT_EQ(cell(*db, "SELECT group_concat(id) FROM (SELECT id FROM hosts ORDER BY id)"), "h0,h1,h2,h3");
  // One more than the hosts: the snapshots of 0 to 4 include that of row 4, written just before
  // its refusal.
  EXPECT_EQ(cell(*db, "SELECT COUNT(*) FROM settings WHERE key GLOB 'coverage_raw:hosts:*'"), "5");
  // A method with a transaction of its own still runs: the batch's one was closed.
  EXPECT_TRUE(db->coverage_delete_snippet("s1"));
}

}  // namespace
}  // namespace kt

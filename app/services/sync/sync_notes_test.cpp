// Command-note sync against the stand-in's compare-and-swap notes: the queue's base token,
// acknowledgement, parking and re-emission of conflicts, each resolution, and the checks a
// resolution makes before it changes anything.
#include "app/services/sync/sync_service.hpp"

#include <atomic>

#include "testing/support/queued_edits.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using testing::SyncFixture;
using wire::WireCommandNote;

class Notes : public SyncFixture {
 protected:
  static WireCommandNote note(const std::string& id, const std::string& text, std::int64_t updated_at = 0) {
    auto n = testing::note_of(id, text);
    n.updated_at = updated_at;
    return n;
  }
  wire::CommandNoteRecord row(const std::string& id) { return **dev.db->get_command_note(id); }
  std::vector<json> conflicts() { return dev.sink->events("sync:noteConflict"); }
};

TEST_F(Notes, TheQueueBasesAChangeOnTheOlderTokenAndKeepsStoredExtras) {
  struct Case {
    std::int64_t seen;
    std::int64_t base;
  };
  for (const auto& c : std::vector<Case>{{400, 400}, {0, 500}, {600, 500}}) {
    auto stored = note("n1", "stored", 500);
    stored.extra["pinned"] = true;
    ASSERT_TRUE(dev.db->upsert_command_note_row({stored, 0, 0}));
    auto edit = note("n1", "edited", c.seen);
    edit.extra["sync_status"] = 0;  // an extra never stands in for the row's own fields
    ASSERT_TRUE(dev.sync->queue_note_save(edit));
    auto r = row("n1");
    EXPECT_EQ(r.sync_status, 1) << c.seen;
    EXPECT_EQ(r.base_updated_at, c.base) << c.seen;
    EXPECT_EQ(r.note.updated_at, 500);
    EXPECT_EQ(r.note.extra.at("pinned"), true);
    EXPECT_FALSE(r.note.extra.contains("sync_status"));
  }
  // Pending already: the base stays.
  ASSERT_TRUE(dev.sync->queue_note_save(note("n1", "again", 100)));
  EXPECT_EQ(row("n1").base_updated_at, 500);
  // Never stored: no token at all, whatever the page sent.
  ASSERT_TRUE(dev.sync->queue_note_save(note("n2", "new", 900)));
  EXPECT_EQ(row("n2").note.updated_at, 0);
  EXPECT_EQ(row("n2").base_updated_at, 0);
  // A delete of a note the server never took removes it at once; a missing id is fine.
  ASSERT_TRUE(dev.sync->queue_note_delete("n2"));
  EXPECT_FALSE(*dev.db->get_command_note("n2"));
  EXPECT_TRUE(dev.sync->queue_note_delete("nope"));
}

TEST_F(Notes, ADrainSendsInBatchesAndAcknowledgesWithTheServersToken) {
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(dev.sync->queue_note_save(note(fmt::format("n{:03}", i), "t")));
  ASSERT_TRUE(dev.sync->sync_notes());
  // The generation probe, then three batches.
  auto bodies = sync_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], json::parse(R"({"actions":[{"action":"pull"}]})"));
  EXPECT_EQ(bodies[3]["actions"].size(), 50u);
  EXPECT_EQ(bodies[1]["actions"][0]["action"], "upsert_note");
  EXPECT_EQ(bodies[1]["actions"][0]["data"]["base_updated_at"], 0);
  EXPECT_TRUE(logs.contains("INFO [Sync] sync_notes chunked batches:3"));
  auto r = row("n007");
  EXPECT_EQ(r.sync_status, 0);
  EXPECT_EQ(r.note.updated_at, cloud.note(testing::kSyncUser, "n007")->at("updated_at").get<std::int64_t>());
  EXPECT_TRUE(dev.db->get_pending_command_notes()->empty());

  // A delete goes out against the accepted token and removes the row once acknowledged.
  ASSERT_TRUE(dev.sync->queue_note_delete("n007"));
  EXPECT_EQ(row("n007").sync_status, 2);
  ASSERT_TRUE(dev.sync->sync_notes());
  EXPECT_FALSE(*dev.db->get_command_note("n007"));
  EXPECT_FALSE(cloud.note(testing::kSyncUser, "n007"));
}

// A save that lands while its upsert is in flight is not lost under the acknowledgement: the
// row stays pending, rebased on the server's new token, and the next drain sends it.
TEST_F(Notes, ANoteEditedDuringItsDrainStaysPendingOnTheNewToken) {
  ASSERT_TRUE(dev.sync->queue_note_save(note("n1", "first")));
  std::atomic<bool> edited{false};
  backend.set_gate([&](const standin::Request& r) {
    if (r.body.find("upsert_note") == std::string::npos || edited.exchange(true)) return;
    ASSERT_TRUE(dev.sync->queue_note_save(note("n1", "edited meanwhile")));
  });
  ASSERT_TRUE(dev.sync->sync_notes());
  backend.set_gate(nullptr);
  ASSERT_TRUE(edited);
  const auto token = cloud.note(testing::kSyncUser, "n1")->at("updated_at").get<std::int64_t>();
  EXPECT_EQ(cloud.note(testing::kSyncUser, "n1")->at("text"), "first");
  auto r = row("n1");
  EXPECT_EQ(r.sync_status, 1);
  EXPECT_EQ(r.note.text, "edited meanwhile");
  EXPECT_EQ(r.note.updated_at, token);
  EXPECT_EQ(r.base_updated_at, token);

  ASSERT_TRUE(dev.sync->sync_notes());
  EXPECT_EQ(cloud.note(testing::kSyncUser, "n1")->at("text"), "edited meanwhile");
  EXPECT_EQ(row("n1").sync_status, 0);
}

// The reply to a note's write never reaches this device (the connection cut after the stand-in
// took the write, or before it did): the next drain's answer, a conflict with a version this
// device itself sent or a delete of a note the server does not have, is the acknowledgement
// that was lost. Nothing is parked, an edit or a delete made since goes out on the server's
// token, a pull does not bring a deleted note back, and the cloud ends as this device left the
// note. Each engine after the cut is a new one on the same file, as after a restart.
TEST_F(Notes, AWriteWhoseReplyWasLostIsAcknowledgedWhenItIsSentAgain) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> before;  // what the cut drain sends
    bool applied;                                    // the stand-in took the write before the cut
    std::function<void(SyncService&, const std::string&)> after_cut;
    std::optional<std::string> edit_during_resend;
    std::optional<std::string> cloud_text;  // none: no such note in the cloud
  };
  auto first = [&](const std::string& id) { ASSERT_TRUE(dev.sync->queue_note_save(note(id, "first"))); };
  auto nothing = [](SyncService&, const std::string&) {};
  const std::vector<Case> cases = {
      {"new note", first, true, nothing, std::nullopt, "first"},
      {"new note edited while sent again", first, true, nothing, "second", "second"},
      {"new note edited after the cut", first, true,
       [](SyncService& s, const std::string& id) { ASSERT_TRUE(s.queue_note_save(note(id, "second"))); }, std::nullopt,
       "second"},
      {"new note deleted after the cut", first, true,
       [](SyncService& s, const std::string& id) { ASSERT_TRUE(s.queue_note_delete(id)); }, std::nullopt, std::nullopt},
      {"new note deleted after a cut before the server took it", first, false,
       [](SyncService& s, const std::string& id) { ASSERT_TRUE(s.queue_note_delete(id)); }, std::nullopt, std::nullopt},
      {"edit of a synced note",
       [&](const std::string& id) {
         first(id);
         ASSERT_TRUE(dev.sync->sync_notes());
         ASSERT_TRUE(dev.sync->queue_note_save(note(id, "changed", row(id).note.updated_at)));
       },
       true, nothing, std::nullopt, "changed"},
      {"edit of a synced note, edited again after the cut",
       [&](const std::string& id) {
         first(id);
         ASSERT_TRUE(dev.sync->sync_notes());
         ASSERT_TRUE(dev.sync->queue_note_save(note(id, "changed", row(id).note.updated_at)));
       },
       true, [](SyncService& s, const std::string& id) { ASSERT_TRUE(s.queue_note_save(note(id, "again"))); },
       std::nullopt, "again"},
      {"delete",
       [&](const std::string& id) {
         first(id);
         ASSERT_TRUE(dev.sync->sync_notes());
         ASSERT_TRUE(dev.sync->queue_note_delete(id));
       },
       true, nothing, std::nullopt, std::nullopt},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string id = "n" + std::to_string(n);
    c.before(id);
    dev.sink->clear();
    {
      // The stand-in's store takes the write as its route does, then the connection is cut.
      backend.script("POST", standin::SyncRoutes::kPath, {probe_reply(), standin::Reply::cut(200, "", 64)});
      standin::ScopedGate taken(backend, [&](const standin::Request& r) {
        if (!c.applied) return;
        for (const auto& a : r.json().value("actions", json::array())) {
          json data = a.value("data", json::object());
          if (a["action"] == "upsert_note") {
            data.erase("base_updated_at");
            cloud.put_note(testing::kSyncUser, data);
          } else if (a["action"] == "delete_note") {
            cloud.remove_note(testing::kSyncUser, data.value("id", ""));
          }
        }
      });
      ASSERT_FALSE(dev.sync->sync_notes());
      // Still counted as not sent.
      EXPECT_EQ((*dev.sync->unsent_changes())["notes"], 1);
    }
    if (!c.applied) {
      EXPECT_FALSE(cloud.note(testing::kSyncUser, id));
    }
    SyncService restarted(dev.db, dev.vault, dev.auth, canonical_origin(ApiEnv::Prod));
    restarted.set_app_handle(dev.shell.get());
    c.after_cut(restarted, id);
    std::atomic<bool> edited{false};
    if (c.edit_during_resend) {
      backend.set_gate([&](const standin::Request& r) {
        if (r.body.find("upsert_note") == std::string::npos || edited.exchange(true)) return;
        ASSERT_TRUE(restarted.queue_note_save(note(id, *c.edit_during_resend)));
      });
    }
    ASSERT_TRUE(restarted.sync_notes());
    backend.set_gate(nullptr);
    EXPECT_EQ(edited.load(), c.edit_during_resend.has_value());
    // What waited on the server's token (an edit made since, or a delete) goes with the next
    // drain, as any edit made while a drain was out.
    ASSERT_TRUE(restarted.sync_notes());
    EXPECT_EQ(conflicts(), std::vector<json>{});
    EXPECT_FALSE(*dev.db->get_command_note_conflict(id));
    EXPECT_EQ((*restarted.unsent_changes())["notes"], 0);
    const auto in_cloud = cloud.note(testing::kSyncUser, id);
    ASSERT_EQ(in_cloud.has_value(), c.cloud_text.has_value());
    if (!in_cloud) {
      EXPECT_FALSE(*dev.db->get_command_note(id));
      // And a pull does not bring it back.
      ASSERT_TRUE(dev.sync->pull());
      EXPECT_FALSE(*dev.db->get_command_note(id));
      continue;
    }
    EXPECT_EQ(in_cloud->at("text"), *c.cloud_text);
    const auto r = row(id);
    EXPECT_EQ(r.sync_status, 0);
    EXPECT_EQ(r.note.text, *c.cloud_text);
    EXPECT_EQ(r.note.updated_at, in_cloud->at("updated_at").get<std::int64_t>());
  }
}

TEST_F(Notes, AServerChangeParksTheConflictUntilTheUserResolvesIt) {
  ASSERT_TRUE(dev.sync->queue_note_save(note("n1", "first")));
  ASSERT_TRUE(dev.sync->sync_notes());
  // Another device changes the note; this one edits its older copy.
  cloud.put_note(testing::kSyncUser, {{"id", "n1"}, {"host_id", "h1"}, {"command_id", "c1"}, {"text", "theirs"}});
  ASSERT_TRUE(dev.sync->queue_note_save(note("n1", "mine", row("n1").note.updated_at)));
  ASSERT_TRUE(dev.sync->sync_notes());
  // Parked, then presented again as the drain ends.
  auto ev = conflicts();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], ev[0]);
  EXPECT_EQ(ev[0]["code"], "cas_conflict");
  EXPECT_EQ(ev[0]["id"], "n1");
  EXPECT_EQ(ev[0]["mine"]["text"], "mine");
  EXPECT_EQ(ev[0]["mine_pending_delete"], false);
  EXPECT_EQ(ev[0]["theirs"]["text"], "theirs");
  EXPECT_EQ(ev[0]["message"], "note changed on the server");
  EXPECT_EQ(row("n1").sync_status, 1);
  // Parked, it has still not reached the cloud, before a restart and after it.
  EXPECT_EQ((*dev.sync->unsent_changes())["notes"], 1);
  EXPECT_EQ((*SyncService(dev.db, dev.vault, dev.auth, canonical_origin(ApiEnv::Prod)).unsent_changes())["total"], 1);

  // Parked: later drains send nothing for it (only their generation probe) and present it again.
  backend.clear_log();
  ASSERT_TRUE(dev.sync->sync_notes());
  EXPECT_EQ(sync_bodies(), std::vector<json>{json::parse(R"({"actions":[{"action":"pull"}]})")});
  EXPECT_EQ(conflicts().size(), 3u);
  EXPECT_TRUE(logs.contains("INFO [Sync] note conflicts re-presented count:1"));

  // Checked before anything changes: the conflict stays parked.
  auto theirs = wire::read_text<WireCommandNote>(ev[0]["theirs"].dump()).value();
  EXPECT_EQ(dev.sync->resolve_note_conflict("n1", "merge", theirs, std::nullopt).error().message,
            "unknown resolution: merge");
  EXPECT_EQ(dev.sync->resolve_note_conflict("n1", "keep_both", theirs, std::nullopt).error().message,
            "keep_both requires fork_id");
  EXPECT_EQ(dev.sync->resolve_note_conflict("nx", "keep_mine", theirs, std::nullopt).error().message,
            "note nx not found");
  EXPECT_TRUE(*dev.db->get_command_note_conflict("n1"));

  // Keep mine: sent again on the server's current token, and accepted.
  ASSERT_TRUE(dev.sync->resolve_note_conflict("n1", "keep_mine", theirs, std::nullopt));
  EXPECT_FALSE(*dev.db->get_command_note_conflict("n1"));
  EXPECT_EQ(dev.sync->resolve_note_conflict("n1", "keep_mine", theirs, std::nullopt).error().message,
            "note n1 is not in conflict");
  ASSERT_TRUE(dev.sync->sync_notes());
  EXPECT_EQ(cloud.note(testing::kSyncUser, "n1")->at("text"), "mine");
  EXPECT_EQ(row("n1").sync_status, 0);
}

TEST_F(Notes, KeepBothForksTheLocalNoteAndAdoptsTheServersCopy) {
  ASSERT_TRUE(dev.sync->queue_note_save(note("n1", "first")));
  ASSERT_TRUE(dev.sync->sync_notes());
  cloud.put_note(testing::kSyncUser, {{"id", "n1"}, {"host_id", "h1"}, {"command_id", "c1"}, {"text", "theirs"}});
  ASSERT_TRUE(dev.sync->queue_note_delete("n1"));
  ASSERT_TRUE(dev.sync->sync_notes());
  auto ev = conflicts();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["mine_pending_delete"], true);
  auto theirs = wire::read_text<WireCommandNote>(ev[0]["theirs"].dump()).value();
  ASSERT_TRUE(dev.sync->resolve_note_conflict("n1", "keep_both", theirs, std::string("n1-copy")));
  EXPECT_EQ(row("n1").note.text, "theirs");
  EXPECT_EQ(row("n1").sync_status, 0);
  EXPECT_EQ(row("n1-copy").note.text, "first");
  EXPECT_EQ(row("n1-copy").sync_status, 1);
  ASSERT_TRUE(dev.sync->sync_notes());
  EXPECT_EQ(cloud.note(testing::kSyncUser, "n1-copy")->at("text"), "first");

  // A pull leaves queued notes alone and removes synced ones the cloud dropped.
  ASSERT_TRUE(dev.sync->queue_note_save(note("n-local", "queued")));
  cloud.remove_note(testing::kSyncUser, "n1");
  ASSERT_TRUE(dev.sync->pull());
  EXPECT_FALSE(*dev.db->get_command_note("n1"));
  EXPECT_EQ(row("n-local").sync_status, 1);
  // A pull without the list after support was recorded keeps every row.
  cloud.set_notes_supported(false);
  ASSERT_TRUE(dev.sync->pull());
  EXPECT_TRUE(*dev.db->get_command_note("n1-copy"));
}

}  // namespace
}  // namespace kt

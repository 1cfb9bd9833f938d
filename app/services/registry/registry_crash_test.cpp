// A save whose process dies part way (ended at one of the engine's file writes with no clean-up,
// as kill -9 leaves it, the write torn): the next start finds the record and the change queued
// for the cloud telling one story, the one before the save or the one after it, never a newer
// row beside an older queued edit, which the next sync would send and so turn the device back.
#include <gtest/gtest.h>

#include <set>

#include "app/services/registry/registry.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "testing/support/queued_edits.hpp"
#include "testing/support/sqlite_fault_vfs.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using testing::SyncFixture;

Group group(const std::string& label) {
  Group g;
  g.id = "g1";
  g.label = label;
  g.created_at = 1;
  g.updated_at = 2;
  return g;
}

Identity identity(const std::string& label) {
  Identity i;
  i.id = "i1";
  i.label = label;
  i.username = "deploy";
  i.created_at = 1;
  i.updated_at = 2;
  return i;
}

Snippet snippet(const std::string& label) {
  Snippet s;
  s.id = "s1";
  s.label = label;
  s.command = "uptime";
  s.created_at = 1;
  s.updated_at = 2;
  return s;
}

wire::WireCommandNote note(const std::string& text) { return testing::note_of("n1", text); }

// One device's database, registry and sync engine on a file, as a process of its own has them.
struct Device {
  std::shared_ptr<DatabaseService> db;
  std::shared_ptr<SyncService> sync;
  std::shared_ptr<RegistryService> registry;

  Device(const std::filesystem::path& path, const dbtest::Key& key, const std::filesystem::path& dir) {
    db = dbtest::open_db(path);
    EXPECT_TRUE(db->apply_key(key));
    auto vault = std::make_shared<VaultService>(db);
    sync = std::make_shared<SyncService>(db, vault, AuthService::create(dir / "child-session.json"),
                                         canonical_origin(ApiEnv::Prod));
    auto hooks = std::make_shared<RegistryHooks>();
    hooks->local_transition_guard = [s = sync] { return s->local_edit_guard(); };
    // No push hook: each push fails at once and its edit stays queued, as with no network.
    registry = std::make_shared<RegistryService>(db, vault, nullptr, hooks);
  }
  ~Device() {
    if (registry) registry->settle_pushes();
  }
};

// "row:<label or none> queue:<label, delete or none>" of a group or identity.
std::string entity_story(DatabaseService& db, const std::string& type, const std::string& table,
                         const std::string& id) {
  auto rows = dbtest::column(db, "SELECT label FROM " + table + " WHERE id='" + id + "'");
  std::string row = rows && !rows->empty() ? rows->front() : "none";
  std::string queued = "none";
  if (auto v = db.get_setting("coverage_entity_pending:" + type + ":" + id); v && *v) {
    const auto a = nlohmann::json::parse(**v);
    queued = a.value("action", "") == "delete" ? "delete" : a["data"].value("label", "?");
  }
  return "row:" + row + " queue:" + queued;
}

std::string snippet_story(DatabaseService& db) {
  auto rows = dbtest::column(db, "SELECT label FROM snippets WHERE id='s1'");
  std::string row = rows && !rows->empty() ? rows->front() : "none";
  std::string queued = "none";
  const auto pending = *db.coverage_pending_snippets();
  for (const auto& [id, doc] : pending)
    if (id == "s1") queued = doc ? (*doc).value("label", "?") : "delete";
  return "row:" + row + " queue:" + queued;
}

std::string host_story(DatabaseService& db) {
  auto rows = dbtest::column(db, "SELECT label || ' status:' || sync_status FROM hosts WHERE id='h1'");
  return "row:" + (rows && !rows->empty() ? rows->front() : std::string("none"));
}

// A parked note is left out of every drain: a newer text still parked would never be sent.
std::string note_story(DatabaseService& db) {
  auto row = *db.get_command_note("n1");
  const bool parked = db.get_command_note_conflict("n1")->has_value();
  if (!row) return std::string("row:none parked:") + (parked ? "yes" : "no");
  return fmt::format("row:{} status:{} parked:{}", row->note.text, row->sync_status, parked ? "yes" : "no");
}

class SaveCrash : public SyncFixture {
 protected:
  std::filesystem::path path() const { return crash.path(); }
  void fresh() {
    for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(path().string() + tail);
    auto db = dbtest::open_db(path());
    ASSERT_TRUE(db->migrate_to_encrypted(key));
  }

  testing::CrashFile crash{dev.dir / "crash.db"};
  dbtest::Key key = dbtest::key_of(9);
};

TEST_F(SaveCrash, ASaveEndedAtAnyWriteLeavesItsRowAndItsQueuedChangeTogether) {
  struct Case {
    std::string name;
    std::function<void(Device&)> before;  // an earlier edit of the record, still queued
    std::function<void(Device&)> save;
    std::function<std::string(DatabaseService&)> story;
    std::set<std::string> whole;  // the story before the save and after it
  };
  auto group_story = [](DatabaseService& db) { return entity_story(db, "group", "groups", "g1"); };
  auto identity_story = [](DatabaseService& db) { return entity_story(db, "identity", "identities", "i1"); };
  auto parked_note = [this](Device& d) {
    ASSERT_TRUE(d.sync->queue_note_save(note("Old")));
    ASSERT_TRUE(d.db->set_command_note_conflict("n1", "cas_conflict", std::nullopt, std::nullopt));
    // As if the server had taken a version once: a delete then goes out instead of dropping the row.
    ASSERT_TRUE(dbtest::exec(*d.db, "UPDATE command_notes SET updated_at=500, base_updated_at=500"));
  };
  const std::vector<Case> cases = {
      {"group edit",
       [](Device& d) { ASSERT_TRUE(d.registry->groups_create(group("Old"))); },
       [](Device& d) { (void)d.registry->groups_create(group("New")); },
       group_story,
       {"row:Old queue:Old", "row:New queue:New"}},
      {"group delete",
       [](Device& d) { ASSERT_TRUE(d.registry->groups_create(group("Old"))); },
       [](Device& d) { (void)d.registry->groups_delete("g1"); },
       group_story,
       {"row:Old queue:Old", "row:none queue:delete"}},
      {"group re-created",
       [](Device& d) {
         ASSERT_TRUE(d.registry->groups_create(group("Old")));
         ASSERT_TRUE(d.registry->groups_delete("g1"));
       },
       [](Device& d) { (void)d.registry->groups_create(group("New")); },
       group_story,
       {"row:none queue:delete", "row:New queue:New"}},
      {"identity edit",
       [](Device& d) { ASSERT_TRUE(d.registry->identities_create(identity("Old"))); },
       [](Device& d) { (void)d.registry->identities_create(identity("New")); },
       identity_story,
       {"row:Old queue:Old", "row:New queue:New"}},
      {"identity delete",
       [](Device& d) { ASSERT_TRUE(d.registry->identities_create(identity("Old"))); },
       [](Device& d) { (void)d.registry->identities_delete("i1"); },
       identity_story,
       {"row:Old queue:Old", "row:none queue:delete"}},
      {"snippet edit",
       [](Device& d) { ASSERT_TRUE(d.registry->snippets_create(snippet("Old"))); },
       [](Device& d) { (void)d.registry->snippets_create(snippet("New")); },
       snippet_story,
       {"row:Old queue:Old", "row:New queue:New"}},
      {"snippet delete",
       [](Device& d) { ASSERT_TRUE(d.registry->snippets_create(snippet("Old"))); },
       [](Device& d) { (void)d.registry->snippets_delete("s1"); },
       snippet_story,
       {"row:Old queue:Old", "row:none queue:delete"}},
      {"host edit",
       [this](Device& d) { ASSERT_TRUE(d.registry->hosts_create(dev.host("h1", "Old"))); },
       [this](Device& d) { (void)d.registry->hosts_update("h1", dev.host("h1", "New")); },
       host_story,
       {"row:Old status:1", "row:New status:1"}},
      {"host delete",
       [this](Device& d) { ASSERT_TRUE(d.registry->hosts_create(dev.host("h1", "Old"))); },
       [](Device& d) { (void)d.registry->hosts_delete("h1"); },
       host_story,
       {"row:Old status:1", "row:Old status:2"}},
      {"note edit",
       parked_note,
       [](Device& d) { (void)d.sync->queue_note_save(note("New")); },
       note_story,
       {"row:Old status:1 parked:yes", "row:New status:1 parked:no"}},
      {"note delete",
       parked_note,
       [](Device& d) { (void)d.sync->queue_note_delete("n1"); },
       note_story,
       {"row:Old status:1 parked:yes", "row:Old status:2 parked:no"}},
  };

  testing::install_sqlite_fault_vfs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    {
      Device d(path(), key, dev.dir.path());
      c.before(d);
    }
    ASSERT_TRUE(crash.save());
    auto run = [&] {
      Device d(path(), key, dev.dir.path());
      c.save(d);
    };
    const std::size_t steps = testing::sqlite_steps(run).size();
    {
      Device d(path(), key, dev.dir.path());
      const auto after = c.story(*d.db);
      ASSERT_TRUE(c.whole.contains(after)) << after;
    }
    ASSERT_GT(steps, 1u);
    std::set<std::string> seen;
    for (std::size_t at = 1; at <= steps; ++at) {
      crash.restore();
      ASSERT_TRUE(testing::sqlite_crash_at(at, run)) << "step " << at;
      Device d(path(), key, dev.dir.path());
      const auto found = c.story(*d.db);
      EXPECT_TRUE(c.whole.contains(found)) << "ended at step " << at << " of " << steps << ": " << found;
      seen.insert(found);
    }
    // The ends came before the save's commit and after it.
    EXPECT_EQ(seen, c.whole);
  }
}

}  // namespace
}  // namespace kt

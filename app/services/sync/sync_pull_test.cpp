// The pull against the stand-in: the refusals of `pull`, the matrix of local rows (synced,
// pending, pending delete, set aside, local only) under each entry point, the other
// categories, sealed secrets, and two data directories meeting through one cloud.
#include "app/services/sync/sync_service.hpp"

#include <future>
#include <tuple>

#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::SyncRoutes;
using testing::SyncDevice;
using testing::SyncFixture;

class Pull : public SyncFixture {
 protected:
  void synced(const std::string& id, const std::string& label) {
    ASSERT_TRUE(dev.db->upsert_host_from_wire(host_to_wire(dev.host(id, label))));
  }
  void pending(const std::string& id, const std::string& label) {
    ASSERT_TRUE(dev.db->create_host(dev.host(id, label)));
  }
  void set_status(const std::string& id, int status) {
    ASSERT_TRUE(dev.db->with_conn([&](const db::Conn& c) {
      return c.exec(fmt::format("UPDATE hosts SET sync_status = {} WHERE id = '{}'", status, id));
    }));
  }
  void cloud_host(const std::string& id, const std::string& label) {
    cloud.put_record(testing::kSyncUser, "hosts", wire::to_json(host_to_wire(dev.host(id, label))));
  }
  // id -> label of every row, whatever its status.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    (void)dev.db->with_conn([&](const db::Conn& c) -> Status {
      auto st = TRY(db::Stmt::prepare(c, "SELECT id, label FROM hosts"));
      while (TRY(st.step())) out[TRY(st.text(0))] = TRY(st.text(1));
      return ok();
    });
    return out;
  }
  // The local rows of the matrix and the cloud beside them.
  void seed_matrix() {
    synced("synced", "old");
    cloud_host("synced", "cloud");
    synced("gone", "old");
    pending("edited", "mine");
    cloud_host("edited", "cloud");
    pending("local-only", "mine");
    synced("pending-delete", "mine");
    ASSERT_TRUE(dev.db->delete_host("pending-delete"));
    pending("aside-3", "mine");
    set_status("aside-3", 3);
    synced("aside-4", "mine");
    set_status("aside-4", 4);
    cloud_host("new", "cloud");
  }
};

TEST_F(Pull, RefusalsChangeNothingAndSayPullDeferred) {
  pending("p1", "one");
  auto r = dev.sync->pull();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid request: 1 pending host(s), pull deferred");
  ASSERT_TRUE(dev.db->hard_delete_host("p1"));

  dev.sync->set_settings_push_pending(true);
  EXPECT_EQ(dev.sync->pull().error().message(), "Invalid request: Pending settings push, pull deferred");
  dev.sync->set_settings_push_pending(false);
  // Each refusal comes after the generation probe: two pull requests whose current replies
  // are announced, and nothing else.
  EXPECT_EQ(sync_requests(), 2u);
  std::vector<std::string> names;
  for (const auto& e : dev.sink->all()) names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"vault:rotationNotice", "vault:rotationNotice"}));
  EXPECT_EQ(dev.sync->get_state(), SyncState{});

  // Signed out nothing is probed, so the pull meets the lock a local edit holds at once.
  dev.auth->clear_session();
  {
    auto held = dev.sync->local_transition_guard();
    auto other = std::async(std::launch::async, [&] { return dev.sync->pull(); }).get();
    EXPECT_EQ(other.error().message(), "Invalid request: Sync in progress, pull deferred");
  }
  EXPECT_EQ(sync_requests(), 2u);
  EXPECT_EQ(dev.sink->all().size(), 2u);
  EXPECT_EQ(dev.sync->get_state(), SyncState{});

  // A database keyed for a locked vault reads as a deferral too.
  auto key = shared_key();
  dev.unlock(key);
  ASSERT_TRUE(dev.vault->lock());
  ASSERT_TRUE(dev.db->relock());
  r = dev.sync->pull();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Invalid request: pending-hosts probe failed (")) << r.error().message();
  EXPECT_TRUE(is_locked_db_error(r.error().message()));
  EXPECT_TRUE(logs.contains("INFO [Sync] pull deferred reason:vault_locked"));
}

TEST_F(Pull, ForcePullMakesTheCloudTheReferenceButSparesDeletesAndSetAsideRows) {
  seed_matrix();
  ASSERT_TRUE(dev.sync->force_pull());
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"synced", "cloud"},
                                                        {"edited", "cloud"},
                                                        {"pending-delete", "mine"},
                                                        {"aside-3", "mine"},
                                                        {"aside-4", "mine"},
                                                        {"new", "cloud"}}));
  EXPECT_EQ(dev.sink->events("sync:pullStart"), std::vector<json>{json({{"forced", true}})});
  EXPECT_EQ(dev.sink->events("sync:pullDone"), std::vector<json>{json({{"forced", true}, {"ok", true}})});
  for (const auto& rec : dev.sink->all()) {
    if (rec.event == "sync:pullDone") {
      EXPECT_EQ(rec.text, R"({"ok":true,"forced":true})") << "in its declared order";
    }
  }
  auto st = dev.sync->get_state();
  EXPECT_TRUE(st.last_pull_at);
  EXPECT_EQ(st.cloud_mtime_host, cloud.mtime(testing::kSyncUser, "hosts"));
}

TEST_F(Pull, TheUnlockPullKeepsPendingEditsAndHostsOnlyThisDeviceHas) {
  seed_matrix();
  ASSERT_TRUE(dev.sync->pull_after_unlock());
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"synced", "cloud"},
                                                        {"gone", "old"},
                                                        {"edited", "mine"},
                                                        {"local-only", "mine"},
                                                        {"pending-delete", "mine"},
                                                        {"aside-3", "mine"},
                                                        {"aside-4", "mine"},
                                                        {"new", "cloud"}}));
  EXPECT_EQ(dev.db->get_host_sync_status("edited"), 1);
  // The post-rotation pull keeps pending rows but lets the cloud delete synced ones.
  ASSERT_TRUE(dev.sync->pull_after_rotation());
  EXPECT_FALSE(rows().contains("gone"));
  EXPECT_EQ(rows().at("local-only"), "mine");
  // Only the generation notices of the applied replies (the device is current).
  for (const auto& e : dev.sink->all()) EXPECT_EQ(e.event, "vault:rotationNotice");
}

TEST_F(Pull, EveryCategoryFollowsThePresentListsAndSettingsAndNotesComeAlong) {
  synced("h-old", "old");
  ASSERT_TRUE(dev.db->create_group(Group{"g-old", "Old", std::nullopt, std::nullopt, std::nullopt, 1, 1}));
  ASSERT_TRUE(
      dev.db->create_identity(Identity{"i-old", "Old", "root", std::nullopt, std::nullopt, std::nullopt, 1, 1}));
  ASSERT_TRUE(dev.db->upsert_snippet_from_wire(wire::WireSnippet{"s-old", "Old", "ls", "", {}, {}, {}, {}, 1}));
  cloud.put_record(testing::kSyncUser, "groups",
                   {{"id", "g1"}, {"label", "Prod"}, {"color", "red"}, {"updated_at", 3}});
  cloud.put_record(testing::kSyncUser, "identities",
                   {{"id", "i1"}, {"label", "Deploy"}, {"username", "deploy"}, {"updated_at", 3}});
  cloud.put_record(testing::kSyncUser, "snippets",
                   {{"id", "s1"}, {"label", "Disk"}, {"command", "df -h"}, {"updated_at", 3}, {"kept", true}});
  cloud.set_settings(testing::kSyncUser, R"({"theme":"dark"})");
  cloud.put_note(testing::kSyncUser,
                 {{"id", "n1"}, {"host_id", "h1"}, {"command_id", "c1"}, {"text", "hi"}, {"_etag", "x"}});

  ASSERT_TRUE(dev.sync->pull());
  EXPECT_TRUE(dev.db->get_all_hosts()->empty());
  auto groups = *dev.db->get_all_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, "g1");
  EXPECT_EQ(groups[0].color, "red");
  auto ids = *dev.db->get_all_identities();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].username, "deploy");
  auto snippets = *dev.db->get_all_snippets();
  ASSERT_EQ(snippets.size(), 1u);
  EXPECT_EQ(snippets[0].command, "df -h");
  // The raw snapshot keeps what the record does not define.
  EXPECT_EQ((*dev.db->coverage_snapshot("snippets", "s1"))->value("kept", false), true);
  EXPECT_EQ(dev.db->get_setting(SyncService::kCloudSettingsKey).value(), R"({"theme":"dark"})");
  EXPECT_EQ(dev.db->get_setting(SyncService::kNotesSupportedKey).value(), "1");
  auto note = *dev.db->get_command_note("n1");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->sync_status, 0);
  EXPECT_FALSE(note->note.extra.contains("_etag"));
  EXPECT_EQ(dev.sink->events("sync:pullDone"), std::vector<json>{json({{"ok", true}})});
  // What the pull removed is kept by kind for the Sync screen; a later pull that removes
  // nothing leaves that word as it was.
  auto removed = dev.sync->last_pull_removal();
  ASSERT_TRUE(removed);
  EXPECT_EQ(std::tuple(removed->hosts, removed->identities, removed->groups, removed->snippets),
            std::tuple(1u, 1u, 1u, 1u));
  EXPECT_GT(removed->at, 0);
  ASSERT_TRUE(dev.sync->pull());
  EXPECT_EQ(dev.sync->last_pull_removal()->hosts, 1u);
}

// A first pull into rows that the cloud has as they are removes nothing and says nothing.
TEST_F(Pull, APullThatRemovesNothingLeavesNoRemovalToSay) {
  synced("h1", "web");
  cloud_host("h1", "web");
  ASSERT_TRUE(dev.sync->pull());
  EXPECT_FALSE(dev.sync->last_pull_removal());
}

// A host names its group and identity: those of the same pull are there for it, and a name
// nobody holds any more leaves the host ungrouped instead of failing this pull and every later one.
TEST_F(Pull, HostsFindTheGroupsOfTheirPullAndANameNobodyHoldsDoesNotStopPulling) {
  cloud.put_record(testing::kSyncUser, "groups", {{"id", "g1"}, {"label", "Prod"}, {"updated_at", 3}});
  cloud.put_record(testing::kSyncUser, "identities",
                   {{"id", "i1"}, {"label", "Deploy"}, {"username", "deploy"}, {"updated_at", 3}});
  auto grouped = dev.host("h-grouped", "Grouped");
  grouped.group_id = "g1";
  grouped.identity_id = "i1";
  cloud.put_record(testing::kSyncUser, "hosts", wire::to_json(host_to_wire(grouped)));
  auto orphan = dev.host("h-orphan", "Orphan");
  orphan.group_id = "g-deleted-elsewhere";
  orphan.identity_id = "i-deleted-elsewhere";
  cloud.put_record(testing::kSyncUser, "hosts", wire::to_json(host_to_wire(orphan)));
  cloud.put_record(testing::kSyncUser, "snippets",
                   {{"id", "s1"}, {"label", "Disk"}, {"command", "df -h"}, {"group_id", "g-gone"}, {"updated_at", 3}});

  for (int round = 0; round < 2; ++round) {
    auto r = dev.sync->pull();
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
    std::map<std::string, Host> by_id;
    auto hosts = dev.db->get_all_hosts();
    ASSERT_TRUE(hosts);
    for (auto& h : *hosts) by_id[h.id] = h;
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id["h-grouped"].group_id, "g1");
    EXPECT_EQ(by_id["h-grouped"].identity_id, "i1");
    EXPECT_EQ(by_id["h-orphan"].group_id, std::nullopt);
    EXPECT_EQ(by_id["h-orphan"].identity_id, std::nullopt);
    ASSERT_EQ(dev.db->get_all_snippets()->size(), 1u);
  }
}

TEST_F(Pull, EachHostKeepsItsOwnRawRecordAsTheServerSentIt) {
  // Fields this device does not know, different on each record: each snapshot must be the
  // record of its own id, whatever the order of the list.
  for (const auto& [id, mark] : std::vector<std::pair<std::string, int>>{{"h-c", 3}, {"h-a", 1}, {"h-b", 2}}) {
    auto doc = wire::to_json(host_to_wire(dev.host(id, "Cloud " + id)));
    doc["mark"] = mark;
    cloud.put_record(testing::kSyncUser, "hosts", doc);
  }
  ASSERT_TRUE(dev.sync->force_pull());
  for (const auto& [id, mark] : std::vector<std::pair<std::string, int>>{{"h-a", 1}, {"h-b", 2}, {"h-c", 3}}) {
    auto snap = dev.db->coverage_snapshot("hosts", id);
    ASSERT_TRUE(snap && *snap) << id;
    EXPECT_EQ((*snap)->value("id", std::string()), id);
    EXPECT_EQ((*snap)->value("mark", 0), mark) << id;
  }

  // An id the list repeats keeps the raw record of its first place, host or snippet alike.
  cloud.put_record(testing::kSyncUser, "snippets",
                   {{"id", "s-a"}, {"label", "Disk"}, {"command", "df -h"}, {"updated_at", 3}, {"mark", 1}});
  cloud.set_pull_extra([](const std::string&, json& pull) {
    for (const char* list : {"hosts", "snippets"}) {
      auto again = pull[list][0];
      again["mark"] = 9;
      pull[list].push_back(again);
    }
  });
  ASSERT_TRUE(dev.sync->force_pull());
  for (const auto& [store, id] :
       std::vector<std::pair<std::string, std::string>>{{"hosts", "h-a"}, {"snippets", "s-a"}}) {
    auto snap = dev.db->coverage_snapshot(store, id);
    ASSERT_TRUE(snap && *snap) << id;
    EXPECT_EQ((*snap)->value("mark", 0), 1) << id;
  }
  EXPECT_EQ((*dev.db->coverage_snapshot("hosts", "h-b"))->value("mark", 0), 2);
}

TEST_F(Pull, SealedSecretsOpenOnAnUnlockedDeviceAndStaySealedOnALockedOne) {
  SyncDevice writer;
  writer.sign_in(routes, testing::kSyncEmail, testing::kSyncUser);
  writer.unlock(shared_key());
  auto h = writer.host("h1", "Shared");
  h.ssh_config.password = "correct-horse";
  ASSERT_TRUE(writer.sync->push({wire::SyncAction::upsert(host_to_wire(h))}));

  // Locked: written as received.
  ASSERT_TRUE(dev.sync->pull());
  auto locked = dev.db->get_all_hosts()->at(0);
  EXPECT_TRUE(locked.ssh_config.password->starts_with("vault:v2:"));

  // Unlocked with the account's key: opened; a value that does not open stays sealed.
  dev.unlock(shared_key());
  auto bad = writer.host("h2", "Broken");
  bad.ssh_config.password = "vault:v2:not-a-real-envelope";
  cloud.put_record(testing::kSyncUser, "hosts", wire::to_json(host_to_wire(bad)));
  ASSERT_TRUE(dev.sync->pull());
  std::map<std::string, std::optional<std::string>> pw;
  const auto all = *dev.db->get_all_hosts();
  for (const auto& x : all) pw[x.id] = x.ssh_config.password;
  EXPECT_EQ(pw["h1"], "correct-horse");
  EXPECT_EQ(pw["h2"], "vault:v2:not-a-real-envelope");
}

TEST_F(Pull, AnEditOnOneDeviceReachesTheOtherAndADeleteFollows) {
  SyncDevice other;
  other.sign_in(routes, testing::kSyncEmail, testing::kSyncUser);
  auto h = dev.host("h1", "Build box");
  ASSERT_TRUE(dev.db->create_host(h));
  ASSERT_TRUE(dev.sync->push({wire::SyncAction::upsert(host_to_wire(h))}));
  ASSERT_TRUE(dev.db->coverage_ack_host(*dev.db->get_all_hosts()->begin()));
  ASSERT_TRUE(other.sync->pull());
  auto seen = *other.db->get_all_hosts();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].label, "Build box");
  EXPECT_EQ(seen[0].sync_status, 0);

  ASSERT_TRUE(dev.sync->push({wire::SyncAction::remove(wire::EntityType::Host, "h1")}));
  ASSERT_TRUE(other.sync->pull());
  EXPECT_TRUE(other.db->get_all_hosts()->empty());
}

}  // namespace
}  // namespace kt

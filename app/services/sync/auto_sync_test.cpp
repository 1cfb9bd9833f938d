// Automatic sync, the launch re-push and the plaintext credential upgrade against the
// stand-in, with a manual clock for the 120 s ticker.
#include "app/services/sync/auto_sync.hpp"

#include "app/services/sync/sync_service.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::SyncRoutes;
using testing::SyncFixture;

using AutoSync = SyncFixture;

TEST_F(AutoSync, PendingHostsGoOutOneByOneAndOnlyAcceptedOnesSettle) {
  for (const char* id : {"h1", "h2", "h3"}) ASSERT_TRUE(dev.db->create_host(dev.host(id, id)));
  auto del = dev.host("h4", "h4");
  ASSERT_TRUE(dev.db->upsert_host_from_wire(host_to_wire(del)));
  ASSERT_TRUE(dev.db->delete_host("h4"));
  cloud.put_record(testing::kSyncUser, "hosts", wire::to_json(host_to_wire(del)));
  cloud.reject_host("h2");

  push_pending_hosts(*dev.sync, *dev.db, "", true);
  // One push per host, each behind its generation probe.
  const auto bodies = sync_bodies();
  ASSERT_EQ(bodies.size(), 8u);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_EQ(bodies[i]["actions"].size(), 1u);
    EXPECT_EQ(bodies[i]["actions"][0]["action"] == "pull", i % 2 == 0) << bodies[i].dump();
  }
  EXPECT_EQ(dev.db->get_host_sync_status("h1"), 0);
  EXPECT_EQ(dev.db->get_host_sync_status("h2"), 1);
  EXPECT_EQ(dev.db->get_host_sync_status("h3"), 0);
  EXPECT_EQ(dev.db->get_host_sync_status("h4"), std::nullopt);
  EXPECT_FALSE(cloud.record(testing::kSyncUser, "hosts", "h4"));
  EXPECT_TRUE(
      logs.contains("WARN [Sync] startup re-push failed host:h2 error:Rejected by server validation: HTTP 400"));
  EXPECT_TRUE(logs.contains("INFO [Sync] startup re-push ok host:h4 is_delete:true"));
}

TEST_F(AutoSync, TheTickerRunsACycleAtOnceAndThenEveryIntervalWhileSignedIn) {
  auto clk = std::make_shared<ManualClock>();
  cloud.set_settings(testing::kSyncUser, R"({"theme":"dark"})");
  ASSERT_TRUE(dev.db->create_host(dev.host("h1", "one")));
  AutoSyncService service(dev.sync, dev.auth, dev.db, std::chrono::seconds(120), *clk);
  service.start();
  ASSERT_TRUE(dev.sink->wait_for([](const auto& all) {
    for (const auto& r : all)
      if (r.event == "settings:changed") return true;
    return false;
  }));
  // First cycle: the re-push, then the pull, then the two events in this order.
  EXPECT_EQ(dev.db->get_host_sync_status("h1"), 0);
  std::vector<std::string> tail;
  for (const auto& r : dev.sink->all())
    if (r.event == "sync:pullCompleted" || r.event == "settings:changed") tail.push_back(r.event);
  EXPECT_EQ(tail, (std::vector<std::string>{"sync:pullCompleted", "settings:changed"}));
  EXPECT_EQ(dev.sink->events("settings:changed")[0]["cloud_settings_v1"], R"({"theme":"dark"})");
  for (int i = 0; i < 200 && clk->sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto after_first = sync_requests();

  // Signed out: a tick passes without a request.
  dev.auth->clear_session();
  clk->advance(std::chrono::seconds(120));
  // Parked again means the tick has run.
  for (int i = 0; i < 200 && clk->parked() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(clk->parked(), 1);
  EXPECT_EQ(sync_requests(), after_first);
  service.stop();
}

TEST_F(AutoSync, ACycleRefusedByThePullReportsItAndSkipsNothingBefore) {
  ASSERT_TRUE(dev.db->create_host(dev.host("h1", "one")));
  cloud.reject_host("h1");
  auto clk = std::make_shared<ManualClock>();
  AutoSyncService service(dev.sync, dev.auth, dev.db, std::chrono::seconds(120), *clk);
  auto r = service.sync_cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid request: 1 pending host(s), pull deferred");
  EXPECT_TRUE(logs.contains("WARN [AutoSync] Re-push failed host:h1 error:Rejected by server validation: HTTP 400"));
  EXPECT_TRUE(logs.contains("WARN [AutoSync] Pull failed: Invalid request: 1 pending host(s), pull deferred"));
}

// The launch re-push waits 5 s on the clock before it sends what waits; with the vault locked
// the keyless file only defers it, in one Info line.
TEST_F(AutoSync, TheLaunchRePushWaitsFiveSecondsAndDefersWhileTheVaultIsLocked) {
  ASSERT_TRUE(dev.db->create_host(dev.host("h1", "one")));
  auto wait_parked = [](ManualClock& c) {
    for (int i = 0; i < 400 && c.sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return c.sleepers() == 1;
  };
  ManualClock clk;
  spawn_startup_repush(dev.sync, dev.db, clk);
  ASSERT_TRUE(wait_parked(clk));
  clk.advance(std::chrono::milliseconds(4999));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clk.sleepers(), 1);
  EXPECT_EQ(sync_requests(), 0u);
  clk.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(logs.wait_for("INFO [Sync] startup re-push ok host:h1 is_delete:false"));
  EXPECT_EQ(dev.db->get_host_sync_status("h1"), 0);

  ASSERT_TRUE(dev.db->create_host(dev.host("h2", "two")));
  ASSERT_TRUE(dev.db->migrate_to_encrypted(dbtest::key_of(8)));
  ASSERT_TRUE(dev.db->relock());
  const auto before = sync_requests();
  ManualClock later;
  spawn_startup_repush(dev.sync, dev.db, later);
  ASSERT_TRUE(wait_parked(later));
  later.advance(std::chrono::seconds(5));
  ASSERT_TRUE(logs.wait_for("INFO [Sync] startup: pending-hosts probe deferred reason:vault_locked"));
  EXPECT_EQ(sync_requests(), before);
  EXPECT_EQ(logs.count("WARN [Sync] startup"), 0u);
}

// Exit that begins while the re-push still waits for its turn cancels it: nothing goes out,
// however long the process lingers.
TEST_F(AutoSync, AnExitDuringTheLaunchWaitCancelsTheRePush) {
  ASSERT_TRUE(dev.db->create_host(dev.host("h1", "one")));
  ManualClock clk;
  std::stop_source exiting;
  spawn_startup_repush(dev.sync, dev.db, clk, exiting.get_token());
  for (int i = 0; i < 400 && clk.sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(clk.sleepers(), 1);
  clk.advance(std::chrono::milliseconds(2700));
  exiting.request_stop();
  ASSERT_TRUE(logs.wait_for("INFO [Sync] startup re-push cancelled: the application is exiting"));
  clk.advance(std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sync_requests(), 0u);
  EXPECT_EQ(dev.db->get_host_sync_status("h1"), 1);
  EXPECT_EQ(logs.count("startup re-push ok"), 0u);
}

class Upgrade : public SyncFixture {
 protected:
  void both_plaintext(const std::string& id, const std::string& password) {
    auto h = dev.host(id, id);
    h.ssh_config.password = password;
    ASSERT_TRUE(dev.db->upsert_host_from_wire(host_to_wire(h)));
    cloud.put_record(testing::kSyncUser, "hosts", wire::to_json(host_to_wire(h)));
  }
};

TEST_F(Upgrade, PlaintextCopiesInTheCloudAreReplacedBySealedOnes) {
  EXPECT_EQ(dev.sync->upgrade_plaintext_credentials()->hosts, 0u);  // locked: nothing, no request
  EXPECT_EQ(sync_requests(), 0u);
  dev.unlock(shared_key());
  both_plaintext("h1", "pw-one");
  auto sealed_here = dev.host("h2", "h2");
  sealed_here.ssh_config.password = "pw-two";
  cloud.put_record(testing::kSyncUser, "hosts", wire::to_json(host_to_wire(sealed_here)));
  sealed_here.ssh_config.password = *dev.vault->seal("pw-two", Coord::make("hosts", "h2", {"ssh_config", "password"}));
  ASSERT_TRUE(dev.db->upsert_host_from_wire(host_to_wire(sealed_here)));

  auto r = dev.sync->upgrade_plaintext_credentials("token");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hosts, 1u);
  auto cloud_h1 = cloud.record(testing::kSyncUser, "hosts", "h1");
  EXPECT_TRUE((*cloud_h1)["ssh_config"]["password"].get<std::string>().starts_with("vault:v2:"));
  EXPECT_EQ((*cloud.record(testing::kSyncUser, "hosts", "h2"))["ssh_config"]["password"], "pw-two");  // not ours to fix
  EXPECT_EQ(dev.db->get_host_sync_status("h1"), 0);
  EXPECT_EQ(dev.db->get_setting(SyncService::kUpgradePendingKey).value(), std::nullopt);
}

TEST_F(Upgrade, TheRunAfterAnUnlockPushesUnderTheSignedInSession) {
  // The unlock's run has no token of its own: the signed-in session's is the one its rows go under.
  dev.unlock(shared_key());
  both_plaintext("h1", "pw-one");
  auto r = dev.sync->upgrade_plaintext_credentials();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hosts, 1u);
  EXPECT_TRUE(
      (*cloud.record(testing::kSyncUser, "hosts", "h1"))["ssh_config"]["password"].get<std::string>().starts_with(
          "vault:v2:"));
  EXPECT_EQ(dev.db->get_setting(SyncService::kUpgradePendingKey).value(), std::nullopt);
}

TEST_F(Upgrade, AFailedUpgradePushIsRetriedUntilTheCloudHoldsNoPlaintext) {
  dev.unlock(shared_key());
  both_plaintext("h1", "pw-one");
  // The scan succeeds, the push of the sealed copy does not.
  backend.script("POST", SyncRoutes::kPath,
                 {standin::Reply::json(200, {{"status", 0},
                                             {"data",
                                              {{{"action", "pull"},
                                                {"hosts", {wire::to_json(host_to_wire([&] {
                                                   auto h = dev.host("h1", "h1");
                                                   h.ssh_config.password = "pw-one";
                                                   return h;
                                                 }()))}},
                                                {"identities", json::array()},
                                                {"groups", json::array()},
                                                {"snippets", json::array()}}}}}),
                  standin::Reply::json(503, json::object())});
  auto r = dev.sync->upgrade_plaintext_credentials("token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Server error: HTTP 503 shape:json_object");
  // Sealed here now, so a fresh scan would find nothing local to upgrade: the record is kept.
  EXPECT_TRUE(dev.db->get_all_hosts()->at(0).ssh_config.password->starts_with("vault:v2:"));
  EXPECT_TRUE(dev.db->get_setting(SyncService::kUpgradePendingKey).value());
  EXPECT_EQ((*cloud.record(testing::kSyncUser, "hosts", "h1"))["ssh_config"]["password"], "pw-one");

  ASSERT_TRUE(dev.sync->retry_pending_upgrades(dev.sync->session_token()));  // as the cycle passes it
  EXPECT_TRUE(
      (*cloud.record(testing::kSyncUser, "hosts", "h1"))["ssh_config"]["password"].get<std::string>().starts_with(
          "vault:v2:"));
  EXPECT_EQ(dev.db->get_setting(SyncService::kUpgradePendingKey).value(), std::nullopt);
}

// The sealed rows and the record of what the upgrade still has to push are written together: a
// record that cannot be written leaves the plaintext rows as they were, so the next run finds
// them and replaces the cloud's copies. An identity sealed here with no record would never be
// sent again (it has no sync state of its own) and its plaintext copy would stay in the cloud.
TEST_F(Upgrade, AnUpgradeWhoseRecordCannotBeWrittenLeavesTheRowsForTheNextRun) {
  dev.unlock(shared_key());
  both_plaintext("h1", "pw-one");
  Identity i;
  i.id = "i1";
  i.label = "Deploy";
  i.username = "deploy";
  i.password = "pw-id";
  ASSERT_TRUE(dev.db->create_identity(i));
  cloud.put_record(testing::kSyncUser, "identities", wire::to_json(identity_to_wire(i)));
  ASSERT_TRUE(dbtest::exec(*dev.db,
                           "CREATE TRIGGER no_record BEFORE INSERT ON settings WHEN NEW.key = "
                           "'sync_credential_upgrade_pending_v1' BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  auto r = dev.sync->upgrade_plaintext_credentials("token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Database error: disk full");
  EXPECT_EQ(dev.db->get_all_identities()->at(0).password, "pw-id");
  EXPECT_EQ(dev.db->get_all_hosts()->at(0).ssh_config.password, "pw-one");

  ASSERT_TRUE(dbtest::exec(*dev.db, "DROP TRIGGER no_record"));
  r = dev.sync->upgrade_plaintext_credentials("token");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->identities, 1u);
  EXPECT_TRUE(
      (*cloud.record(testing::kSyncUser, "identities", "i1"))["password"].get<std::string>().starts_with("vault:v2:"));
  EXPECT_TRUE(
      (*cloud.record(testing::kSyncUser, "hosts", "h1"))["ssh_config"]["password"].get<std::string>().starts_with(
          "vault:v2:"));
}

}  // namespace
}  // namespace kt

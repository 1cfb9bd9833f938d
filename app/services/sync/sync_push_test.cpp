// The push pipeline against the stand-in: batches and partial failure, sealing (no plaintext
// secret in any request body), the credential toggle and its dropped ids, the vault-id
// pre-check, validation-rejection counts and the push events.
#include "app/services/sync/sync_service.hpp"

#include <atomic>
#include <map>

#include "app/services/sync/auto_sync.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::SyncRoutes;
using testing::SyncFixture;

using Push = SyncFixture;

wire::WireHost wire_host(const std::string& id, std::optional<std::string> password = std::nullopt) {
  wire::WireHost h;
  h.id = id;
  h.label = "Host " + id;
  h.address = id + ".example.org";
  h.port = 22;
  h.ssh_config.username = "ada";
  h.ssh_config.password = std::move(password);
  h.updated_at = 10;
  return h;
}

json done_payload(const testing::RecordingSink& sink) {
  auto d = sink.events("sync:pushDone");
  return d.empty() ? json() : d.back();
}

std::vector<std::string> event_names(const testing::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.all()) out.push_back(e.event);
  return out;
}

TEST_F(Push, BatchesOfAHundredInOrderAndAFailedBatchStopsThePush) {
  std::vector<wire::SyncAction> actions;
  for (int i = 0; i < 101; ++i) actions.push_back(wire::SyncAction::upsert(wire_host(fmt::format("h{:03}", i))));
  auto r = dev.sync->push(actions);
  ASSERT_TRUE(r) << r.error().message();
  // The generation probe goes first, then the batches.
  auto bodies = sync_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], json::parse(R"({"actions":[{"action":"pull"}]})"));
  EXPECT_EQ(bodies[1]["actions"].size(), 100u);
  EXPECT_EQ(bodies[2]["actions"].size(), 1u);
  EXPECT_EQ(bodies[2]["actions"][0]["data"]["id"], "h100");
  EXPECT_TRUE(logs.contains("INFO [Sync] push chunked batches:2"));
  EXPECT_TRUE(logs.contains("INFO [Sync] push batch 2/2 ok actions:1"));
  auto st = dev.sync->get_state();
  EXPECT_TRUE(st.last_push_at);
  EXPECT_EQ(st.cloud_mtime_host, cloud.mtime(testing::kSyncUser, "hosts"));

  // The second batch fails (the service stops taking writes): the first stays applied in the
  // cloud, the push fails.
  backend.clear_log();
  actions.clear();
  for (int i = 0; i < 150; ++i) actions.push_back(wire::SyncAction::upsert(wire_host(fmt::format("x{:03}", i))));
  actions.push_back(wire::SyncAction::set_settings("{}"));
  ASSERT_TRUE(dev.db->set_setting("coverage_settings_pending", "true"));
  std::atomic<int> seen{0};
  standin::ScopedGate gate(backend, [&](const standin::Request& req) {
    if (req.path == SyncRoutes::kPath && ++seen == 3) cloud.set_refuse_writes(true);
  });
  r = dev.sync->push(actions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Server error: HTTP 503 shape:json_object");
  EXPECT_EQ(sync_requests(), 3u);  // the probe and two batches
  EXPECT_TRUE(cloud.record(testing::kSyncUser, "hosts", "x099"));
  EXPECT_FALSE(cloud.record(testing::kSyncUser, "hosts", "x100"));
  EXPECT_EQ(dev.sync->get_state().error, "Server error: HTTP 503 shape:json_object");
  EXPECT_EQ(dev.db->get_setting("coverage_settings_pending").value(), "true");  // settings never went out
}

// A batch the server's validation refuses names no record: its records go again one at a time.
// Every record but the refused ones reaches the cloud, the batches after it still go, and a
// refusal is counted only against a record still unsent here: a pending host, not a host the
// cloud already holds. The push fails with the refusal; a drain's push lists the refused ones.
TEST_F(Push, ARefusedBatchIsSentAgainOneRecordAtATimeAndOnlyTheRefusedUnsentOneIsCounted) {
  ASSERT_TRUE(dev.db->create_host(dev.host("x010", "In the cloud")));
  ASSERT_TRUE(dev.db->coverage_ack_host(dev.db->get_all_hosts()->at(0)));
  ASSERT_TRUE(dev.db->create_host(dev.host("x050", "Pending")));
  ASSERT_TRUE(dev.db->create_host(dev.host("x051", "Pending, taken")));
  cloud.reject_host("x010");
  cloud.reject_host("x050");
  std::vector<wire::SyncAction> actions;
  for (int i = 0; i < 105; ++i) actions.push_back(wire::SyncAction::upsert(wire_host(fmt::format("x{:03}", i))));
  actions.push_back(wire::SyncAction::set_settings("{}"));
  ASSERT_TRUE(dev.db->set_setting("coverage_settings_pending", "true"));

  auto r = dev.sync->push(actions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Rejected by server validation: HTTP 400");
  // The probe, the refused batch, its hundred records alone, the second batch.
  EXPECT_EQ(sync_requests(), 103u);
  EXPECT_TRUE(logs.contains("INFO [Sync] push batch refused, sending its actions one at a time actions:100"));
  for (int i = 0; i < 105; ++i) {
    const auto id = fmt::format("x{:03}", i);
    EXPECT_EQ(cloud.record(testing::kSyncUser, "hosts", id).has_value(), id != "x010" && id != "x050") << id;
  }
  EXPECT_EQ(dev.db->get_setting("coverage_settings_pending").value(), std::nullopt);  // the settings went out
  auto counted = [&] {
    std::map<std::string, std::uint32_t> out;
    const auto all_refusals = *dev.db->coverage_refusals();
    for (const auto& [record, refusal] : all_refusals) out[record] = refusal.count;
    return out;
  };
  EXPECT_EQ(counted(), (std::map<std::string, std::uint32_t>{{"host:x050", 1}}));
  EXPECT_EQ(dev.sync->get_state().error, "Rejected by server validation: HTTP 400");

  // A drain's push names what was refused and succeeds for the rest.
  auto each =
      dev.sync->push_each({wire::SyncAction::upsert(wire_host("x050")), wire::SyncAction::upsert(wire_host("x051")),
                           wire::SyncAction::upsert(wire_host("x010"))});
  ASSERT_TRUE(each) << each.error().message();
  EXPECT_EQ(each->refused, (std::map<std::string, std::string, std::less<>>{
                               {"host:x010", "Rejected by server validation: HTTP 400"},
                               {"host:x050", "Rejected by server validation: HTTP 400"}}));
  EXPECT_EQ(counted(), (std::map<std::string, std::uint32_t>{{"host:x050", 2}}));
  EXPECT_EQ(dev.sync->get_state().error, std::nullopt);

  // The standing warning counts only hosts still pending: a count of a host the cloud holds
  // (left by an earlier build) warns of nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dev.db->coverage_count_refusal("host:x010", "Rejected by server validation"));
  ASSERT_TRUE(dev.sync->push({wire::SyncAction::upsert(wire_host("x104"))}));
  EXPECT_EQ(dev.sync->get_state().error, std::nullopt);
  ASSERT_TRUE(dev.db->coverage_count_refusal("host:x050", "Rejected by server validation"));
  ASSERT_TRUE(dev.sync->push({wire::SyncAction::upsert(wire_host("x104"))}));
  EXPECT_EQ(dev.sync->get_state().error,
            "1 local host change(s) rejected by server validation — kept locally, not synced");
}

TEST_F(Push, APerActionFailureOrARefusedReplyIsNotASuccess) {
  backend.script(
      "POST", SyncRoutes::kPath,
      {probe_reply(),
       standin::Reply::json(
           200, {{"status", 0},
                 {"data",
                  {{{"action", "upsert"}, {"type", "host"}, {"id", "a"}, {"ok", true}, {"data", {{"mtime", 7}}}},
                   {{"action", "upsert"}, {"type", "host"}, {"id", "b"}, {"ok", false}}}}}),
       probe_reply(), standin::Reply::json(200, {{"status", 3}, {"message", "try later"}, {"data", json::array()}})});
  auto r = dev.sync->push({wire::SyncAction::upsert(wire_host("a")), wire::SyncAction::upsert(wire_host("b"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Server error: Failed to upsert b");
  EXPECT_EQ(dev.sync->get_state().cloud_mtime_host, 0u);  // the first result's time went with the failure
  r = dev.sync->push({wire::SyncAction::upsert(wire_host("a"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Server error: status 3: try later");
}

// A batch's reply is read quickly when it can be vouched for and whole otherwise: either way a
// result the full reading refuses fails the push, and one it takes counts.
TEST_F(Push, EveryWriteReplyReadsAsTheFullReadingHasIt) {
  struct Case {
    const char* body;
    const char* error;  // nothing: the push went through
  };
  const Case cases[] = {
      {R"({"status":0,"data":[{"action":"upsert","type":"host","id":"a","ok":true,"data":{"mtime":9}}]})", nullptr},
      // A key no result declares may repeat; a declared one may not.
      {R"({"status":0,"data":[{"action":"upsert","type":"host","id":"a","ok":true,"why":1,"why":2,"data":{"mtime":9}}]})",
       nullptr},
      {R"({"status":0,"data":[{"action":"upsert","type":"host","id":"a","ok":true,"ok":true,"data":{"mtime":9}}]})",
       "Invalid request: Invalid sync response at line:1 column:103"},
      {R"({"status":0,"data":[{"action":"upsert","type":"host","id":"a","ok":"yes"}]})",
       "Invalid request: Invalid sync response at line:1 column:75"},
      {R"({"status":0,"data":[{"action":"upsert","type":"host","id":"b","ok":true}]})",
       "Server error: No result for host a in the reply"},
  };
  for (const auto& c : cases) {
    backend.script("POST", SyncRoutes::kPath, {probe_reply(), standin::Reply::text(200, c.body, "application/json")});
    auto r = dev.sync->push({wire::SyncAction::upsert(wire_host("a"))});
    if (!c.error) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(dev.sync->get_state().cloud_mtime_host, 9u) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
}

// A batch that goes through clears the refusal counts of every record it held, and only theirs.
TEST_F(Push, ABatchThatGoesThroughClearsTheRefusalCountsOfItsRecords) {
  for (const char* record : {"host:a", "host:b", "group:g", "host:elsewhere"})
    ASSERT_TRUE(dev.db->coverage_count_refusal(record, "Rejected by server validation"));
  auto r = dev.sync->push({wire::SyncAction::upsert(wire_host("a")), wire::SyncAction::upsert(wire_host("b")),
                           wire::SyncAction::remove(wire::EntityType::Group, "g")});
  ASSERT_TRUE(r) << r.error().message();
  auto left = dev.db->coverage_refusals();
  ASSERT_TRUE(left);
  std::vector<std::string> records;
  for (const auto& [record, refusal] : *left) records.push_back(record);
  EXPECT_EQ(records, std::vector<std::string>{"host:elsewhere"});
}

TEST_F(Push, CredentialsLeaveSealedOrNotAtAll) {
  // Locked vault: plaintext cannot go out; only the generation probe was sent.
  wire::WireIdentity ident;
  ident.id = "i1";
  ident.label = "Ops";
  ident.username = "ops";
  ident.private_key = "-----BEGIN OPENSSH PRIVATE KEY----- secret-key-bytes";
  auto r = dev.sync->push({wire::SyncAction::upsert(wire_host("h1", "hunter2-plain"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Vault is locked - cannot sync sensitive data");
  EXPECT_EQ(sync_bodies(), std::vector<json>{json::parse(R"({"actions":[{"action":"pull"}]})")});
  // Already sealed values go out as they are, locked or not.
  ASSERT_TRUE(dev.sync->push({wire::SyncAction::upsert(wire_host("h0", "vault:v2:already"))}));

  dev.unlock(shared_key());
  ASSERT_TRUE(
      dev.sync->push({wire::SyncAction::upsert(wire_host("h1", "hunter2-plain")), wire::SyncAction::upsert(ident)}));
  for (const auto& req : backend.requests("POST", SyncRoutes::kPath)) {
    EXPECT_EQ(req.body.find("hunter2-plain"), std::string::npos);
    EXPECT_EQ(req.body.find("secret-key-bytes"), std::string::npos);
  }
  auto stored = cloud.record(testing::kSyncUser, "hosts", "h1");
  ASSERT_TRUE(stored);
  const auto sealed = (*stored)["ssh_config"]["password"].get<std::string>();
  EXPECT_TRUE(sealed.starts_with("vault:v2:"));
  EXPECT_EQ(*dev.vault->open(sealed, Coord::make("hosts", "h1", {"ssh_config", "password"})), "hunter2-plain");
  auto id_row = cloud.record(testing::kSyncUser, "identities", "i1");
  ASSERT_TRUE(id_row);
  EXPECT_EQ(
      *dev.vault->open((*id_row)["private_key"].get<std::string>(), Coord::make("identities", "i1", {"private_key"})),
      ident.private_key);
}

TEST_F(Push, WithTheToggleOffCredentialedRecordsStayHereAndAreNeverMarkedSynced) {
  ASSERT_TRUE(dev.db->set_setting("encrypt_secrets_before_sync", "false"));
  auto with_secret = dev.host("h-secret", "Secret");
  with_secret.ssh_config.password = "vault:v2:sealed-locally";
  with_secret.sync_status = 1;
  auto plain = dev.host("h-plain", "Plain");
  plain.sync_status = 1;
  ASSERT_TRUE(dev.db->create_host(with_secret));
  ASSERT_TRUE(dev.db->create_host(plain));

  auto r = dev.sync->push(
      {wire::SyncAction::upsert(host_to_wire(with_secret)), wire::SyncAction::upsert(host_to_wire(plain))});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dropped_hosts, std::vector<std::string>{"h-secret"});
  EXPECT_TRUE(logs.contains("WARN [Sync] push skipped credentialed entities — toggle off dropped:1"));
  EXPECT_FALSE(cloud.record(testing::kSyncUser, "hosts", "h-secret"));
  EXPECT_TRUE(cloud.record(testing::kSyncUser, "hosts", "h-plain"));

  // The re-push acknowledges only what the cloud took; the pull keeps the held host.
  push_pending_hosts(*dev.sync, *dev.db, "", false);
  EXPECT_EQ(dev.db->get_host_sync_status("h-secret"), 1);
  EXPECT_EQ(dev.db->get_host_sync_status("h-plain"), 0);
  auto pulled = dev.sync->pull();
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(dev.db->get_host_sync_status("h-secret"), 1);

  // The credential upgrade path seals and sends whatever the toggle says.
  dev.unlock(shared_key());
  auto forced = dev.sync->push_force_credentialed({wire::SyncAction::upsert(host_to_wire(with_secret))});
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->dropped_hosts.empty());
  EXPECT_TRUE(cloud.record(testing::kSyncUser, "hosts", "h-secret"));
}

TEST_F(Push, TheVaultIdPreCheckStopsAPushUnderAnotherVault) {
  dev.unlock(shared_key());
  wire::VaultMeta other;
  other.vault_id = "33333333-3333-4333-8333-333333333333";
  other.format = 2;
  ASSERT_TRUE(dev.db->set_setting(SyncService::kCloudSettingsKey, *wire::inject_vault_meta("{}", other)));
  auto r = dev.sync->push({wire::SyncAction::upsert(wire_host("h1"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Local vault does not match cloud vault — open Settings → Sync to resolve");
  EXPECT_EQ(sync_requests(), 1u);  // the generation probe, nothing of the push
  EXPECT_EQ(dev.sync->get_state().error, r.error().message());
  auto done = dev.sink->events("sync:pushDone");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], json({{"categories", {"host"}}, {"ok", false}, {"vault_mismatch", true}}));
  EXPECT_TRUE(dev.sink->events("sync:pushStart").empty());

  // The forced push leaves the check out and sends the local vault id.
  ASSERT_TRUE(dev.sync->force_push({wire::SyncAction::upsert(wire_host("h1"))}));
  ASSERT_EQ(sync_bodies().size(), 3u);  // two probes, then the forced push
  EXPECT_EQ(sync_bodies()[2]["vault_id"], shared_key().vault_id());
  EXPECT_EQ(event_names(*dev.sink),
            (std::vector<std::string>{"vault:rotationNotice", "sync:pushDone", "vault:rotationNotice", "sync:pushStart",
                                      "sync:pushDone"}));

  // The account's own vault passes.
  wire::VaultMeta mine = other;
  mine.vault_id = shared_key().vault_id();
  ASSERT_TRUE(dev.db->set_setting(SyncService::kCloudSettingsKey, *wire::inject_vault_meta("{}", mine)));
  EXPECT_TRUE(dev.sync->push({wire::SyncAction::upsert(wire_host("h2"))}));
}

TEST_F(Push, ThreeValidationRejectionsStopAHostFromHoldingBackPulls) {
  auto stuck = dev.host("h-stuck", "Stuck");
  stuck.sync_status = 1;
  ASSERT_TRUE(dev.db->create_host(stuck));
  cloud.reject_host("h-stuck");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(dev.sync->push({wire::SyncAction::upsert(host_to_wire(stuck))}));
    auto p = dev.sync->pull();
    ASSERT_FALSE(p.has_value() && i < 3);
    if (i < 3) {
      EXPECT_EQ(p.error().message(), "Invalid request: 1 pending host(s), pull deferred");
    } else {
      ASSERT_TRUE(p) << p.error().message();
    }
  }
  EXPECT_TRUE(
      logs.contains("WARN [Sync] host push validation-rejected 3 time(s) — no longer blocks pulls id:h-stuck "
                    "error:Rejected by server validation: HTTP 400"));
  // Kept although the cloud lacks it, and the state says why.
  EXPECT_EQ(dev.db->get_host_sync_status("h-stuck"), 1);
  EXPECT_EQ(dev.sync->get_state().error,
            "1 local host change(s) rejected by server validation — kept locally, not synced");
  // A successful force_pull forgets the counts: the host blocks pulls again.
  ASSERT_TRUE(dev.sync->force_pull());
  ASSERT_TRUE(dev.db->create_host(stuck));
  EXPECT_EQ(dev.sync->pull().error().message(), "Invalid request: 1 pending host(s), pull deferred");
}

TEST_F(Push, EmptyPushStillReportsAndPublishingTheVaultMetaKeepsTheCloudsSettings) {
  // Nothing to send but the generation probe, whose current reply is announced.
  ASSERT_TRUE(dev.sync->push({}));
  EXPECT_EQ(sync_bodies(), std::vector<json>{json::parse(R"({"actions":[{"action":"pull"}]})")});
  EXPECT_EQ(event_names(*dev.sink),
            (std::vector<std::string>{"vault:rotationNotice", "sync:pushStart", "sync:pushDone"}));

  // No local mirror: the cloud's document is fetched, not replaced by one built from nothing.
  cloud.set_settings(testing::kSyncUser, R"({"theme":"dark"})");
  wire::VaultMeta meta;
  meta.vault_id = "v-1";
  meta.format = 1;
  meta.verifier = "check";
  ASSERT_TRUE(dev.sync->publish_vault_meta(meta));
  auto doc = json::parse(*cloud.settings(testing::kSyncUser));
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["vault_meta"]["vault_id"], "v-1");
  EXPECT_EQ(dev.db->get_setting(SyncService::kCloudSettingsKey).value(), cloud.settings(testing::kSyncUser));
}

TEST_F(Push, AnUnreadableDatabaseStopsThePushAndThePublicationBeforeAnyWriteIsSent) {
  dev.unlock(shared_key());
  ASSERT_TRUE(dev.vault->lock());
  ASSERT_TRUE(dev.db->relock());
  auto r = dev.sync->push({wire::SyncAction::remove(wire::EntityType::Group, "g1")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Database error: ")) << r.error().message();
  // The writability check reads the database first and stops the push before any event.
  EXPECT_EQ(done_payload(*dev.sink), json());
  wire::VaultMeta meta;
  meta.vault_id = "v-1";
  auto p = dev.sync->publish_vault_meta(meta);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("Database error: ")) << p.error().message();
  // Only the push's generation probe went out.
  EXPECT_EQ(sync_bodies(), std::vector<json>{json::parse(R"({"actions":[{"action":"pull"}]})")});
}

}  // namespace
}  // namespace kt

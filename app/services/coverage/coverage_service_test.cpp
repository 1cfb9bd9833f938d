// Coverage against the stand-in: adoption of the account's policy (locked and unlocked), the
// floor that refuses a downgrade, status, the error mapping of the coverage endpoint, the
// migration (scalar confirmation, chunks of 100, busy, irreversible and aborted states),
// restore of last good values and conflict resolution.
#include "app/services/coverage/coverage_service.hpp"

#include <openssl/sha.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/services/coverage/command_coverage.hpp"
#include "app/services/coverage/coverage_hooks.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "testing/standin-backend/coverage_routes.hpp"
#include "testing/standin-backend/rotation_routes.hpp"
#include "testing/support/cloud_records.hpp"
#include "testing/support/queued_edits.hpp"
#include "testing/support/save_during_request.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::CoverageRoutes;
using standin::Reply;
using testing::kSyncUser;
namespace cc = command_coverage;

// Gives 64 lower-case hex digits, two per byte. The same helper fills secret_hash in the local
// record and in the backend's operation, and old_hash in inventory items, so two sides made from
// one text agree.
std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

// One signed-in device, its backend and the coverage routes, with a service built on the device's
// own sync, database, vault and sign-in objects. Tests act through svc or dev.sync and then check
// the returned text, the settings stored in the database and the records in the cloud. The vault
// starts locked, so a test that needs the key unlocks it first.
class Coverage : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    svc = std::make_shared<CoverageService>(dev.sync, dev.db, dev.vault, dev.auth);
  }
  std::string floor() const { return *dev.sync->coverage_floor_path(); }
  std::string marker() const { return unadopted_marker_path(floor()); }
  std::size_t posts(const std::string& action) const {
    return backend.count("POST", std::string(CoverageRoutes::kPrefix) + action);
  }
  // Raises the account's policy, then pulls so the device adopts it. What adoption leaves behind
  // depends on the state at this moment: a locked vault keeps the marker, and a host edit still
  // pending leads to recovery, so the order of unlocking, editing and calling this matters. A
  // failed assertion here ends only this helper, not the calling test.
  void activate() {
    cov.set_policy(kSyncUser, CoverageRoutes::active_policy());
    ASSERT_TRUE(dev.sync->send_request(wire::SyncRequest::pull()));
  }
  // An operation as it is stored under coverage_operation_v1. The secret and its hash belong
  // together, since tests give the same hash to the backend's operation. client names the run that
  // wrote the record, and begun is true, which is why a resume without a backend operation reports
  // expiry.
  json record(bool committing, const std::string& client) const {
    return {{"operation_id", "op-1"},
            {"secret", "s3cret"},
            {"secret_hash", sha256_hex("s3cret")},
            {"vault_id", shared_key().vault_id()},
            {"account", kSyncUser},
            {"client_id", client},
            {"committing", committing},
            {"confirm_scalar", false},
            {"begun", true}};
  }

  // The cloud's snippet s1 sealed under another device's key, and this device's last good copy.
  void cloud_snippet_this_device_cannot_open() {
    const VaultKey stranger = VaultKey::v2("other-vault", *SecretBytes::random(32));
    cloud.put_record(
        kSyncUser, "snippets",
        *cc::seal_document("snippets",
                           {{"id", "s1"}, {"label", "Deploy"}, {"command", "./deploy.sh"}, {"updated_at", 9000}},
                           stranger, true));
    // The setting name joins the prefix, the store and the id. Its command ends in --safe, unlike
    // the sealed one, so a test can tell which text came back.
    ASSERT_TRUE(dev.db->set_setting("coverage_last_good:snippets:s1",
                                    json{{"id", "s1"}, {"label", "Deploy"}, {"command", "./deploy.sh --safe"}}.dump()));
  }

  CoverageRoutes cov{backend, routes, cloud};
  std::shared_ptr<CoverageService> svc;
  const VaultKey key_ = shared_key();
};

// Adoption has two halves. A locked device can write the floor file, but it cannot sort out its
// local edits, so the marker file stays and writes are refused. The next pull with the vault open
// finishes the work: it removes the marker and parks the host that was waiting.
TEST_F(Coverage, LockedAdoptionLeavesTheMarkerUntilAnUnlockedReply) {
  cov.set_policy(kSyncUser, CoverageRoutes::active_policy());
  ASSERT_TRUE(dev.sync->send_request(wire::SyncRequest::pull()));
  EXPECT_EQ(slurp(marker()), "1");
  EXPECT_EQ(slurp(floor()), R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})");
  EXPECT_FALSE(logs.contains("INFO [Coverage] Coverage floor raised revision:1"));
  auto guard = dev.sync->ensure_generation_writable();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(),
            "Vault command coverage changed; preserve local edits and refresh before retrying");
  // Not ready while unadopted.
  EXPECT_EQ(*dev.sync->coverage_readiness(true), "");

  dev.unlock(shared_key());
  ASSERT_TRUE(dev.db->create_host(dev.host("h1", "Web")));
  ASSERT_TRUE(dev.sync->send_request(wire::SyncRequest::pull()));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(dev.db->get_setting("coverage_recovery_required").value(), "true");
  auto parked = json::parse(dev.db->get_setting("coverage_parked_host:h1").value().value());
  EXPECT_TRUE(parked["base"].is_null());
  EXPECT_EQ(parked["deleted"], false);
  EXPECT_EQ(parked["mine"]["label"], "Web");
  // The outstanding recovery keeps pushes refused until it is settled.
  auto after = dev.sync->ensure_generation_writable();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(),
            "Vault command coverage changed; preserve local edits and refresh before retrying");
  EXPECT_EQ(dev.sync->coverage_can_start_transition().error().message, "COVERAGE_RESUME_REQUIRED");
}

TEST_F(Coverage, UnlockedAdoptionRaisesTheFloorAndRefusesALaterDowngrade) {
  dev.unlock(shared_key());
  activate();
  EXPECT_TRUE(logs.contains("INFO [Coverage] Coverage floor raised revision:1"));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_FALSE(dev.db->get_setting("coverage_recovery_required").value());
  EXPECT_TRUE(dev.sync->coverage_policy()->active());

  cov.set_policy(kSyncUser, CoverageRoutes::disabled_policy());
  auto r = dev.sync->send_request(wire::SyncRequest::pull());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Database error: COVERAGE_DOWNGRADE_REJECTED");
  EXPECT_TRUE(dev.sync->coverage_policy()->active());
}

TEST_F(Coverage, WritesCarryTheRevisionAndLeaveTheReadinessHeaderEmpty) {
  dev.unlock(shared_key());
  activate();
  wire::WireSnippet s;
  s.id = "s1";
  s.label = "L";
  s.command = "vault:v2:x";
  // The snapshot holds a member that the snippet s does not set. The push must merge it back in,
  // which the 7 in the sent data proves.
  ASSERT_TRUE(dev.db->save_coverage_snapshot("snippets", "s1", json{{"id", "s1"}, {"theirs_only", 7}}));
  ASSERT_TRUE(dev.sync->send_request({{wire::SyncAction::upsert(s)}, std::nullopt}));
  auto last = backend.requests("POST", standin::SyncRoutes::kPath).back();
  auto body = last.json();
  EXPECT_EQ(body["coverage_revision"], 1);
  EXPECT_EQ(body["actions"][0]["data"]["theirs_only"], 7);
  EXPECT_NE(last.header("KS-Vault-Ready"), std::optional<std::string>("commands-e2ee-1"));

  ASSERT_TRUE(dev.db->set_setting("coverage_recovery_plan", "not json"));
  auto refused = dev.sync->send_request({{wire::SyncAction::upsert(s)}, std::nullopt});
  EXPECT_EQ(refused.error().message(), "Invalid request: COVERAGE_QUEUE_INVALID");
}

// Runs each reply through post. The cases fix how the text is chosen: a detail member that is
// present, even as null, hides message, and a detail that differs in case from the known text
// falls back to the HTTP number, as in COVERAGE_HTTP_409. Replies that are not JSON, or whose
// status is not the integer 0, give one common text.
TEST_F(Coverage, ErrorsOfTheCoverageEndpointMapToTheirTexts) {
  struct Case {
    Reply reply;
    std::string want;
  };
  const std::string path = std::string(CoverageRoutes::kPrefix) + "status";
  std::vector<Case> cases = {
      {Reply::json(409, {{"detail", "vault_coverage_busy"}}), "vault_coverage_busy"},
      {Reply::json(409, {{"detail", "VAULT_COVERAGE_BUSY"}}), "COVERAGE_HTTP_409"},
      {Reply::json(409, {{"detail", nullptr}, {"message", "vault_coverage_busy"}}), "COVERAGE_HTTP_409"},
      {Reply::json(409, {{"message", "vault_coverage_busy"}}), "vault_coverage_busy"},
      {Reply::text(502, "<html>bad gateway</html>", "text/html"), "COVERAGE_INVALID_RESPONSE"},
      {Reply::json(200, {{"status", 0.0}, {"data", json::object()}}), "COVERAGE_INVALID_RESPONSE"},
      {Reply::json(200, {{"status", 1}, {"data", json::object()}}), "COVERAGE_INVALID_RESPONSE"},
      // Past the bound of the account's replies: refused before its body is read.
      {Reply::cut(200, "{", (128u << 20) + 1), "COVERAGE_INVALID_RESPONSE"},
  };
  for (auto& c : cases) {
    backend.script("POST", path, {c.reply});
    auto r = svc->post("status", json::object());
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message, c.want);
  }
  backend.script("POST", path, {Reply::json(200, {{"status", 0}})});
  EXPECT_EQ(svc->post("status", json::object()).value(), json(nullptr));
  dev.auth->clear_session();
  EXPECT_EQ(svc->post("status", json::object()).error().message, "Authentication required");
}

// A reply of empty objects would build a tree thirty times its size: beside `status` and
// `data` it is passed over unbuilt, inside `data` it is refused past the budget.
TEST_F(Coverage, AReplyTakesAFewTimesItsSize) {
  // 700,000 empty objects and their commas make about 2.1 MB of text. Three times that plus 16 MiB
  // is about 23 MB, while a tree of thirty times the text would need some 63 MB, so the flood
  // cannot fit wherever it has to be built.
  std::string flood = "[";
  for (int i = 0; i < 700'000; ++i) flood += i ? ",{}" : "{}";
  flood += "]";
  const std::string path = std::string(CoverageRoutes::kPrefix) + "inventory";
  struct Case {
    std::string body;
    bool read;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"status":0,"junk":)" + flood + R"(,"data":{"inventory":[]}})", true},
           {R"({"status":0,"data":{"inventory":[],"junk":)" + flood + "}}", false},
           {R"({"status":0,"data":{"inventory":)" + flood + "}}", false},
       }) {
    backend.script("POST", path, {Reply::text(200, c.body, "application/json")});
    auto r = svc->post("inventory", json::object());
    if (c.read) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, json({{"inventory", json::array()}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "COVERAGE_INVALID_RESPONSE");
    }
  }
}

TEST_F(Coverage, StatusAddsWhatOnlyThisDeviceKnows) {
  auto locked = svc->status();
  ASSERT_TRUE(locked) << locked.error().message;
  EXPECT_EQ((*locked)["local_operation"], false);
  EXPECT_EQ((*locked)["pending_hosts"], json::array());
  EXPECT_FALSE(locked->contains("pending_snippets"));
  EXPECT_FALSE(locked->contains("local_committing"));
  EXPECT_EQ((*locked)["readiness"]["ready"], true);

  dev.unlock(shared_key());
  // The operation cannot be parsed, so it counts as present but not committing. TRUE is not the
  // exact text true, so recovery is not required. A queued snippet stored as null is a deletion,
  // and with no label to show, its id is used.
  ASSERT_TRUE(dev.db->set_setting("coverage_operation_v1", "not json"));
  ASSERT_TRUE(dev.db->set_setting("coverage_recovery_required", "TRUE"));
  ASSERT_TRUE(dev.db->set_setting("coverage_snippet_pending:s9", "null"));
  ASSERT_TRUE(dev.db->create_host(dev.host("h1", "Web")));
  ASSERT_TRUE(dev.db->delete_host("h1"));
  auto s = svc->status();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)["local_operation"], true);
  EXPECT_EQ((*s)["local_committing"], false);
  EXPECT_EQ((*s)["local_ready"], false);
  EXPECT_EQ((*s)["recovery_required"], false);
  EXPECT_EQ((*s)["pending_hosts"].dump(), R"([{"id":"h1","label":"Web","deleted":true}])");
  EXPECT_EQ((*s)["pending_snippets"].dump(),
            R"([{"id":"s9","label":"s9","deleted":true,"refused":false,"damaged":false}])");

  // The account is behind this device's floor.
  activate();
  // Adopting first raises the local revision to 1, so the disabled policy that follows is older
  // than the floor and the call fails instead of returning a status.
  cov.set_policy(kSyncUser, CoverageRoutes::disabled_policy());
  EXPECT_EQ(svc->status().error().message, "COVERAGE_DOWNGRADE_REJECTED");
}

// Runs a whole migration from plain records to sealed ones. The host needs its single startup
// command moved into its list, which takes consent, and 250 snippets force the staged fields into
// several requests. The closing checks read cloud records both raw and through project, to prove
// that the text is sealed and still opens with the account's key.
TEST_F(Coverage, MigrationConfirmsScalarsSealsInChunksAndCommits) {
  dev.unlock(shared_key());
  // The single startup command is not in the host's list yet.
  cloud.put_record(kSyncUser, "hosts", testing::plain_commands_host("uptime"));
  for (int i = 0; i < 250; ++i)
    cloud.put_record(
        kSyncUser, "snippets",
        {{"id", fmt::format("s{:03}", i)}, {"label", "S"}, {"command", fmt::format("echo {}", i)}, {"updated_at", 1}});
  ASSERT_TRUE(dev.sync->pull(""));

  // Without consent the call succeeds but answers with the hosts concerned. It leaves no operation
  // record and sends no begin, so asking has no effect to undo.
  auto ask = svc->migrate("begin", false);
  ASSERT_TRUE(ask) << ask.error().message;
  EXPECT_EQ(json(*ask), json::parse(R"({"hosts":[{"id":"h1","label":"Web"}],"state":"scalar_confirmation"})"));
  EXPECT_FALSE(dev.db->get_setting("coverage_operation_v1").value());
  EXPECT_EQ(posts("begin"), 0u);

  auto done = svc->migrate("begin", true);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(json((*done)["vault_coverage"]), CoverageRoutes::active_policy());
  EXPECT_FALSE(dev.db->get_setting("coverage_operation_v1").value());
  EXPECT_EQ(dev.sink->events("sync:pullCompleted").size(), 1u);
  EXPECT_TRUE(dev.sync->coverage_policy()->active());

  // 250 snippet bodies, two list entries and one scalar clear: 100, 100, 53.
  auto fields = backend.requests("POST", std::string(CoverageRoutes::kPrefix) + "fields");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].json()["items"].size(), 100u);
  EXPECT_EQ(fields[2].json()["items"].size(), 53u);
  EXPECT_TRUE(fields[0].json()["secret"].is_string());
  EXPECT_EQ(fields[0].json()["operation_id"], fields[2].json()["operation_id"]);
  auto host = *cloud.record(kSyncUser, "hosts", "h1");
  // The list already held df, so uptime was added at index 1 and the single command cleared.
  // Clearing it without the list entry would have lost the command.
  EXPECT_TRUE(host["startup_command"].is_null());
  const auto sealed = host["extra"]["startup_commands"][1]["command"].get<std::string>();
  EXPECT_TRUE(sealed.starts_with("vault:v2:"));
  auto shown = *cc::project("hosts", host, &key_);
  EXPECT_EQ(shown["extra"]["startup_commands"][0]["command"], "df");
  EXPECT_EQ(shown["extra"]["startup_commands"][1]["command"], "uptime");
  auto s7 = *cloud.record(kSyncUser, "snippets", "s007");
  EXPECT_EQ((*cc::project("snippets", s7, &key_))["command"], "echo 7");
}

TEST_F(Coverage, MigrationRefusalsAndItsStates) {
  dev.unlock(shared_key());
  {
    // The guard is held to the end of this block. Busy is reported even for an unknown action, so
    // the lock is tried before the action is checked; after the brace the same call names the
    // action instead.
    auto held = dev.sync->coverage_transition_guard();
    ASSERT_TRUE(held);
    EXPECT_EQ(svc->migrate("begin", false).error().message, "COVERAGE_BUSY");
    EXPECT_EQ(svc->migrate("whatever", false).error().message, "COVERAGE_BUSY");
  }
  EXPECT_EQ(svc->migrate("whatever", false).error().message, "COVERAGE_INVALID_ACTION");
  EXPECT_EQ(svc->migrate("resume", false).error().message, "COVERAGE_NO_OPERATION");

  cov.set_devices_ready(false);
  ASSERT_TRUE(dev.sync->pull(""));
  EXPECT_EQ(svc->migrate("begin", false).error().message, "COVERAGE_DEVICES_NOT_READY");

  // Committing on the backend: abort is refused and the record stays.
  ASSERT_TRUE(dev.db->set_setting("coverage_operation_v1", record(false, dev.sync->client_id()).dump()));
  cov.set_operation(kSyncUser,
                    json{{"operation_id", "op-1"}, {"state", "committing"}, {"secret_hash", sha256_hex("s3cret")}});
  EXPECT_EQ(svc->migrate("begin", false).error().message, "COVERAGE_RESUME_REQUIRED");
  EXPECT_EQ(svc->migrate("abort", false).error().message, "COVERAGE_COMMIT_IRREVERSIBLE");
  EXPECT_EQ(json::parse(dev.db->get_setting("coverage_operation_v1")->value())["committing"], true);
  EXPECT_EQ(dev.sync->coverage_can_leave_account().error().message, "COVERAGE_RESUME_REQUIRED");

  // The backend lost the operation while coverage stayed off: no longer committing, and a
  // begun record has expired; abort then clears it.
  cov.set_operation(kSyncUser, std::nullopt);
  // The failed resume still updates the record: committing goes back to false, and the abort below
  // then succeeds where the earlier one was refused.
  EXPECT_EQ(svc->migrate("resume", false).error().message, "vault_coverage_expired");
  EXPECT_EQ(json::parse(dev.db->get_setting("coverage_operation_v1")->value())["committing"], false);
  EXPECT_EQ(svc->migrate("abort", false)->dump(), R"({"state":"aborted"})");
  EXPECT_FALSE(dev.db->get_setting("coverage_operation_v1").value());
  EXPECT_TRUE(dev.sync->coverage_can_leave_account());
}

// A record whose client_id is from another run may be picked up, here by an abort, with the
// operation id and secret hash that the backend also holds. A record of another account is
// refused, and text that cannot be parsed gives its own error, so neither is silently dropped.
TEST_F(Coverage, ARecordOfAnEarlierRunCanBeTakenOverButNotAnotherAccounts) {
  dev.unlock(shared_key());
  ASSERT_TRUE(dev.db->set_setting("coverage_operation_v1", record(false, "earlier-run").dump()));
  cov.set_operation(kSyncUser,
                    json{{"operation_id", "op-1"}, {"state", "staging"}, {"secret_hash", sha256_hex("s3cret")}});
  EXPECT_EQ(svc->migrate("abort", false)->dump(), R"({"state":"aborted"})");
  EXPECT_FALSE(cov.operation(kSyncUser));

  auto foreign = record(false, dev.sync->client_id());
  foreign["account"] = "u-200";
  ASSERT_TRUE(dev.db->set_setting("coverage_operation_v1", foreign.dump()));
  EXPECT_EQ(svc->migrate("abort", false).error().message, "COVERAGE_OPERATION_OWNER_CHANGED");
  ASSERT_TRUE(dev.db->set_setting("coverage_operation_v1", "{oops"));
  EXPECT_EQ(svc->migrate("abort", false).error().message, "COVERAGE_INVALID_MARKER");
}

TEST_F(Coverage, InventoryChecksHashesAndScalarClears) {
  const auto& key = shared_key();
  // Builds an item whose old_hash fits its value, so the hash check passes and each refusal below
  // comes from the one thing its case changes. clear_scalar is added only on request.
  auto item = [](json path, std::string store, std::string value, bool clear = false) {
    json it = {{"store", store},
               {"entity_id", "h1"},
               {"path", path},
               {"current_value", value},
               {"old_hash", sha256_hex(value)}};
    if (clear) it["clear_scalar"] = true;
    return it;
  };
  const json list_entry = item({"extra", "startup_commands", 0, "command"}, "hosts", "uptime");
  // A clear of uptime is allowed because the list entry of the same host has the same text. In the
  // next case the scalar says df while the list still says uptime, and clearing it would lose df.
  EXPECT_TRUE(
      verify_scalar_inventory(json::array({item({"startup_command"}, "hosts", "uptime", true), list_entry}), key));
  EXPECT_EQ(verify_scalar_inventory(json::array({item({"startup_command"}, "hosts", "df", true), list_entry}), key)
                .error()
                .message,
            "COVERAGE_SCALAR_CONFLICT");
  EXPECT_EQ(verify_scalar_inventory(json::array({item({"command"}, "snippets", "ls", true)}), key).error().message,
            "COVERAGE_SCALAR_CONFLICT");
  EXPECT_EQ(
      verify_scalar_inventory(json::array({item({"extra", "startup_commands", "0", "command"}, "hosts", "ls")}), key)
          .error()
          .message,
      "COVERAGE_INVALID_RESPONSE");
  EXPECT_EQ(verify_scalar_inventory(json::array({item({"command"}, "snippets", "vault:v2:AAAA")}), key).error().message,
            "COMMAND_BODY_UNAVAILABLE");
  EXPECT_TRUE(verify_scalar_inventory(json::array(), key));
}

// Restores a command whose cloud copy was sealed under a foreign key. Success must seal the last
// good text under this device's key, date it after the cloud's copy and use up the saved setting,
// so a second restore finds nothing to put back.
TEST_F(Coverage, RestorePutsTheLastGoodCommandBackIntoTheCloudCopy) {
  dev.unlock(shared_key());
  activate();
  const VaultKey stranger = VaultKey::v2("other-vault", *SecretBytes::random(32));
  const json unreadable = *cc::seal_document(
      "snippets", {{"id", "s1"}, {"label", "Deploy"}, {"command", "./deploy.sh"}, {"updated_at", 9000}}, stranger,
      true);
  cloud.put_record(kSyncUser, "snippets", unreadable);
  ASSERT_TRUE(dev.db->set_setting("coverage_last_good:snippets:s1",
                                  json{{"id", "s1"}, {"label", "Deploy"}, {"command", "./deploy.sh --safe"}}.dump()));
  EXPECT_EQ(svc->restore_last_good("Snippets", "s1").error().message, "COVERAGE_INVALID_SHAPE");
  // The clock is set behind the cloud record on purpose: the larger of 4000 and 9000 + 1 is 9001,
  // so the restored copy is newer than the one it replaces.
  svc->set_clock([] { return std::int64_t{4000}; });
  auto r = svc->restore_last_good("snippets", "s1");
  ASSERT_TRUE(r) << r.error().message;
  auto back = *cloud.record(kSyncUser, "snippets", "s1");
  EXPECT_EQ(back["updated_at"], 9001);
  EXPECT_TRUE(back["command"].get<std::string>().starts_with("vault:v2:"));
  EXPECT_EQ((*cc::project("snippets", back, &key_))["command"], "./deploy.sh --safe");
  EXPECT_FALSE(dev.db->get_setting("coverage_last_good:snippets:s1").value());
  EXPECT_EQ(dev.sink->events("sync:pullCompleted").size(), 1u);
  EXPECT_EQ(svc->restore_last_good("snippets", "s1").error().message, "COMMAND_BODY_UNAVAILABLE");
}

TEST_F(Coverage, RestoreStopsWhenItsPullShowsANewGeneration) {
  dev.unlock(shared_key());
  activate();
  cloud_snippet_this_device_cannot_open();
  // Another device changes the password between the restore's generation probe and its pull.
  const wire::VaultMeta moved = vault_crypto_v2::mint_generation("the password of another device")->meta;
  const auto before = sync_requests();
  std::atomic<std::size_t> seen{0};
  // The gate sees each request as it arrives. The first to the sync path is the probe, which still
  // shows the old generation; the settings change as the second arrives, so the pull is the first
  // to show the new one. A restore that relied on the probe alone would go on to push under an
  // outdated key.
  standin::ScopedGate gate(backend, [&](const standin::Request& r) {
    if (r.path == standin::SyncRoutes::kPath && ++seen == 2)
      cloud.set_settings(kSyncUser, *wire::inject_vault_meta("{}", moved));
  });
  EXPECT_EQ(svc->restore_last_good("snippets", "s1").error().message,
            "Vault password changed elsewhere — enter the new password");
  EXPECT_EQ(sync_requests(), before + 2);  // the probe and the pull: nothing pushed
  EXPECT_TRUE(dev.sync->generation_state().requires_password);
  EXPECT_EQ(dev.sink->events("vault:generationChanged").size(), 1u);
}

// Matches on the path and, when given, on text in the body. An empty part is found at position 0
// of any string, so leaving it out matches every request to the path.
std::function<bool(const standin::Request&)> request_to(std::string path, std::string part = {}) {
  return [path, part](const standin::Request& r) { return r.path == path && r.body.find(part) != std::string::npos; };
}

// No save waits for the network. The migration's run step holds the sync lock across its
// requests, not the edit lock: a host saved while its inventory request is out goes through at
// once, and the readiness check after the staging then stops the switch before its commit.
TEST_F(Coverage, AHostSavedDuringTheMigrationGoesThroughAndStopsItsCommit) {
  dev.unlock(shared_key());
  cloud.put_record(kSyncUser, "snippets", {{"id", "s0"}, {"label", "S"}, {"command", "echo 0"}, {"updated_at", 1}});
  ASSERT_TRUE(dev.sync->pull(""));
  testing::SaveDuringRequest save(backend, dev.db, dev.vault, dev.sync);
  // Armed before migrate starts, since the arrival of the inventory request sets off the save.
  // fired() is checked afterwards because without a match the other checks would prove nothing.
  save.arm(request_to(std::string(CoverageRoutes::kPrefix) + "inventory"), dev.host("h-new", "Saved meanwhile"));
  auto migrated = svc->migrate("begin", true);
  EXPECT_TRUE(save.fired());
  EXPECT_TRUE(save.in_time());
  EXPECT_TRUE(save.result());
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message, "COVERAGE_FLUSH_REQUIRED");
  EXPECT_EQ(posts("commit"), 0u);
  EXPECT_FALSE(dev.sync->coverage_policy()->active());
}

// The restore and the publication of the vault metadata: a host saved while the restore's push
// or the settings push is held goes through at once, and both still finish.
TEST_F(Coverage, AHostSaveDoesNotWaitForTheRestoreOrThePublication) {
  dev.unlock(shared_key());
  activate();
  cloud_snippet_this_device_cannot_open();
  testing::SaveDuringRequest save(backend, dev.db, dev.vault, dev.sync);
  // The sync path serves the probe, the pull and the push alike; the quoted word in the body picks
  // out the push.
  save.arm(request_to(standin::SyncRoutes::kPath, "\"upsert\""), dev.host("h-restore", "During the restore"));
  auto restored = svc->restore_last_good("snippets", "s1");
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(save.fired());
  EXPECT_TRUE(save.in_time());
  EXPECT_TRUE(save.result());
  EXPECT_EQ((*cc::project("snippets", *cloud.record(kSyncUser, "snippets", "s1"), &key_))["command"],
            "./deploy.sh --safe");
  // The save's own push follows the restore.
  save.settle();
  EXPECT_EQ(cloud.record(kSyncUser, "hosts", "h-restore").value()["label"], "During the restore");

  wire::VaultMeta meta;
  meta.vault_id = key_.vault_id();
  meta.format = 2;
  meta.verifier = "check";
  save.arm(request_to(standin::SyncRoutes::kPath, "\"set_settings\""), dev.host("h-publish", "During the publication"));
  auto published = dev.sync->publish_vault_meta(meta);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_TRUE(save.fired());
  EXPECT_TRUE(save.in_time());
  EXPECT_TRUE(save.result());
  save.settle();
  EXPECT_EQ(cloud.record(kSyncUser, "hosts", "h-publish").value()["label"], "During the publication");
  EXPECT_TRUE(dev.db->get_pending_hosts()->empty());
}

// A host edited here before the policy rose, so recovery is required.
class Recovery : public Coverage {
 protected:
  // The order makes the conflict: the host is pulled, then renamed locally, and only then does the
  // policy rise, so the edit is unsent when it is adopted. Device and cloud now disagree on the
  // label, Mine against Cloud. The clock at 4000 is behind the cloud's 5000, which lets a test see
  // that a merge is dated from the record and not from the clock alone.
  void SetUp() override {
    Coverage::SetUp();
    dev.unlock(shared_key());
    cloud.put_record(kSyncUser, "hosts",
                     {{"id", "h1"},
                      {"label", "Cloud"},
                      {"address", "h1.example.org"},
                      {"port", 22},
                      {"updated_at", 5000},
                      {"extra", json::object()}});
    ASSERT_TRUE(dev.sync->pull(""));
    auto h = dev.db->get_all_hosts()->front();
    h.label = "Mine";
    ASSERT_TRUE(dev.db->update_host(h));
    activate();
    ASSERT_EQ(dev.db->get_setting("coverage_recovery_required").value(), "true");
    svc->set_clock([] { return std::int64_t{4000}; });
  }
};

// Keeping this device's version dates it 5001, the larger of 4000 and 5000 + 1. It clears the flag
// and the parked host, and stores the cloud's version in a receipt, so the replaced label can
// still be looked up. A migration is refused until this choice has been made.
TEST_F(Recovery, KeepMineDatesTheMergeAfterTheCloud) {
  EXPECT_EQ(svc->migrate("begin", false).error().message, "COVERAGE_RECOVERY_REQUIRED");
  ASSERT_TRUE(svc->resolve_choice(true, false));
  auto h = *cloud.record(kSyncUser, "hosts", "h1");
  EXPECT_EQ(h["label"], "Mine");
  EXPECT_EQ(h["updated_at"], 5001);
  EXPECT_FALSE(dev.db->get_setting("coverage_recovery_required").value());
  EXPECT_FALSE(dev.db->get_setting("coverage_parked_host:h1").value());
  auto receipt = json::parse(dev.db->get_setting("coverage_recovery_receipt")->value());
  ASSERT_EQ(receipt.size(), 1u);
  EXPECT_EQ(receipt[0]["theirs"]["label"], "Cloud");
  EXPECT_TRUE(dev.db->get_pending_hosts()->empty());
  EXPECT_EQ(dev.sink->events("sync:pullCompleted").size(), 1u);
  EXPECT_EQ(svc->resolve_choice(true, false).error().message, "COVERAGE_NO_RECOVERY");
}

TEST_F(Recovery, UseCloudPushesNothingAndDropsWhatTheCloudLacks) {
  // This host exists on the device alone. Choosing the cloud's side must remove it, while h1
  // returns to the cloud's label and stops being pending.
  ASSERT_TRUE(dev.db->create_host(dev.host("local-only", "Local")));
  const auto before = sync_requests();
  ASSERT_TRUE(svc->resolve_choice(false, false));
  EXPECT_EQ(sync_requests(), before + 2);  // the pull of the plan and the refresh
  auto hosts = *dev.db->get_all_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].label, "Cloud");
  EXPECT_EQ(hosts[0].sync_status, 0);
}

TEST_F(Recovery, APasswordChangeUnderWayElsewhereHoldsTheResolutionBack) {
  // Puts the account in the middle of a password change made by another device. The resolution
  // must stop after its pull, with the flag still set, no plan stored and the cloud's record
  // untouched; a new choice works once the change has ended.
  standin::RotationRoutes rotation{backend, routes, cloud};
  rotation.set_rotating(kSyncUser, true, "Laptop");
  EXPECT_EQ(svc->resolve_choice(true, false).error().message, "COVERAGE_BUSY");
  // The plan's pull was inspected; nothing was decided or sent.
  const auto view = dev.sync->generation_state();
  EXPECT_TRUE(view.rotating);
  EXPECT_EQ(view.label, "Laptop");
  EXPECT_EQ(dev.db->get_setting("coverage_recovery_required").value(), "true");
  EXPECT_FALSE(dev.db->get_setting("coverage_recovery_plan").value());
  EXPECT_EQ(cloud.record(kSyncUser, "hosts", "h1").value()["label"], "Cloud");

  rotation.set_rotating(kSyncUser, false);
  ASSERT_TRUE(svc->resolve_choice(true, false));
  EXPECT_EQ(cloud.record(kSyncUser, "hosts", "h1").value()["label"], "Mine");
}

// The conflict resolution holds the sync lock across its pull and its pushes; a host saved
// while its push is held goes through at once instead of waiting for the reply. The edit it made
// meanwhile stops the resolution's finish; chosen again, the resolution keeps it too, and both
// edits reach the cloud.
TEST_F(Recovery, AHostSaveDoesNotWaitForTheResolutionsPush) {
  testing::SaveDuringRequest save(backend, dev.db, dev.vault, dev.sync);
  save.arm(request_to(standin::SyncRoutes::kPath, "\"upsert\""), dev.host("h-new", "Saved meanwhile"));
  auto resolved = svc->resolve_choice(true, false);
  EXPECT_TRUE(save.fired());
  EXPECT_TRUE(save.in_time());
  EXPECT_TRUE(save.result());
  EXPECT_EQ(cloud.record(kSyncUser, "hosts", "h1").value()["label"], "Mine");
  save.settle();
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message, "COVERAGE_EDITS_CHANGED");
  auto again = svc->resolve_choice(true, false);
  ASSERT_TRUE(again) << again.error().message;
  ManualClock clk;
  AutoSyncService cycle(dev.sync, dev.auth, dev.db, std::chrono::seconds(120), clk);
  auto synced = cycle.sync_cycle();
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_EQ(cloud.record(kSyncUser, "hosts", "h-new").value()["label"], "Saved meanwhile");
  EXPECT_EQ(cloud.record(kSyncUser, "hosts", "h1").value()["label"], "Mine");
  EXPECT_TRUE(dev.db->get_pending_hosts()->empty());
}

TEST_F(Recovery, KeepBothRetriedMakesOneForkPerRecord) {
  // The first attempt loses its finish: a local edit lands while its push runs.
  std::atomic<bool> once{false};
  // exchange stands last, so only an upsert can use up the flag, and only the first one does.
  // Marking the database dirty at that moment counts as a local edit, which makes the finish
  // refuse; the retry then runs undisturbed.
  standin::ScopedGate gate(backend, [&](const standin::Request& r) {
    if (r.path == standin::SyncRoutes::kPath && r.body.find("upsert") != std::string::npos && !once.exchange(true))
      (void)dev.db->coverage_dirty();
  });
  EXPECT_EQ(svc->resolve_choice(false, true).error().message, "COVERAGE_EDITS_CHANGED");
  // The plan survives the failed finish. It holds the id chosen for the copy, so the retry writes
  // to that id again: two hosts in the end, h1 and one copy, where a fresh id would have made
  // three.
  auto plan = json::parse(dev.db->get_setting("coverage_recovery_plan")->value());
  const auto fork_id = plan[0]["fork"]["id"].get<std::string>();
  EXPECT_EQ(dev.db->get_setting("coverage_recovery_required").value(), "true");

  ASSERT_TRUE(svc->resolve_choice(false, true));
  auto hosts = cloud.records(kSyncUser, "hosts");
  ASSERT_EQ(hosts.size(), 2u);
  auto fork = *cloud.record(kSyncUser, "hosts", fork_id);
  EXPECT_EQ(fork["label"], "Mine");
  EXPECT_EQ(cloud.record(kSyncUser, "hosts", "h1").value()["label"], "Cloud");
  EXPECT_EQ(dev.db->get_all_hosts()->size(), 2u);
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// Under the policy a push seals command text itself, so a row written before the policy or
// re-sent as it is never leaves in the clear; without the key it refuses every upsert.
TEST_F(Coverage, PushSealsCommandsUnderThePolicyAndRefusesUpsertsWhileLocked) {
  dev.unlock(key_);
  activate();
  ASSERT_TRUE(dev.sync->coverage_policy()->active());
  auto h = dev.host("h1", "Web");
  h.startup_command = "uptime";
  wire::WireSnippet sn;
  sn.id = "s1";
  sn.label = "Disk";
  sn.command = "df -h";
  ASSERT_TRUE(dev.sync->push({wire::SyncAction::upsert(host_to_wire(h)), wire::SyncAction::upsert(sn)}));
  // Each text must be absent from the raw cloud record and present once the record is opened with
  // the key; the first check alone would also pass if the command had been dropped.
  for (auto [store, id, text] : {std::tuple{"hosts", "h1", "uptime"}, std::tuple{"snippets", "s1", "df -h"}}) {
    SCOPED_TRACE(store);
    auto rec = cloud.record(kSyncUser, store, id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->dump().find(text), std::string::npos) << rec->dump();
    EXPECT_NE(cc::project(store, *rec, &key_)->dump().find(text), std::string::npos);
  }

  // Locking this device's vault locks its database too, so the push stops at its first read.
  // A device of the account whose vault is not open yet reads its database but has no key.
  testing::SyncDevice other;
  other.sign_in(routes, testing::kSyncEmail, kSyncUser);
  std::filesystem::copy_file(floor(), *other.sync->coverage_floor_path());
  ASSERT_TRUE(other.sync->coverage_policy()->active());
  Group g;
  g.id = "g1";
  g.label = "Servers";
  // A group has no command, yet its upsert is refused like the host's: the check goes by the
  // action and not by what the record contains. A removal has no body to seal, so the one below
  // goes through.
  for (auto action : {wire::SyncAction::upsert(group_to_wire(g)), wire::SyncAction::upsert(host_to_wire(h))}) {
    auto r = other.sync->push({action});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), wire::SyncErrorCode::VaultLocked);
    EXPECT_EQ(r.error().message(), "Vault is locked - cannot sync sensitive data");
  }
  EXPECT_FALSE(cloud.record(kSyncUser, "groups", "g1"));
  EXPECT_TRUE(other.sync->push({wire::SyncAction::remove(wire::EntityType::Snippet, "s1")}));
  EXPECT_FALSE(cloud.record(kSyncUser, "snippets", "s1"));
}

// A pulled host whose list holds its commands clears the local single command under the
// policy, so an older (maybe plain) one cannot disagree with the list.
TEST_F(Coverage, APulledCommandListClearsTheLocalScalarUnderThePolicy) {
  dev.unlock(key_);
  // Disabled has to run first: once the policy is active on this device, going back would be
  // refused as a downgrade.
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "disabled");
    if (active) activate();
    auto h = dev.host("h1", "Web");
    h.startup_command = "old plain";
    ASSERT_TRUE(dev.db->upsert_host_from_wire(host_to_wire(h)));
    auto cloud_host = wire::to_json(host_to_wire(dev.host("h1", "Web")));
    // The cloud record says nothing about the single command, so any clearing is due to the list
    // it carries. In the disabled round the same pull leaves the old text in place.
    cloud_host.erase("startup_command");
    cloud_host["extra"] = {{"startup_commands", json::array({json{{"id", "a"}, {"name", ""}, {"command", "df"}}})}};
    if (active) cloud_host = *cc::seal_document("hosts", cloud_host, key_, true);
    cloud.put_record(kSyncUser, "hosts", cloud_host);
    ASSERT_TRUE(dev.sync->pull());
    auto rows = *dev.db->get_all_hosts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].startup_command.has_value(), !active) << rows[0].startup_command.value_or("");
  }
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// A direct flush: the pending host in a push of its own, then the queued identity and group
// actions together in one request, then the notes and one pull; nothing stays queued.
TEST_F(Coverage, AFlushSendsTheHostThenTheQueuedRecordsInOneBatchAndThenPulls) {
  dev.unlock(key_);
  ASSERT_TRUE(dev.db->create_host(dev.host("h1", "Web")));
  const Group g = testing::group_of("g1", "Servers");
  ASSERT_TRUE(testing::queue_group_edit(*dev.db, g));
  // The identity is put in the cloud first so that its queued deletion has something to remove;
  // otherwise the closing check would pass without any delete being sent.
  cloud.put_record(kSyncUser, "identities", {{"id", "i-old"}, {"label", "Old"}, {"username", "u"}, {"updated_at", 1}});
  ASSERT_TRUE(dev.db->coverage_queue_entity(wire::SyncAction::remove(wire::EntityType::Identity, "i-old")));
  backend.clear_log();

  auto flushed = svc->flush();
  ASSERT_TRUE(flushed) << flushed.error().message;
  // Turns each request into one line, such as "upsert group, delete identity", and leaves out
  // pulls. A request holding pulls alone stays empty and is skipped, so the list shows both the
  // order of the pushes and which actions shared a request.
  std::vector<std::string> writes;
  for (const auto& b : sync_bodies()) {
    std::string request;
    for (const auto& a : b["actions"])
      if (a["action"] != "pull")
        request += (request.empty() ? "" : ", ") + a["action"].get<std::string>() + " " + a.value("type", "");
    if (!request.empty()) writes.push_back(request);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"upsert host", "upsert group, delete identity"}));
  EXPECT_EQ(sync_bodies().back()["actions"][0]["action"], "pull");
  EXPECT_EQ(dev.db->get_host_sync_status("h1"), 0);
  EXPECT_TRUE(dev.db->coverage_pending_entities()->empty());
  EXPECT_TRUE(cloud.record(kSyncUser, "groups", "g1"));
  EXPECT_FALSE(cloud.record(kSyncUser, "identities", "i-old"));
}

// "Sync now" with a host, a group and a snippet the server refuses for ever and a host whose
// credentials stay here: each press sends everything else and pulls once the refusals have
// reached three; the presses before that say the refusal, the one that pulled succeeds with the
// standing warning. The switch to encrypted commands then names what it waits for.
TEST_F(Coverage, SyncNowGoesOnPastWhatTheServerRefusesAndTheSwitchNamesIt) {
  dev.unlock(key_);
  // With this setting off, a host that has a password is kept on the device. That makes h-held a
  // case of its own: pending without having been refused.
  ASSERT_TRUE(dev.db->set_setting("encrypt_secrets_before_sync", "false"));
  cloud.reject_host("h-bad");
  cloud.reject_record("groups", "g-bad");
  ASSERT_TRUE(dev.db->create_host(dev.host("h-bad", "Bad host")));
  auto held = dev.host("h-held", "Held host");
  held.ssh_config.password = "pw";
  ASSERT_TRUE(dev.db->create_host(held));
  ASSERT_TRUE(dev.db->create_host(dev.host("h-good", "Good host")));
  Group bad, good;
  bad.id = "g-bad";
  bad.label = "Bad group";
  good.id = "g-good";
  good.label = "Good group";
  for (const auto& g : {bad, good}) {
    ASSERT_TRUE(testing::queue_group_edit(*dev.db, g));
  }
  cloud.reject_record("snippets", "s-bad");
  Snippet sn;
  sn.id = "s-bad";
  sn.label = "Bad snippet";
  sn.command = "uptime";
  ASSERT_TRUE(testing::queue_snippet_edit(*dev.db, sn));
  // Present only in the cloud, so its arrival in the local database shows whether a flush has
  // pulled.
  cloud.put_record(kSyncUser, "identities", {{"id", "i9"}, {"label", "Laptop"}, {"username", "u"}, {"updated_at", 1}});
  auto has_i9 = [&] {
    const auto all = *dev.db->get_all_identities();
    for (const auto& i : all)
      if (i.id == "i9") return true;
    return false;
  };

  // Presses 1 and 2 report the refusal and do not bring i9; at press 3 the refusal count reaches
  // three, so the flush pulls and succeeds. The good host and group are in the cloud from the
  // first press on.
  for (int press = 1; press <= 3; ++press) {
    auto r = svc->flush();
    if (press < 3) {
      ASSERT_FALSE(r) << press;
      EXPECT_EQ(r.error().message, "Rejected by server validation: HTTP 400") << press;
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(dev.sync->get_state().error,
                "1 local host change(s) rejected by server validation — kept locally, not synced");
    }
    EXPECT_TRUE(cloud.record(kSyncUser, "hosts", "h-good")) << press;
    EXPECT_TRUE(cloud.record(kSyncUser, "groups", "g-good")) << press;
    EXPECT_EQ(has_i9(), press == 3) << press;
  }
  // Every later press pulls and succeeds too.
  ASSERT_TRUE(svc->flush());
  // The held host has still not been sent, and both it and the refused host keep status 1, so
  // being passed over does not drop an edit from the pending ones.
  EXPECT_FALSE(cloud.record(kSyncUser, "hosts", "h-held"));
  EXPECT_EQ(dev.db->get_host_sync_status("h-bad"), 1);
  EXPECT_EQ(dev.db->get_host_sync_status("h-held"), 1);
  EXPECT_EQ(dev.db->coverage_pending_entities()->size(), 1u);
  auto st = svc->status();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->at("pending_entities").dump(),
            R"([{"type":"group","id":"g-bad","label":"Bad group","deleted":false,"held":false,"refused":true,)"
            R"("damaged":false}])");
  EXPECT_EQ(st->at("pending_snippets").dump(),
            R"([{"id":"s-bad","label":"Bad snippet","deleted":false,"refused":true,"damaged":false}])");

  // The switch refuses before it stores an operation. The text names the three refused records
  // with their kinds, in the order host, group, snippet; the held host is not part of it.
  auto begin = svc->migrate("begin", false);
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().message,
            "The sync service refuses \"Bad host\" (host), \"Bad group\" (group), \"Bad snippet\" (snippet). What "
            "it refuses stays on this device: edit it and save it again, or drop the change on the Sync screen, then "
            "switch.");
  EXPECT_FALSE(dev.db->get_setting("coverage_operation_v1").value());
}

}  // namespace
}  // namespace kt

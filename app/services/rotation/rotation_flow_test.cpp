// Vault rotation end to end against the stand-in, on real SQLCipher files: two devices, the
// browser approval, staging of the cloud's sealed values, commit, finish, the follower's
// unlock; the approval-URL refusals; recovery after a kill in each phase; the bounded quit
// with a hanging backend; the retry timing of the endpoint client; and the reset paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/models/wire_conversion.hpp"
#include "app/ports/app_handle.hpp"
#include "app/services/coverage/coverage_service.hpp"
#include "app/services/rotation/rotation_state.hpp"
#include "app/services/rotation/transition.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "testing/standin-backend/rotation_routes.hpp"
#include "testing/support/heap_peak.hpp"
#include "testing/support/queued_edits.hpp"
#include "testing/support/save_during_request.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin::Reply;
using standin::RotationRoutes;

constexpr const char* kOldPw = "first vault password 1";
constexpr const char* kNewPw = "second vault password 2";

const Generation& old_generation() {
  static const Generation g = *vault_crypto_v2::mint_generation(kOldPw);
  return g;
}

Coord password_coord(const std::string& host) { return Coord::make("hosts", host, {"ssh_config", "password"}); }

// A device whose files outlive it, so that a "restart" opens the same database and marker.
struct Device {
  fs::path dir;
  std::shared_ptr<DatabaseService> db;
  std::shared_ptr<VaultService> vault;
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>(sink);
  std::shared_ptr<SyncService> sync;

  explicit Device(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    db = dbtest::open_db(dir / "data.db");
    vault = std::make_shared<VaultService>(db);
    auth = AuthService::create(dir / "session.json");
    sync = std::make_shared<SyncService>(db, vault, auth, canonical_origin(ApiEnv::Prod));
    sync->with_client_id("device-" + dir.filename().string());
    sync->set_app_handle(shell.get());
  }
  ~Device() {
    if (auth) auth->wait_idle();
  }
  std::string marker() const { return (dir / "data.db.vault-transition").string(); }
};

class Rotation : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    rot.set_approval_origin(canonical_origin(ApiEnv::Prod));
    // The account's vault: its generation in the settings document, a host whose password is
    // sealed under it in the cloud.
    cloud.set_settings(testing::kSyncUser,
                       json{{"vault_meta", json(wire::to_ordered_json(old_generation().meta))}}.dump());
    auto h = dev.host("h1", "Web");
    h.ssh_config.password = *old_generation().key.seal("s3cret", password_coord("h1"));
    cloud.put_record(testing::kSyncUser, "hosts", wire::to_json(host_to_wire(h)));
  }

  std::unique_ptr<Device> device(const std::string& name) {
    auto d = std::make_unique<Device>(space.path() / name);
    EXPECT_TRUE(d->auth->set_session(routes.create_session(testing::kSyncEmail)));
    d->auth->set_tolven_id(testing::kSyncUser);
    return d;
  }
  void unlock_old(Device& d) {
    ASSERT_TRUE(d.vault->open_with_key(old_generation().key, VaultService::config_for(old_generation().meta, 15)));
    ASSERT_TRUE(d.sync->pull());
  }
  // Create and stage a password change on `d` up to "ready".
  void stage(Device& d) {
    auto created = d.sync->rotation_create(kOldPw, kNewPw, false, false);
    ASSERT_TRUE(created) << created.error().message;
    auto q = rot.latest_request();
    ASSERT_TRUE(q);
    auto pending = d.sync->rotation_stage(false);
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_EQ((*pending)["state"], "pending");
    ASSERT_TRUE(rot.approve(q->id));
    auto ready = d.sync->rotation_stage(false);
    ASSERT_TRUE(ready) << ready.error().message;
    EXPECT_EQ((*ready)["state"], "ready");
    EXPECT_EQ((*ready)["reencrypted"], 1);
  }
  std::string cloud_password(const VaultKey& key) {
    auto rec = cloud.record(testing::kSyncUser, "hosts", "h1");
    if (!rec) return "<none>";
    auto opened = key.open((*rec)["ssh_config"]["password"].get<std::string>(), password_coord("h1"));
    return opened ? *opened : "<" + opened.error().message + ">";
  }

  // A group, an identity whose password is sealed under the old generation, and a snippet, each
  // edited on `d` and queued there, none sent.
  void queue_edits_of_every_kind(Device& d) {
    const Group g = testing::group_of("g-b", "Made on B");
    ASSERT_TRUE(testing::queue_group_edit(*d.db, g));
    Identity i;
    i.id = "i-b";
    i.label = "Deploy from B";
    i.username = "deploy";
    i.password = *old_generation().key.seal("pw-b", identity_coord());
    ASSERT_TRUE(testing::queue_identity_edit(*d.db, i));
    Snippet sn;
    sn.id = "s-b";
    sn.label = "Uptime";
    sn.command = "uptime";
    ASSERT_TRUE(testing::queue_snippet_edit(*d.db, sn));
  }
  static Coord identity_coord() { return Coord::make("identities", "i-b", {"password"}); }
  // `a` changes the password; the follower's next pull says so. The new key.
  VaultKey change_password(Device& a, Device& follower) {
    stage(a);
    EXPECT_TRUE(a.sync->rotation_commit());
    EXPECT_TRUE(a.sync->finish_rotation());
    auto pulled = follower.sync->pull();
    EXPECT_FALSE(pulled);
    if (!pulled) {
      EXPECT_EQ(pulled.error().code(), wire::SyncErrorCode::VaultRotated);
    }
    return *a.vault->key_snapshot();
  }
  // After the follower moved: the three edits are still queued, re-wrapped under the new key,
  // and the queue's drain sends them to the cloud.
  void expect_queued_edits_kept_and_sent(Device& b, const VaultKey& new_key) {
    EXPECT_EQ(b.vault->get_vault_id(), new_key.vault_id());
    EXPECT_FALSE(fs::exists(b.marker()));
    std::vector<std::string> keys;
    std::string queued_identity;
    const auto queue = *b.db->coverage_pending_entities();
    for (const auto& [key, value] : queue) {
      keys.push_back(key);
      if (key == "coverage_entity_pending:identity:i-b") queued_identity = value;
    }
    std::ranges::sort(keys);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"coverage_entity_pending:group:g-b", "coverage_entity_pending:identity:i-b"}));
    ASSERT_FALSE(queued_identity.empty());
    EXPECT_EQ(new_key.open(json::parse(queued_identity)["data"]["password"].get<std::string>(), identity_coord())
                  .value_or("<no>"),
              "pw-b");
    ASSERT_EQ(b.db->coverage_pending_snippets()->size(), 1u);
    EXPECT_FALSE(cloud.record(testing::kSyncUser, "groups", "g-b"));

    auto flushed = b.sync->coverage_flush_entity_queues();
    ASSERT_TRUE(flushed) << flushed.error().message;
    EXPECT_TRUE(b.db->coverage_pending_entities()->empty());
    EXPECT_TRUE(b.db->coverage_pending_snippets()->empty());
    auto group = cloud.record(testing::kSyncUser, "groups", "g-b");
    ASSERT_TRUE(group);
    EXPECT_EQ((*group)["label"], "Made on B");
    auto snippet = cloud.record(testing::kSyncUser, "snippets", "s-b");
    ASSERT_TRUE(snippet);
    EXPECT_EQ((*snippet)["command"], "uptime");
    auto identity = cloud.record(testing::kSyncUser, "identities", "i-b");
    ASSERT_TRUE(identity);
    EXPECT_EQ(new_key.open((*identity)["password"].get<std::string>(), identity_coord()).value_or("<no>"), "pw-b");
    EXPECT_TRUE(b.sync->pull());
  }

  testing::TempDir space{"kt-rotation", testing::TempDir::Place::Memory};
  RotationRoutes rot{backend, routes, cloud};
};

TEST_F(Rotation, PasswordChangeOnOneDeviceAndTheOtherFollows) {
  auto a = device("a");
  auto b = device("b");
  unlock_old(*a);
  unlock_old(*b);

  auto created = a->sync->rotation_create(kOldPw, kNewPw, false, false);
  ASSERT_TRUE(created) << created.error().message;
  auto q = rot.latest_request();
  ASSERT_TRUE(q);
  EXPECT_EQ((*created)["approval_url"], canonical_origin(ApiEnv::Prod) + "/terminal/vault/rotate/" + q->id);
  // Only the secret's hash went out; the marker holds the open change; local edits wait.
  auto body = backend.requests("POST", "/api/terminal/vault/rotation/requests").at(0).json();
  EXPECT_EQ(body["secret_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["new_format"], 2);
  EXPECT_FALSE(body.contains("secret"));
  EXPECT_TRUE(fs::exists(a->marker()));
  EXPECT_EQ(a->sync->ensure_no_local_transition().error().message, "Finish or cancel the vault password change first");
  EXPECT_EQ(a->sync->ensure_generation_writable().error().code(), wire::SyncErrorCode::VaultRotating);

  auto pending = a->sync->rotation_stage(false);
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(*pending, json({{"state", "pending"}}));
  ASSERT_TRUE(rot.approve(q->id));
  auto ready = a->sync->rotation_stage(false);
  ASSERT_TRUE(ready) << ready.error().message;
  // The reply as the page gets it, in its declared member order.
  EXPECT_EQ(ready->dump(), R"({"state":"ready","untransformable":[],"reencrypted":1})");
  EXPECT_EQ(cloud_password(old_generation().key), "s3cret");  // nothing live changed yet

  // The other device sees a change under way and refuses to write.
  auto during = b->sync->pull();
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_TRUE(b->sync->generation_state().rotating);
  EXPECT_FALSE(b->sink->events("vault:rotationNotice").empty());
  for (const auto& e : b->sink->all()) {
    if (e.event != "vault:rotationNotice") continue;
    std::vector<std::string> order;
    const auto notice = nlohmann::ordered_json::parse(e.text);
    for (auto it = notice.begin(); it != notice.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"cloud_vault_meta", "requires_password", "rotating", "label",
                                               "transition_kind", "account", "retired_vault_ids"}))
        << e.text;
  }

  auto committed = a->sync->rotation_commit();
  ASSERT_TRUE(committed) << committed.error().message;
  // The commit object as the server wrote it: its members in the server's order.
  std::vector<std::string> members;
  for (auto it = committed->begin(); it != committed->end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"vault_meta", "cleared"})) << committed->dump();
  ASSERT_TRUE(a->sync->finish_rotation());
  EXPECT_FALSE(fs::exists(a->marker()));
  EXPECT_FALSE(a->sync->rotation_open());
  auto new_key = a->vault->key_snapshot();
  ASSERT_TRUE(new_key);
  EXPECT_NE(new_key->vault_id(), old_generation().key.vault_id());
  EXPECT_EQ(cloud_password(*new_key), "s3cret");
  EXPECT_TRUE(a->db->set_setting("after", "1"));  // writes run again
  EXPECT_TRUE(a->sync->ensure_generation_writable());

  // The follower: its next pull locks it and asks for the new password.
  auto pulled = b->sync->pull();
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().code(), wire::SyncErrorCode::VaultRotated);
  EXPECT_TRUE(b->sync->generation_state().requires_password);
  EXPECT_FALSE(b->vault->is_unlocked());
  EXPECT_EQ(b->sink->events("vault:generationChanged").size(), 1u);
  EXPECT_EQ(b->sync->ensure_generation_writable().error().code(), wire::SyncErrorCode::VaultRotated);

  auto wrong = b->sync->unlock_rotated(kOldPw, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Invalid password");
  auto followed = b->sync->unlock_rotated(kNewPw, std::nullopt);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_TRUE(*followed);
  EXPECT_EQ(b->vault->get_vault_id(), new_key->vault_id());
  EXPECT_FALSE(b->sync->generation_state().requires_password);
  EXPECT_FALSE(fs::exists(b->marker()));
  auto hosts = b->db->get_all_hosts();
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ(b->vault->decrypt_host_credentials(hosts->front()).ssh_config.password, "s3cret");
}

// The follower with edits it could not send: a group, an identity whose password is sealed under
// the old generation, and a snippet, queued on B before A changed the password. B's unlock with
// the new password keeps all three, re-wrapped and still queued, and they reach the cloud under
// the new generation afterwards.
TEST_F(Rotation, TheFollowerKeepsItsQueuedEditsAndSendsThemAfterwards) {
  auto a = device("a");
  auto b = device("b");
  unlock_old(*a);
  unlock_old(*b);
  queue_edits_of_every_kind(*b);
  const VaultKey new_key = change_password(*a, *b);

  auto followed = b->sync->unlock_rotated(kNewPw, std::nullopt);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_TRUE(*followed);
  expect_queued_edits_kept_and_sent(*b, new_key);
}

// The same follower, stopped while it moved (its marker written, the install not done) and
// started again: the recovery at its next unlock keeps every queued edit too.
TEST_F(Rotation, AFollowerStoppedWhileItMovedKeepsItsQueuedEditsAtTheRecovery) {
  auto a = device("a");
  unlock_old(*a);
  VaultKey new_key = VaultKey::legacy(SecretBytes(32));
  {
    auto b = device("b");
    unlock_old(*b);
    queue_edits_of_every_kind(*b);
    new_key = change_password(*a, *b);
    // What the follow step writes before it installs.
    rotation::Transition t;
    t.account = testing::kSyncUser;
    t.old_key = old_generation().key;
    t.new_key = new_key;
    t.meta = *b->sync->generation_state().cloud_vault_meta;
    t.old_meta = old_generation().meta;
    t.old_vault_id = old_generation().key.vault_id();
    t.committing = true;
    ASSERT_TRUE(t.persist(b->marker()));
  }
  auto b = device("b");
  auto followed = b->sync->unlock_rotated(kNewPw, std::nullopt);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_TRUE(*followed);
  expect_queued_edits_kept_and_sent(*b, new_key);
}

// The password change's creation and staging hold the sync lock across their requests, not the
// edit lock: a host save made while the approval request or the inventory request is out is
// answered at once. Writes are paused while the change is open, so the save is refused.
TEST_F(Rotation, AHostSaveIsAnsweredAtOnceWhileTheChangeWaitsForTheBackend) {
  auto a = device("a");
  unlock_old(*a);
  testing::SaveDuringRequest save(backend, a->db, a->vault, a->sync);
  auto to = [](std::string path) { return [path](const standin::Request& r) { return r.path == path; }; };
  save.arm(to("/api/terminal/vault/rotation/requests"), dev.host("h-create", "During the approval request"));
  auto created = a->sync->rotation_create(kOldPw, kNewPw, false, false);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(save.fired());
  EXPECT_TRUE(save.in_time());
  auto during_create = save.result();
  ASSERT_FALSE(during_create);
  EXPECT_EQ(during_create.error().message, "attempt to write a readonly database");

  ASSERT_TRUE(rot.approve(rot.latest_request()->id));
  save.arm(to("/api/terminal/vault/rotation/inventory"), dev.host("h-stage", "During the staging"));
  auto ready = a->sync->rotation_stage(false);
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ((*ready)["state"], "ready");
  EXPECT_TRUE(save.fired());
  EXPECT_TRUE(save.in_time());
  auto during_stage = save.result();
  ASSERT_FALSE(during_stage);
  EXPECT_EQ(during_stage.error().message, "attempt to write a readonly database");
  EXPECT_EQ(a->db->get_all_hosts()->size(), 1u);
}

// What a password change sends first: the queued group edit goes out before the trial
// re-wrap, and a host whose credentials stay on this device is not taken as sent: the change
// sets it aside with the other unsent rows, the pull after it keeps it with its password, and
// sending it again makes it pending once more.
TEST_F(Rotation, QueuedEditsGoFirstAndAHostKeptHereSurvivesTheChange) {
  auto a = device("a");
  unlock_old(*a);
  const Group g = testing::group_of("g1", "Servers");
  ASSERT_TRUE(testing::queue_group_edit(*a->db, g));
  ASSERT_TRUE(a->db->set_setting("encrypt_secrets_before_sync", "false"));
  auto local = dev.host("local", "Only here");
  local.ssh_config.password = *old_generation().key.seal("pw-local", password_coord("local"));
  ASSERT_TRUE(a->db->create_host(local));

  stage(*a);
  EXPECT_TRUE(cloud.record(testing::kSyncUser, "groups", "g1"));
  EXPECT_TRUE(a->db->coverage_pending_entities()->empty());
  EXPECT_FALSE(cloud.record(testing::kSyncUser, "hosts", "local"));
  EXPECT_EQ(a->db->get_host_sync_status("local"), 1);

  ASSERT_TRUE(a->sync->rotation_commit());
  ASSERT_TRUE(a->sync->finish_rotation());
  EXPECT_EQ(a->db->get_host_sync_status("local"), 3);
  ASSERT_TRUE(a->sync->pull());
  EXPECT_EQ(a->db->get_host_sync_status("local"), 3);
  const auto hosts = a->db->get_all_hosts();
  ASSERT_TRUE(hosts);
  const auto kept = std::ranges::find(*hosts, std::string("local"), &Host::id);
  ASSERT_NE(kept, hosts->end());
  EXPECT_EQ(a->vault->decrypt_host_credentials(*kept).ssh_config.password, "pw-local");

  ASSERT_TRUE(a->sync->resolve_quarantine(true));
  EXPECT_EQ(a->db->get_host_sync_status("local"), 1);
  EXPECT_FALSE(cloud.record(testing::kSyncUser, "hosts", "local"));
}

// A host and a group the server refuses for ever, and an identity whose credentials stay here
// (encrypt_secrets_before_sync off): the change names the refused host until it has been
// refused three times, then goes on; what stays here is re-wrapped with this device's rows.
TEST_F(Rotation, WhatTheServerRefusesForEverAndAHeldIdentityDoNotStopTheChange) {
  auto a = device("a");
  unlock_old(*a);
  ASSERT_TRUE(a->db->set_setting("encrypt_secrets_before_sync", "false"));
  cloud.reject_host("bad");
  cloud.reject_record("groups", "g-bad");
  ASSERT_TRUE(a->db->create_host(dev.host("bad", "Refused host")));
  const Group g = testing::group_of("g-bad", "Refused group");
  ASSERT_TRUE(testing::queue_group_edit(*a->db, g));
  const Coord held_coord = Coord::make("identities", "i-held", {"password"});
  Identity i;
  i.id = "i-held";
  i.label = "Deploy";
  i.username = "deploy";
  i.password = *old_generation().key.seal("pw-held", held_coord);
  ASSERT_TRUE(testing::queue_identity_edit(*a->db, i));

  std::vector<std::string> refusals;
  Result<json> created = fail("not tried");
  for (int attempt = 0; attempt < 6 && !created; ++attempt) {
    created = a->sync->rotation_create(kOldPw, kNewPw, false, false);
    if (!created) refusals.push_back(created.error().message);
  }
  ASSERT_TRUE(created) << created.error().message;
  const std::string named =
      "The sync service refused the host \"Refused host\" (Rejected by server validation: HTTP 400). Edit it and save "
      "it again, or try the password change again: a host refused three times stays on this device.";
  EXPECT_EQ(refusals, (std::vector<std::string>{"Rejected by server validation: HTTP 400",
                                                "Rejected by server validation: HTTP 400", named, named}));
  auto q = rot.latest_request();
  ASSERT_TRUE(q);
  ASSERT_TRUE(rot.approve(q->id));
  auto ready = a->sync->rotation_stage(false);
  ASSERT_TRUE(ready) << ready.error().message;
  ASSERT_EQ((*ready)["state"], "ready");
  auto committed = a->sync->rotation_commit();
  ASSERT_TRUE(committed) << committed.error().message;
  ASSERT_TRUE(a->sync->finish_rotation());

  auto new_key = a->vault->key_snapshot();
  ASSERT_TRUE(new_key);
  EXPECT_EQ(cloud_password(*new_key), "s3cret");
  EXPECT_EQ(a->db->get_host_sync_status("bad"), 3);
  EXPECT_FALSE(cloud.record(testing::kSyncUser, "hosts", "bad"));
  const auto queue = *a->db->coverage_pending_entities();
  ASSERT_EQ(queue.size(), 2u);
  for (const auto& [key, value] : queue) {
    if (key != "coverage_entity_pending:identity:i-held") continue;
    const auto sealed = json::parse(value)["data"]["password"].get<std::string>();
    auto opened = new_key->open(sealed, held_coord);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, "pw-held");
  }
  const auto ids = *a->db->get_all_identities();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(ids[0].password);
  EXPECT_EQ(a->vault->open(*ids[0].password, held_coord).value_or("<no>"), "pw-held");
}

// The staged values go up in chunks of 100; a "fields" reply that reports a conflict makes the
// whole inventory be read and staged again, and five such passes in a row abort the change with
// live data untouched and writes running again.
TEST_F(Rotation, StagingUploadsInChunksAndFiveConflictedPassesAbort) {
  for (int i = 2; i <= 250; ++i) {
    const auto id = fmt::format("h{}", i);
    auto h = dev.host(id, id);
    h.ssh_config.password = *old_generation().key.seal("pw", password_coord(id));
    cloud.put_record(testing::kSyncUser, "hosts", wire::to_json(host_to_wire(h)));
  }
  auto a = device("a");
  unlock_old(*a);
  ASSERT_TRUE(a->sync->rotation_create(kOldPw, kNewPw, false, false));
  ASSERT_TRUE(rot.approve(rot.latest_request()->id));
  auto ready = a->sync->rotation_stage(false);
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ((*ready)["reencrypted"], 250);
  std::vector<std::size_t> chunks;
  for (const auto& r : backend.requests("POST", "/api/terminal/vault/rotation/fields"))
    chunks.push_back(r.json()["items"].size());
  EXPECT_EQ(chunks, (std::vector<std::size_t>{100, 100, 50}));
  ASSERT_TRUE(a->sync->rotation_abort());

  // Another change, whose every upload is answered with one conflict among the results.
  ASSERT_TRUE(a->sync->rotation_create(kOldPw, kNewPw, false, false));
  ASSERT_TRUE(rot.approve(rot.latest_request()->id));
  backend.clear_log();
  std::vector<Reply> conflicted;
  for (int pass = 0; pass < 5; ++pass)
    for (std::size_t n : {100u, 100u, 50u}) {
      json results = json::array();
      for (std::size_t k = 0; k < n; ++k) results.push_back({{"result", k == 0 && n == 50 ? "conflict" : "ok"}});
      conflicted.push_back(Reply::json(200, {{"status", 0}, {"data", {{"results", results}}}}));
    }
  backend.script("POST", "/api/terminal/vault/rotation/fields", std::move(conflicted));
  auto staged = a->sync->rotation_stage(false);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message, "Inventory kept changing; rotation aborted without changing live data");
  EXPECT_EQ(backend.requests("POST", "/api/terminal/vault/rotation/inventory").size(), 5u);
  EXPECT_EQ(backend.requests("POST", "/api/terminal/vault/rotation/fields").size(), 15u);
  EXPECT_FALSE(a->sync->rotation_open());
  EXPECT_TRUE(a->db->set_setting("after", "1"));
  EXPECT_EQ(cloud_password(old_generation().key), "s3cret");
}

TEST_F(Rotation, UntrustedApprovalUrlsLeaveNothingOpen) {
  auto a = device("a");
  unlock_old(*a);
  const std::string good_id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string id, url;
  };
  const std::string origin = canonical_origin(ApiEnv::Prod);
  for (const auto& c : std::vector<Case>{
           {good_id.substr(1), origin + "/terminal/vault/rotate/" + good_id.substr(1)},
           {"0123456789ABCDEF0123456789ABCDEF", origin + "/terminal/vault/rotate/0123456789ABCDEF0123456789ABCDEF"},
           {good_id, "https://evil.example.net/terminal/vault/rotate/" + good_id},
           {"../../../x/0123456789abcdef012345", origin + "/terminal/vault/rotate/x"}}) {
    backend.script("POST", "/api/terminal/vault/rotation/requests",
                   {Reply::json(200, {{"status", 0}, {"data", {{"request_id", c.id}, {"approval_url", c.url}}}})});
    auto r = a->sync->rotation_create(kOldPw, kNewPw, false, false);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, "Untrusted approval URL");
    EXPECT_FALSE(a->sync->rotation_open());
    EXPECT_FALSE(fs::exists(a->marker()));
    EXPECT_TRUE(a->db->set_setting("still", "writable"));
  }
  EXPECT_TRUE(logs.contains("WARN [VaultRotation] Approval request failed error:Untrusted approval URL"));
}

TEST_F(Rotation, OldPasswordAtUnlockCancelsAnUncommittedChange) {
  {
    auto a = device("a");
    unlock_old(*a);
    ASSERT_TRUE(a->sync->rotation_create(kOldPw, kNewPw, false, false));
  }  // killed: the marker stays
  auto again = device("a");
  ASSERT_TRUE(fs::exists(again->marker()));
  auto id = rot.latest_request()->id;
  auto r = again->sync->recover_transition(kOldPw);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  EXPECT_EQ(rot.request(id)->state, "cancelled");
  EXPECT_FALSE(fs::exists(again->marker()));
  EXPECT_TRUE(again->sync->ensure_no_local_transition());
}

TEST_F(Rotation, KilledWhileCommittingRecoversForwardWithTheNewPassword) {
  {
    auto a = device("a");
    unlock_old(*a);
    stage(*a);
    // The commit began (marker says committing) but never reached the backend.
    auto t = *a->sync->open_transition();
    t.committing = true;
    ASSERT_TRUE(t.persist(a->marker()));
  }
  auto again = device("a");
  auto with_old = again->sync->recover_transition(kOldPw);
  ASSERT_FALSE(with_old);
  EXPECT_EQ(with_old.error().message, "Enter the new vault password to recover this password change");
  EXPECT_EQ(rot.commits(), 0u);

  auto r = again->sync->recover_transition(kNewPw);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(rot.commits(), 1u);
  ASSERT_TRUE(again->sync->finish_rotation());
  EXPECT_FALSE(fs::exists(again->marker()));
  EXPECT_EQ(cloud_password(*again->vault->key_snapshot()), "s3cret");
}

// A change that kept a group and a snippet the server refuses for good recovers to the new
// password after a kill at either step of its commit: what was refused is still known as such
// after the restart, so the re-wrap keeps both queued instead of refusing them.
class RotationKeepingRefused : public Rotation {
 protected:
  void killed_and_recovered(bool commit_sent) {
    std::string new_id;
    {
      auto a = device("a");
      unlock_old(*a);
      cloud.reject_record("groups", "g-bad");
      cloud.reject_record("snippets", "s-bad");
      const Group g = testing::group_of("g-bad", "Refused group");
      ASSERT_TRUE(testing::queue_group_edit(*a->db, g));
      Snippet sn;
      sn.id = "s-bad";
      sn.label = "Refused snippet";
      sn.command = "uptime";
      ASSERT_TRUE(testing::queue_snippet_edit(*a->db, sn));
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(a->sync->coverage_flush_entity_queues().has_value(), i == 3) << i;
      EXPECT_EQ(a->sync->refused_changes()->size(), 2u);
      stage(*a);
      if (commit_sent) {
        ASSERT_TRUE(a->sync->rotation_commit());
      } else {
        auto t = *a->sync->open_transition();
        t.committing = true;
        ASSERT_TRUE(t.persist(a->marker()));
      }
      new_id = a->sync->open_transition()->meta.vault_id;
    }
    auto again = device("a");
    auto r = again->sync->recover_transition(kNewPw);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    ASSERT_TRUE(again->sync->finish_rotation());
    EXPECT_EQ(again->vault->get_vault_id(), new_id);
    EXPECT_FALSE(fs::exists(again->marker()));
    EXPECT_EQ(cloud_password(*again->vault->key_snapshot()), "s3cret");
    const auto queue = *again->db->coverage_pending_entities();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].first, "coverage_entity_pending:group:g-bad");
    const auto snippets = *again->db->coverage_pending_snippets();
    ASSERT_EQ(snippets.size(), 1u);
    EXPECT_EQ(snippets[0].first, "s-bad");
    EXPECT_EQ(again->sync->refused_changes()->size(), 2u);
  }
};

TEST_F(RotationKeepingRefused, KilledBeforeTheCommitWentOut) { killed_and_recovered(false); }
TEST_F(RotationKeepingRefused, KilledAfterTheCommitBeforeTheInstall) { killed_and_recovered(true); }

// A queued change that does not read cannot be re-wrapped: the password change names it and
// asks for it to be dropped, and goes through once it is.
TEST_F(Rotation, AnUnreadableQueuedChangeIsNamedBeforeTheChangeAndDroppingItLetsItThrough) {
  auto a = device("a");
  unlock_old(*a);
  ASSERT_TRUE(a->db->set_setting("coverage_snippet_pending:s-dmg", "not json"));
  auto refused = a->sync->rotation_create(kOldPw, kNewPw, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The queued change to the snippet \"s-dmg\" cannot be read. Drop it on the Sync screen, then change the "
            "password.");
  EXPECT_FALSE(a->sync->open_transition());
  ASSERT_TRUE(a->sync->drop_queued_entity("snippet", "s-dmg").value());
  stage(*a);
}

TEST_F(Rotation, KilledAfterTheCommitInstallsAgainAtUnlock) {
  std::string new_id;
  {
    auto a = device("a");
    unlock_old(*a);
    stage(*a);
    ASSERT_TRUE(a->sync->rotation_commit());
    new_id = *a->vault->get_vault_id();
  }  // killed before the finish
  auto again = device("a");
  auto r = again->sync->recover_transition(kNewPw);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(rot.commits(), 1u);
  EXPECT_EQ(again->vault->get_vault_id(), new_id);
  ASSERT_TRUE(again->sync->finish_rotation());
  EXPECT_FALSE(fs::exists(again->marker()));
}

TEST_F(Rotation, QuitWithAHangingBackendReturnsInTimeAndKeepsTheMarker) {
  auto a = device("a");
  unlock_old(*a);
  ASSERT_TRUE(a->sync->rotation_create(kOldPw, kNewPw, false, false));
  const auto id = rot.latest_request()->id;
  backend.script("POST", "/api/terminal/vault/rotation/requests/" + id + "/status",
                 {Reply::json(200, {{"status", 0}, {"data", {{"state", "pending"}}}}).after(std::chrono::seconds(5))});
  const auto t0 = std::chrono::steady_clock::now();
  a->sync->cancel_rotation_on_quit(std::chrono::milliseconds(500));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(fs::exists(a->marker()));
  EXPECT_TRUE(a->sync->rotation_open());
  EXPECT_TRUE(logs.wait_for("[VaultRotation] Quit cancellation deferred to recovery"));
}

TEST_F(Rotation, AbortCancelsTheRequestAndResumesWrites) {
  auto a = device("a");
  unlock_old(*a);
  stage(*a);
  ASSERT_TRUE(a->sync->rotation_abort());
  EXPECT_FALSE(a->sync->rotation_open());
  EXPECT_FALSE(fs::exists(a->marker()));
  EXPECT_TRUE(a->db->set_setting("after", "1"));
  EXPECT_EQ(cloud_password(old_generation().key), "s3cret");
  // A second abort has nothing to do.
  EXPECT_TRUE(a->sync->rotation_abort());
}

TEST_F(Rotation, EndpointClientRetriesOnlyWhatIsWorthRetrying) {
  auto a = device("a");
  const std::string path = "/api/terminal/vault/rotation/commit";
  backend.script("POST", path,
                 {Reply::json(502, {{"status", -1}}), Reply::json(502, {{"status", -1}}),
                  Reply::json(200, {{"status", 0}, {"data", {{"ok", 1}}}})});
  auto r = a->sync->rotation_post("commit", {{"rotation_id", "r"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, json({{"ok", 1}}));
  auto reqs = backend.requests("POST", path);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(950));
  EXPECT_GE(reqs[2].at - reqs[1].at, std::chrono::milliseconds(1950));

  struct Case {
    std::string suffix;
    Reply reply;
    std::size_t attempts;
    std::string error;
  };
  for (auto& c : std::vector<Case>{
           {"begin", Reply::json(503, {{"status", -1}}), 1, "Rotation request failed HTTP 503"},
           {"abort", Reply::json(409, {{"detail", "vault_coverage_busy"}}), 1, "vault_coverage_busy"},
           {"abort", Reply::json(404, {{"status", -1}}), 1, "Rotation request failed HTTP 404"},
           {"fields", Reply::text(200, "not json"), 1, "Invalid rotation response"},
           {"fields", Reply::json(200, {{"status", 0.0}}), 1, "Rotation request rejected"},
           {"fields", Reply::json(200, {{"status", "0"}}), 1, "Rotation request rejected"},
           // Past the bound of the account's replies: refused before its body is read.
           {"inventory", Reply::cut(200, "{", (128u << 20) + 1), 1,
            "Invalid rotation response: body exceeds the limit of 128 MiB"},
       }) {
    const std::string p = "/api/terminal/vault/rotation/" + c.suffix;
    backend.clear_log();
    // Exactly as many replies as attempts are expected: a retry too many meets the route itself.
    backend.script("POST", p, std::vector<Reply>(c.attempts, c.reply));
    auto e = a->sync->rotation_post(c.suffix, json::object());
    ASSERT_FALSE(e) << c.suffix;
    EXPECT_EQ(e.error().message, c.error) << c.suffix;
    EXPECT_EQ(backend.count("POST", p), c.attempts) << c.suffix;
  }
  backend.script("POST", "/api/terminal/vault/rotation/inventory", {Reply::json(200, {{"status", 0}})});
  auto null_data = a->sync->rotation_post("inventory", json::object());
  ASSERT_TRUE(null_data);
  EXPECT_TRUE(null_data->is_null());
}

// A failure's reply may come up to the inventory's bound: only its reason is built, so 8 MiB of
// empty objects beside it (a tree of some 270 MB) still read as the reason it gives.
TEST_F(Rotation, AFailureIsReadForItsReasonAlone) {
  auto a = device("a");
  std::string body = R"({"detail":"vault_coverage_busy","more":[{})";
  while (body.size() < (8u << 20) - 8) body += ",{}";
  body += "]}";
  backend.script("POST", "/api/terminal/vault/rotation/abort", {Reply::text(409, body, "application/json")});
  std::size_t held = 0;
  {
    testing::HeapPeak peak;
    auto e = a->sync->rotation_post("abort", json::object());
    held = peak.bytes();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "vault_coverage_busy");
  }
  // The body as the transport holds it and its copies, never its tree.
  EXPECT_LT(held, std::size_t{96} << 20) << held;
}

// A reply of empty objects would build a tree thirty times its size: beside `status` and
// `data` it is passed over unbuilt, inside `data` it is refused past the budget, in words.
TEST_F(Rotation, AnInventoryReplyTakesAFewTimesItsSize) {
  auto a = device("a");
  std::string flood = "[";
  for (int i = 0; i < 700'000; ++i) flood += i ? ",{}" : "{}";
  flood += "]";
  const std::string refused = "Invalid rotation response: the document would take more than 22 MiB of memory to read";
  struct Case {
    std::string body;
    std::string error;  // empty: read
  };
  const std::string p = "/api/terminal/vault/rotation/inventory";
  for (const auto& c : std::vector<Case>{
           {R"({"status":0,"junk":)" + flood + R"(,"data":{"inventory":[]}})", ""},
           {R"({"status":0,"data":{"junk":)" + flood + "}}", refused},
           {R"({"status":0,"data":)" + flood + "}", refused},
       }) {
    backend.script("POST", p, {Reply::text(200, c.body, "application/json")});
    auto r = a->sync->rotation_post("inventory", json::object());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, json({{"inventory", json::array()}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// An expired session's 401 is read from the bytes as they came, by the sync, rotation, coverage
// and reset clients alike: a body that is not UTF-8 is refused (as the login probe refuses it)
// and signs nobody out, while the same reply with a readable body ends the session.
TEST_F(Rotation, EveryClientReadsA401AsItCame) {
  auto a = device("a");
  unlock_old(*a);
  a->auth->set_app_handle(AppHandle{a->shell.get()});
  CoverageService coverage(a->sync, a->db, a->vault, a->auth);
  struct Client {
    std::string path;
    std::function<bool()> call;
  };
  const std::vector<Client> clients = {
      {"/api/terminal/sync", [&] { return a->sync->send_request(wire::SyncRequest::pull()).has_value(); }},
      {"/api/terminal/vault/rotation/commit",
       [&] {
         return a->sync->rotation_post("commit", {{"rotation_id", "r"}}).has_value();
       }},
      {"/api/terminal/vault/coverage/status", [&] { return coverage.status().has_value(); }},
      {"/api/terminal/vault/reset",
       [&] {
         rot.set_reset_requests_unknown(true);
         auto begun = a->sync->reset_begin(kNewPw, 15);
         EXPECT_TRUE(begun) << begun.error().message;
         return a->sync->reset_poll().has_value();
       }},
  };
  for (const auto& c : clients) {
    backend.script("POST", c.path, {Reply::text(401, "{\"status\":-5,\"message\":\"\xff\"}", "application/json")});
    EXPECT_FALSE(c.call()) << c.path;
    ASSERT_TRUE(a->auth->wait_idle());
    EXPECT_TRUE(a->auth->is_authenticated()) << c.path;
    EXPECT_TRUE(a->sink->events("auth:loggedOut").empty()) << c.path;

    backend.script("POST", c.path, {Reply::text(401, R"({"status":-5,"message":"gone"})", "application/json")});
    EXPECT_FALSE(c.call()) << c.path;
    ASSERT_TRUE(a->auth->wait_idle());
    EXPECT_FALSE(a->auth->is_authenticated()) << c.path;
    EXPECT_EQ(a->sink->events("auth:loggedOut").size(), 1u) << c.path;
    a->sink->clear();
    ASSERT_TRUE(a->auth->set_session(routes.create_session(testing::kSyncEmail)));
    a->auth->set_tolven_id(testing::kSyncUser);
  }
}

TEST_F(Rotation, ResetWithApprovalGivesAFreshGeneration) {
  auto a = device("a");
  unlock_old(*a);
  auto begun = a->sync->reset_begin(kNewPw, 15);
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ((*begun)["state"], "pending");
  EXPECT_EQ((*begun)["pairing_code"].get<std::string>().size(), 6u);
  EXPECT_EQ(a->sync->ensure_generation_writable().error().code(), wire::SyncErrorCode::VaultRotating);
  auto pending = a->sync->reset_poll();
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ((*pending)["state"], "pending");
  ASSERT_TRUE(rot.approve(rot.latest_request()->id));
  auto done = a->sync->reset_poll();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["state"], "finished");
  EXPECT_EQ((*done)["cleared"]["hosts"], 1);
  EXPECT_TRUE((*done)["pull_error"].is_null());
  EXPECT_NE(a->vault->get_vault_id(), old_generation().key.vault_id());
  EXPECT_TRUE(a->sync->ensure_generation_writable());
}

TEST_F(Rotation, ResetCancelAndRejection) {
  auto a = device("a");
  unlock_old(*a);
  ASSERT_TRUE(a->sync->reset_begin(kNewPw, 15));
  auto id = rot.latest_request()->id;
  ASSERT_TRUE(a->sync->reset_cancel());
  EXPECT_EQ(rot.request(id)->state, "cancelled");
  EXPECT_TRUE(a->sync->ensure_no_local_transition());

  ASSERT_TRUE(a->sync->reset_begin(kNewPw, 15));
  ASSERT_TRUE(rot.reject(rot.latest_request()->id));
  auto r = a->sync->reset_poll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "VAULT_RESET_REJECTED");
  EXPECT_TRUE(a->sync->ensure_no_local_transition());

  // A backend that does not know reset requests: the legacy path, without approval.
  rot.set_reset_requests_unknown(true);
  auto legacy = a->sync->reset_begin(kNewPw, 15);
  ASSERT_TRUE(legacy) << legacy.error().message;
  EXPECT_EQ(*legacy, json({{"state", "legacy"}}));
  // A reset's reply is its counts: past 64 KiB it is refused in words, each try, and the reset
  // is not taken as applied here.
  const Reply big =
      Reply::json(200, {{"status", 0}, {"data", {{"cleared", {{"hosts", 1}}}, {"pad", std::string(70 * 1024, 'p')}}}});
  backend.script("POST", "/api/terminal/vault/reset", std::vector<Reply>(3, big));
  auto refused = a->sync->reset_poll();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Network error: body exceeds the limit of 64 KiB");
  // Under the bound, empty objects whose tree would take 2 MiB: refused in words, never built.
  std::string objects = R"({"status":0,"data":{"cleared":{"hosts":1},"pad":[{})";
  while (objects.size() < 64 * 1024 - 8) objects += ",{}";
  backend.script("POST", "/api/terminal/vault/reset",
                 std::vector<Reply>(3, Reply::text(200, objects + "]}}", "application/json")));
  auto flooded = a->sync->reset_poll();
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().message, "Network error: the document would take more than 1 MiB of memory to read");
  auto applied = a->sync->reset_poll();
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ((*applied)["state"], "finished");

  // A refusal of 64 KiB is read for its status alone: empty objects beside it, whose tree would
  // take 2 MiB, are passed over unbuilt.
  ASSERT_TRUE(a->sync->reset_begin(kNewPw, 15));
  std::string refusal = R"({"status":-27,"pad":[{})";
  while (refusal.size() < 64 * 1024 - 8) refusal += ",{}";
  backend.script("POST", "/api/terminal/vault/reset", {Reply::text(403, refusal + "]}", "application/json")});
  std::size_t held = 0;
  {
    testing::HeapPeak peak;
    auto needs = a->sync->reset_poll();
    held = peak.bytes();
    ASSERT_FALSE(needs);
    EXPECT_EQ(needs.error().message, "This reset needs approval in your browser \u2014 update KesTerminal");
  }
  // The reply as the transport holds it and its copies, never its tree.
  EXPECT_LT(held, std::size_t{2} << 20) << held;
  EXPECT_TRUE(a->sync->ensure_no_local_transition());

  // A status past a signed integer is no refusal code, though its low bits read as -27.
  ASSERT_TRUE(a->sync->reset_begin(kNewPw, 15));
  backend.script("POST", "/api/terminal/vault/reset",
                 {Reply::text(403, R"({"status":18446744073709551589})", "application/json")});
  auto wrapped = a->sync->reset_poll();
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message, "Invalid request: VAULT_RESET_REJECTED");
  EXPECT_TRUE(a->sync->ensure_no_local_transition());
}

// ---- a follower with a queued change that does not read ----

// The damage a queued change can carry: a snippet value that is not JSON, or an identity edit
// whose text, holding a sealed value, is cut short.
struct Damage {
  const char* name;
  std::string key;
  std::string value;
  std::string type;
  std::string id;
};

std::vector<Damage> damages() {
  Identity i;
  i.id = "i-dmg";
  i.label = "Damaged";
  i.username = "u";
  i.password = *old_generation().key.seal("pw", Coord::make("identities", "i-dmg", {"password"}));
  const std::string whole = wire::to_text(wire::SyncAction::upsert(identity_to_wire(i)));
  const std::string cut = whole.substr(0, whole.find("vault:") + 20);
  return {{"snippet not JSON", "coverage_snippet_pending:s-dmg", "not json", "snippet", "s-dmg"},
          {"identity text cut short", "coverage_entity_pending:identity:i-dmg", cut, "identity", "i-dmg"}};
}

// Where the follower is when it moves: still holding the old key, restarted and given the old
// password, or stopped part way through an earlier move (its marker written; also the file
// re-keyed, the values not yet re-wrapped) and started again, then unlocked through the
// receiver unlock or the ordinary unlock's recovery.
enum class Moment { HeldKey, RestartedWithOldPassword, StoppedBeforeRekey, StoppedAfterRekey, StoppedThenUnlock };

class Follower : public Rotation {
 protected:
  // B queues edits of every kind and the damaged one, and falls behind A's password change.
  std::unique_ptr<Device> fall_behind(const Damage& d, Device& a, VaultKey& new_key) {
    auto b = device("b");
    unlock_old(*b);
    queue_edits_of_every_kind(*b);
    EXPECT_TRUE(b->db->set_setting(d.key, d.value));
    new_key = change_password(a, *b);
    return b;
  }
  // What the earlier move left behind when it stopped.
  void stopped_part_way(Device& b, const VaultKey& new_key, bool rekeyed) {
    rotation::Transition t;
    t.account = testing::kSyncUser;
    t.old_key = old_generation().key;
    t.new_key = new_key;
    t.meta = *b.sync->generation_state().cloud_vault_meta;
    t.old_meta = old_generation().meta;
    t.old_vault_id = old_generation().key.vault_id();
    t.committing = true;
    ASSERT_TRUE(t.persist(b.marker()));
    if (!rekeyed) return;
    ASSERT_TRUE(b.db->apply_key(old_generation().key.db_key().span()));
    ASSERT_TRUE(b.db->rekey(old_generation().key.db_key().span(), new_key.db_key().span()));
  }
  static Status moved(const Result<bool>& r) {
    if (!r) return std::unexpected(r.error());
    return ok();
  }
  Status move(std::unique_ptr<Device>& b, Moment m, const VaultKey& new_key) {
    switch (m) {
      case Moment::HeldKey: return moved(b->sync->unlock_rotated(kNewPw, std::nullopt));
      case Moment::RestartedWithOldPassword:
        b = device("b");
        return moved(b->sync->unlock_rotated(kNewPw, std::string(kOldPw)));
      case Moment::StoppedBeforeRekey:
      case Moment::StoppedAfterRekey:
        stopped_part_way(*b, new_key, m == Moment::StoppedAfterRekey);
        b = device("b");
        return moved(b->sync->unlock_rotated(kNewPw, std::nullopt));
      case Moment::StoppedThenUnlock: {
        stopped_part_way(*b, new_key, true);
        b = device("b");
        auto recovered = b->sync->recover_transition(kNewPw);
        if (!recovered) return std::unexpected(recovered.error());
        if (!*recovered) return fail("nothing recovered");
        return b->sync->finish_rotation();
      }
    }
    return fail("unknown moment");
  }
  // The damaged change is listed as such with Drop, every other queued edit is kept under the
  // new key, and the vault opens again after a restart, with the list and Drop working there.
  void expect_moved_and_listed(std::unique_ptr<Device>& b, const Damage& d, const VaultKey& new_key,
                               const std::string& where) {
    EXPECT_EQ(b->vault->get_vault_id(), new_key.vault_id()) << where;
    EXPECT_FALSE(fs::exists(b->marker())) << where;
    EXPECT_EQ(b->db->get_setting(d.key)->value_or("<gone>"), d.value) << where;
    auto identity = b->db->get_setting("coverage_entity_pending:identity:i-b");
    ASSERT_TRUE(identity && *identity) << where;
    EXPECT_EQ(
        new_key.open(json::parse(**identity)["data"]["password"].get<std::string>(), identity_coord()).value_or("<no>"),
        "pw-b")
        << where;
    auto listed = [&](Device& on) {
      auto refused = on.sync->refused_changes();
      EXPECT_TRUE(refused) << where << ": " << refused.error().message;
      return refused ? refused->dump() : std::string();
    };
    const std::string entry = nlohmann::ordered_json{
        {"type", d.type},
        {"id", d.id},
        {"label", d.id},
        {"reason", "The queued change cannot be read; drop it to take the cloud's copy"},
        {"damaged", true}}.dump();
    EXPECT_NE(listed(*b).find(entry), std::string::npos) << where << ": " << listed(*b);

    b = device("b");
    auto opened = b->sync->unlock_local_vault(kNewPw);
    ASSERT_TRUE(opened) << where << ": " << opened.error().message;
    EXPECT_NE(listed(*b).find(entry), std::string::npos) << where << ": " << listed(*b);
    auto dropped = b->sync->drop_queued_entity(d.type, d.id);
    ASSERT_TRUE(dropped) << where << ": " << dropped.error().message;
    EXPECT_TRUE(*dropped) << where;
    EXPECT_EQ(listed(*b), "[]") << where;
    auto flushed = b->sync->coverage_flush_entity_queues();
    EXPECT_TRUE(flushed) << where << ": " << flushed.error().message;
    EXPECT_TRUE(cloud.record(testing::kSyncUser, "groups", "g-b")) << where;
    EXPECT_TRUE(cloud.record(testing::kSyncUser, "snippets", "s-b")) << where;

    b = device("b");
    auto again = b->sync->unlock_local_vault(kNewPw);
    EXPECT_TRUE(again) << where << ": " << again.error().message;
  }
};

class FollowerWithDamage : public Follower, public ::testing::WithParamInterface<std::tuple<std::size_t, Moment>> {};

TEST_P(FollowerWithDamage, TheDamagedChangeIsKeptAsDamagedAndNeverStopsTheMove) {
  const auto [which, m] = GetParam();
  const Damage d = damages().at(which);
  const std::string where = fmt::format("{}, moment {}", d.name, static_cast<int>(m));
  auto a = device("a");
  unlock_old(*a);
  VaultKey new_key = old_generation().key;
  auto b = fall_behind(d, *a, new_key);
  auto moved = move(b, m, new_key);
  ASSERT_TRUE(moved) << where << ": " << moved.error().message;
  expect_moved_and_listed(b, d, new_key, where);
}

std::string damage_and_moment(const ::testing::TestParamInfo<std::tuple<std::size_t, Moment>>& p) {
  constexpr const char* kMoments[] = {"HeldKey", "RestartedWithOldPassword", "StoppedBeforeRekey", "StoppedAfterRekey",
                                      "StoppedThenUnlock"};
  return std::string(std::get<0>(p.param) == 0 ? "Snippet" : "Identity") +
         kMoments[static_cast<int>(std::get<1>(p.param))];
}

INSTANTIATE_TEST_SUITE_P(EveryDamageAndMoment, FollowerWithDamage,
                         ::testing::Combine(::testing::Values(std::size_t{0}, std::size_t{1}),
                                            ::testing::Values(Moment::HeldKey, Moment::RestartedWithOldPassword,
                                                              Moment::StoppedBeforeRekey, Moment::StoppedAfterRekey,
                                                              Moment::StoppedThenUnlock)),
                         damage_and_moment);

// ---- a restore from the cloud with unsent changes ----

std::vector<fs::path> set_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("data.db.vault-mismatch-")) out.push_back(e.path());
  return out;
}

class FollowerRestoring : public Follower, public ::testing::WithParamInterface<bool> {
 protected:
  // B holds a pending host, a pending note and queued group, identity and snippet edits when A
  // changes the password; B is then restarted, so no old key is held.
  std::unique_ptr<Device> behind_after_restart(VaultKey& new_key) {
    auto a = device("a");
    unlock_old(*a);
    auto b = device("b");
    unlock_old(*b);
    queue_edits_of_every_kind(*b);
    EXPECT_TRUE(b->db->create_host(dev.host("h-b", "Made on B")));
    EXPECT_TRUE(b->db->upsert_command_note_row({testing::note_of("n-b", "made on B"), 1, 0}));
    new_key = change_password(*a, *b);
    b = device("b");
    return b;
  }
};

// Without the old password the follower would restore from the cloud and set its file aside:
// it says first what that file holds that was never sent, and changes nothing. The person then
// gives the old password (everything is kept) or chooses the restore (the file is kept aside,
// the vault opens on the cloud's data).
TEST_P(FollowerRestoring, ItSaysWhatWouldBeSetAsideAndRestoresOnlyByChoice) {
  const bool with_old_password = GetParam();
  VaultKey new_key = old_generation().key;
  auto b = behind_after_restart(new_key);
  ASSERT_TRUE(b->db->unsent_summary());
  EXPECT_EQ(b->db->unsent_summary()->total(), 5);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto asked = b->sync->unlock_rotated(kNewPw, std::nullopt);
    ASSERT_FALSE(asked) << attempt;
    EXPECT_EQ(asked.error().message,
              "5 changes made on this device have not been sent. Enter the old password to keep them, or restore "
              "from the cloud without them. Not sent: 1 host, 1 group, 1 identity, 1 snippet, 1 note.")
        << attempt;
    EXPECT_TRUE(set_aside(b->dir).empty()) << attempt;
    EXPECT_FALSE(b->vault->is_unlocked()) << attempt;
    EXPECT_FALSE(fs::exists(b->marker())) << attempt;
    b = device("b");  // and after a restart the same
  }
  // A wrong new password is still named first.
  EXPECT_EQ(b->sync->unlock_rotated(kOldPw, std::nullopt).error().message, "Invalid password");

  if (with_old_password) {
    auto kept = b->sync->unlock_rotated(kNewPw, std::string(kOldPw));
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(set_aside(b->dir).empty());
    EXPECT_EQ(b->vault->get_vault_id(), new_key.vault_id());
    EXPECT_EQ(b->db->coverage_pending_entities()->size(), 2u);
    EXPECT_EQ(b->db->coverage_pending_snippets()->size(), 1u);
    EXPECT_EQ(b->db->unsent_summary()->total(), 5);  // the host and the note wait set aside
    return;
  }
  auto restored = b->sync->unlock_rotated(kNewPw, std::nullopt, false, true);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(b->vault->get_vault_id(), new_key.vault_id());
  EXPECT_TRUE(b->db->coverage_pending_entities()->empty());
  EXPECT_EQ(cloud_password(new_key), "s3cret");
  auto hosts = b->db->get_all_hosts();
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ(hosts->front().id, "h1");
  // The old file is kept aside whole, with its own summary.
  std::optional<fs::path> file, summary;
  for (const auto& p : set_aside(b->dir)) {
    if (p.extension() == ".unsent") summary = p;
    if (p.string().find_first_not_of("0123456789", p.string().rfind('-') + 1) == std::string::npos) file = p;
  }
  ASSERT_TRUE(file && summary);
  EXPECT_EQ(summary->string(), file->string() + ".unsent");
  auto dbs = DatabaseService::create(file->string());
  ASSERT_TRUE(dbs);
  EXPECT_EQ((*dbs)->unsent_summary()->total(), 5);
  ASSERT_TRUE(b->db->unsent_summary());
  EXPECT_EQ(b->db->unsent_summary()->total(), 0);
  b = device("b");
  auto opened = b->sync->unlock_local_vault(kNewPw);
  EXPECT_TRUE(opened) << opened.error().message;
}

INSTANTIATE_TEST_SUITE_P(KeptOrSetAside, FollowerRestoring, ::testing::Bool());

// With nothing unsent the restore goes ahead without a question, as before.
TEST_F(Follower, ARestoreWithNothingUnsentAsksNothing) {
  auto a = device("a");
  unlock_old(*a);
  VaultKey new_key = old_generation().key;
  {
    auto b = device("b");
    unlock_old(*b);
    new_key = change_password(*a, *b);
  }
  auto b = device("b");
  auto restored = b->sync->unlock_rotated(kNewPw, std::nullopt);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(b->vault->get_vault_id(), new_key.vault_id());
}

// A value in the records that opens with neither key cannot be re-wrapped: the move refuses
// before anything is re-keyed, so the file still opens with the old key (after a restart too),
// and the person can still restore from the cloud. A file that an earlier, stopped move had
// already re-keyed goes back under the old key the same way.
class FollowerWithABadRecord : public Follower, public ::testing::WithParamInterface<bool> {};

TEST_P(FollowerWithABadRecord, TheMoveRefusesAndTheFileStillOpensWithTheOldKey) {
  const bool rekeyed_earlier = GetParam();
  auto a = device("a");
  unlock_old(*a);
  auto b = device("b");
  unlock_old(*b);
  auto stranger = *vault_crypto_v2::mint_generation("a stranger's password 9");
  auto h = dev.host("h-x", "Sealed elsewhere");
  h.ssh_config.password = *stranger.key.seal("x", password_coord("h-x"));
  ASSERT_TRUE(b->db->create_host(h));
  const VaultKey new_key = change_password(*a, *b);
  if (rekeyed_earlier) {
    stopped_part_way(*b, new_key, true);
    b = device("b");
  }

  auto refused = b->sync->unlock_rotated(kNewPw, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Decryption failed");
  EXPECT_FALSE(fs::exists(b->marker()));
  EXPECT_FALSE(b->vault->is_unlocked());
  EXPECT_TRUE(b->db->apply_key(old_generation().key.db_key().span()));
  ASSERT_TRUE(b->db->relock());

  b = device("b");
  auto again = b->sync->unlock_rotated(kNewPw, std::string(kOldPw));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Decryption failed");
  EXPECT_FALSE(fs::exists(b->marker()));
  EXPECT_EQ(b->sync->unlock_rotated(kNewPw, std::nullopt).error().message,
            "1 changes made on this device have not been sent. Enter the old password to keep them, or restore from "
            "the cloud without them. Not sent: 1 host.");
  auto restored = b->sync->unlock_rotated(kNewPw, std::nullopt, false, true);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(b->vault->get_vault_id(), new_key.vault_id());
}

INSTANTIATE_TEST_SUITE_P(FreshOrReKeyedEarlier, FollowerWithABadRecord, ::testing::Bool());

}  // namespace
}  // namespace kt

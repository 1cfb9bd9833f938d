// The neighbours start-up really gives the account service: a login moves the database to the
// account's own file and a logout empties it, so no account sees another's rows; the mesh gives
// the account up, telemetry follows the session, and the sync guards can refuse a sign-out.
#include "app/services/account/account_neighbours.hpp"

#include "app/main/account_wiring.hpp"

#include "app/models/wire_conversion.hpp"
#include "app/services/account/session_expiry.hpp"
#include "app/services/database/database.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/vault/vault_service.hpp"
#include <atomic>
#include <future>
#include <thread>

#include "app/env/native_waf.hpp"

#include "app/services/vault/vault_crypto_v2.hpp"
#include "testing/standin-backend/rotation_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/support/auth_test_support.hpp"

namespace kt {
namespace {

using nlohmann::json;

// The payloads of one event as the engine wrote them, members in its order.
std::vector<std::string> texts_of(const testing::RecordingSink& sink, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& r : sink.all())
    if (r.event == event) out.push_back(r.text.empty() ? r.payload.dump() : r.text);
  return out;
}

class RealNeighbours : public testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    auto db = DatabaseService::create(state->paths->db_path().string());
    ASSERT_TRUE(db) << db.error().message;
    state->db = *db;
    state->vault = std::make_shared<VaultService>(state->db);
    // Without the account service: the stored neighbours would otherwise hold it in a cycle.
    state->sync = std::make_shared<SyncService>(state->db, state->vault, nullptr, "http://127.0.0.1:9");
    state->mesh = MeshService::new_with_deps(state->paths, state->sync, state->db);
    state->tracker->set(std::make_shared<AppTracker>(std::nullopt, std::nullopt));
    state->auth->set_neighbours(account_neighbours_from(*state));
  }
  std::string user_db(const std::string& id) { return (data.path() / "users" / id / "data.db").string(); }
  AppTracker& tracker() { return *state->tracker->get(); }
  Status sign_out() { return logout(std::nullopt, handle(), *state, LogoutReason::User); }
};

TEST_F(RealNeighbours, LoginSwitchesTheDatabaseAndLogoutEmptiesIt) {
  ASSERT_TRUE(state->db->set_setting("base_marker", "1"));

  ASSERT_TRUE(code_login(testing::kEmail));
  EXPECT_EQ(state->db->path(), user_db(testing::kUser));
  EXPECT_EQ(state->db->get_setting("base_marker").value(), std::nullopt);
  ASSERT_TRUE(state->db->set_setting("theme", "ada"));

  ASSERT_TRUE(logout(std::nullopt, handle(), *state, LogoutReason::User));
  EXPECT_EQ(state->db->get_setting("theme").value(), std::nullopt);

  ASSERT_TRUE(code_login("bob@example.org"));
  EXPECT_EQ(state->db->path(), user_db("u-200"));
  EXPECT_EQ(state->db->get_setting("theme").value(), std::nullopt);
}

TEST_F(RealNeighbours, AnExpiryLogoutEmptiesTheAccountsDatabase) {
  ASSERT_TRUE(code_login(testing::kEmail));
  ASSERT_TRUE(state->db->set_setting("theme", "ada"));
  auto generation = state->auth->session_generation();
  ASSERT_TRUE(logout(generation, handle(), *state, LogoutReason::SessionExpired));
  EXPECT_EQ(state->db->get_setting("theme").value(), std::nullopt);
}

TEST_F(RealNeighbours, LoginAndLogoutHandTheMeshOverAndReKeyTelemetryAndSync) {
  const auto epoch = state->mesh->account_epoch();
  ASSERT_TRUE(code_login(testing::kEmail));
  // The mesh gave up the previous account (its epoch moves twice per hand-off).
  EXPECT_EQ(state->mesh->account_epoch(), epoch + 2);
  EXPECT_EQ(tracker().session().first, state->auth->get_session());
  EXPECT_TRUE(tracker().session().first);

  state->sync->record_generation_state({.cloud_vault_meta = std::nullopt, .requires_password = true});
  ASSERT_TRUE(sign_out());
  EXPECT_EQ(state->mesh->account_epoch(), epoch + 4);
  EXPECT_FALSE(state->sync->generation_state().requires_password);
  EXPECT_EQ(tracker().session(), (std::pair<std::optional<std::string>, std::optional<std::string>>{}));
  EXPECT_FALSE(state->paths->user_key());
}

TEST_F(RealNeighbours, ASignOutWaitsOutCoverageWorkAndAnUnfinishedOperation) {
  sign_in();
  ASSERT_TRUE(state->vault->create_vault("correct horse battery staple", 15));
  ASSERT_TRUE(state->db->set_setting(SyncService::kCoverageOperationKey, "{}"));
  struct Case {
    const char* what;
    bool hold_coverage;
    bool vault_unlocked;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"coverage work running", true, true, "COVERAGE_BUSY"},
      {"operation recorded, vault unlocked", false, true, "COVERAGE_RESUME_REQUIRED"},
      {"operation recorded, vault locked", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    if (!c.vault_unlocked) {
      ASSERT_TRUE(state->vault->lock());
    }
    SyncService::CoverageGuard held;
    if (c.hold_coverage) held = *state->sync->coverage_transition_guard();
    auto r = sign_out();
    if (c.refusal) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, *c.refusal) << c.what;
      EXPECT_TRUE(auth().is_authenticated()) << c.what;
      EXPECT_TRUE(state->vault->is_unlocked()) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_FALSE(auth().is_authenticated()) << c.what;
    }
  }
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "user"}}}));
}

// With the engine on the stand-in: a sign-out pushes what waits before the account's rows go.
class SignOutWithSync : public RealNeighbours {
 protected:
  void SetUp() override {
    RealNeighbours::SetUp();
    state->sync = std::make_shared<SyncService>(state->db, state->vault, state->auth, canonical_origin(ApiEnv::Prod));
    state->auth->set_neighbours(account_neighbours_from(*state));
  }
  // A push of `h` on another thread, as a save's background push, whose request the stand-in
  // holds until `released`: it keeps the engine's lock meanwhile. Returns once it is held.
  std::future<wire::SyncResult<PushReport>> push_held_at_the_backend(const Host& h, std::shared_future<void> released) {
    auto upserts = std::make_shared<std::atomic<int>>(0);
    backend.set_gate([released, upserts](const standin::Request& r) {
      if (r.path == standin::SyncRoutes::kPath && r.body.find("\"upsert\"") != std::string::npos && (*upserts)++ == 0)
        released.wait();
    });
    auto push = std::async(std::launch::async,
                           [this, h] { return state->sync->push({wire::SyncAction::upsert(host_to_wire(h))}); });
    for (int i = 0; i < 500 && upserts->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(upserts->load(), 1);
    return push;
  }
  void TearDown() override {
    state->auth->set_neighbours({});  // the neighbours hold the engine, which holds the account
    RealNeighbours::TearDown();
  }
  standin::SyncRoutes cloud{backend, routes};
};

TEST_F(SignOutWithSync, PendingHostsArePushedBeforeTheDataGoes) {
  ASSERT_TRUE(code_login(testing::kEmail));
  Host h;
  h.id = "h-pending";
  h.label = "Pending";
  h.address = "10.0.0.1";
  ASSERT_TRUE(state->db->create_host(h));
  ASSERT_TRUE(sign_out());
  auto pushed = cloud.record(testing::kUser, "hosts", "h-pending");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["label"], "Pending");
}

// A backend that hangs: the sign-out's push has one bound for all its hosts, and what it did
// not send stays pending in the account's database, said in the log.
TEST_F(SignOutWithSync, AHangingBackendHoldsTheSignOutForOneBoundAndUnsentHostsStay) {
  ASSERT_TRUE(code_login(testing::kEmail));
  for (const char* id : {"h-a", "h-b"}) {
    Host h;
    h.id = id;
    h.label = id;
    h.address = "10.0.0.1";
    ASSERT_TRUE(state->db->create_host(h));
  }
  state->sync->set_app_handle(shell.get());
  std::promise<void> release;
  auto released = release.get_future().share();
  backend.set_gate([released](const standin::Request& r) {
    if (r.path == standin::SyncRoutes::kPath) released.wait();
  });
  auto out = std::async(std::launch::async, [&] { return sign_out(); });
  const bool bounded = out.wait_for(kSignOutPushLimit + std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(bounded);
  ASSERT_TRUE(out.get());
  backend.set_gate(nullptr);
  EXPECT_FALSE(auth().is_authenticated());
  EXPECT_EQ(state->db->get_host_sync_status("h-a"), 1);
  EXPECT_EQ(state->db->get_host_sync_status("h-b"), 1);
  EXPECT_TRUE(logs.contains("WARN [Auth] Sign-out push incomplete: changes not sent (hosts:2) stay pending on this "
                            "device and go out after the next sign-in"));
  EXPECT_EQ(texts_of(*sink, "sync:signOutUnsent"),
            (std::vector<std::string>{R"({"hosts":2,"identities":0,"groups":0,"snippets":0,"notes":0,"settings":0,)"
                                      R"("kept_here":0,"total":2})"}));
}

// Whatever else holds the engine, a sign-out keeps its one bound: a save's background push whose
// request hangs is ended (its host stays pending, and the sign-out's own push sends it), and with
// the native pass and the sync endpoint both black-holed the pass shares the bound instead of
// adding its own 5 s. Group, identity, snippet and note changes left behind are named with hosts.
TEST_F(SignOutWithSync, ASignOutKeepsItsBoundWhateverIsInFlight) {
  ASSERT_TRUE(code_login(testing::kEmail));
  state->sync->set_app_handle(shell.get());
  Host h;
  h.id = "h-bg";
  h.label = "Saved";
  h.address = "10.0.0.1";
  ASSERT_TRUE(state->db->create_host(h));
  std::promise<void> release;
  auto background = push_held_at_the_backend(h, release.get_future().share());
  const auto t0 = std::chrono::steady_clock::now();
  auto out = std::async(std::launch::async, [&] { return sign_out(); });
  const bool bounded = out.wait_for(kSignOutPushLimit + std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(bounded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kSignOutPushLimit);
  ASSERT_TRUE(out.get());
  EXPECT_FALSE(background.get());
  backend.set_gate(nullptr);
  EXPECT_FALSE(auth().is_authenticated());
  ASSERT_TRUE(cloud.record(testing::kUser, "hosts", "h-bg"));
  EXPECT_TRUE(sink->events("sync:signOutUnsent").empty());

  // Everything black-holed, the native pass included; what waits is of every kind.
  ASSERT_TRUE(code_login(testing::kEmail));
  ASSERT_TRUE(state->db->create_host(h));
  Group g;
  g.id = "g1";
  g.label = "Team";
  ASSERT_TRUE(state->db->create_group(g));
  ASSERT_TRUE(state->db->coverage_queue_entity(wire::SyncAction::upsert(group_to_wire(g))));
  Identity i;
  i.id = "i1";
  i.label = "Deploy";
  ASSERT_TRUE(state->db->create_identity(i));
  ASSERT_TRUE(state->db->coverage_queue_entity(wire::SyncAction::upsert(identity_to_wire(i))));
  Snippet s;
  s.id = "s1";
  s.label = "Uptime";
  s.command = "uptime";
  ASSERT_TRUE(state->db->coverage_save_snippet(s, wire::to_json(snippet_to_wire(s))));
  wire::WireCommandNote note;
  note.id = "n1";
  note.host_id = "h-bg";
  note.command_id = "c1";
  note.text = "check the disk first";
  ASSERT_TRUE(state->sync->queue_note_save(note));
  native_waf::clear_cache();  // the sign-out's first request fetches a pass of its own
  std::promise<void> release_all;
  auto all_released = release_all.get_future().share();
  std::atomic<int> pass_requests{0};
  backend.set_gate([all_released, &pass_requests](const standin::Request& r) {
    if (r.path == kNativePassPath) ++pass_requests;
    if (r.path == standin::SyncRoutes::kPath || r.path == kNativePassPath) all_released.wait();
  });
  const auto t1 = std::chrono::steady_clock::now();
  auto second = std::async(std::launch::async, [&] { return sign_out(); });
  const bool in_bound = second.wait_for(kSignOutPushLimit + std::chrono::seconds(10)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - t1;
  release_all.set_value();
  ASSERT_TRUE(in_bound);
  ASSERT_TRUE(second.get());
  backend.set_gate(nullptr);
  EXPECT_GE(pass_requests.load(), 1);
  EXPECT_LT(took, kSignOutPushLimit + std::chrono::seconds(2));
  EXPECT_EQ(state->db->get_host_sync_status("h-bg"), 1);
  EXPECT_TRUE(logs.contains("WARN [Auth] Sign-out push incomplete: changes not sent (hosts:1 groups:1 identities:1 "
                            "snippets:1 notes:1) stay pending on this device and go out after the next sign-in"));
  EXPECT_EQ(texts_of(*sink, "sync:signOutUnsent"),
            (std::vector<std::string>{R"({"hosts":1,"identities":1,"groups":1,"snippets":1,"notes":1,"settings":0,)"
                                      R"("kept_here":0,"total":5})"}));

  // The expiry's logout, behind a push whose request hangs, keeps the same bound.
  ASSERT_TRUE(code_login(testing::kEmail));
  std::promise<void> release_push;
  auto hanging = push_held_at_the_backend(h, release_push.get_future().share());
  const auto t2 = std::chrono::steady_clock::now();
  auto expired = std::async(std::launch::async, [&] {
    return logout(state->auth->session_generation(), handle(), *state, LogoutReason::SessionExpired);
  });
  const bool expiry_bounded = expired.wait_for(kSignOutPushLimit + std::chrono::seconds(5)) == std::future_status::ready;
  release_push.set_value();
  ASSERT_TRUE(expiry_bounded);
  EXPECT_LT(std::chrono::steady_clock::now() - t2, kSignOutPushLimit);
  ASSERT_TRUE(expired.get());
  EXPECT_FALSE(hanging.get());
  backend.set_gate(nullptr);
  EXPECT_FALSE(auth().is_authenticated());
}

// The session expires while a vault password change waits for its approval: the expiry drops
// the change and clears the account's rows (writes resume first), and a later sign-out is not
// refused for a change that no longer exists.
TEST_F(SignOutWithSync, AnExpiryDropsAPendingPasswordChangeAndClearsTheAccountsRows) {
  standin::RotationRoutes rot{backend, routes, cloud};
  rot.set_approval_origin(canonical_origin(ApiEnv::Prod));
  const auto gen = *vault_crypto_v2::mint_generation("first vault password 1");
  cloud.set_settings(testing::kUser, json{{"vault_meta", json(wire::to_ordered_json(gen.meta))}}.dump());
  cloud.put_record(testing::kUser, "hosts",
                   {{"id", "h1"}, {"label", "Web"}, {"address", "web"}, {"port", 22}, {"updated_at", 1}});
  ASSERT_TRUE(code_login(testing::kEmail));
  ASSERT_TRUE(state->vault->open_with_key(gen.key, VaultService::config_for(gen.meta, 15)));
  ASSERT_TRUE(state->sync->pull());
  ASSERT_EQ(state->db->get_all_hosts()->size(), 1u);
  auto created = state->sync->rotation_create("first vault password 1", "second vault password 2", false, false);
  ASSERT_TRUE(created) << created.error().message;
  const std::string marker = *state->db->rotation_marker_path();
  ASSERT_TRUE(std::filesystem::exists(marker));

  ASSERT_TRUE(logout(state->auth->session_generation(), handle(), *state, LogoutReason::SessionExpired));
  EXPECT_FALSE(logs.contains("[Auth] User data cleanup failed"));
  EXPECT_TRUE(logs.contains("INFO [Auth] Logout complete session_expired:true"));
  EXPECT_FALSE(state->sync->rotation_open());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(state->sync->ensure_no_local_transition());
  ASSERT_TRUE(state->vault->open_with_key(gen.key, VaultService::config_for(gen.meta, 15)));
  auto hosts = state->db->get_all_hosts();
  ASSERT_TRUE(hosts) << hosts.error().message;
  EXPECT_TRUE(hosts->empty());
  ASSERT_TRUE(sign_out());
}

}  // namespace
}  // namespace kt

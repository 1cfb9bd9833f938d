// The neighbours start-up really gives the account service: a login moves the database to the
// account's own file and a logout empties it, so no account sees another's rows; the mesh gives
// the account up, telemetry follows the session, and the sync guards can refuse a sign-out.
#include "app/services/account/account_neighbours.hpp"

#include "app/main/account_wiring.hpp"

#include "app/models/wire_conversion.hpp"
#include "app/services/account/session_expiry.hpp"
#include "app/services/coverage/coverage_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/registry/registry.hpp"
#include "app/services/rotation/transition.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/vault/vault_service.hpp"
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "app/env/native_waf.hpp"

#include "app/services/vault/vault_crypto_v2.hpp"
#include "testing/standin-backend/coverage_routes.hpp"
#include "testing/standin-backend/rotation_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/support/auth_test_support.hpp"
#include "testing/support/cloud_records.hpp"
#include "testing/support/queued_edits.hpp"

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
  // Runs `work` on another thread with the first request to `path` (whose body holds `part`)
  // held at the stand-in until `released`; returns once that request is held.
  template <typename F>
  auto run_held_at_the_backend(std::string path, std::string part, std::shared_future<void> released, F work) {
    auto held = std::make_shared<std::atomic<int>>(0);
    backend.set_gate([released, held, path, part](const standin::Request& r) {
      if (r.path == path && r.body.find(part) != std::string::npos && (*held)++ == 0) released.wait();
    });
    auto running = std::async(std::launch::async, std::move(work));
    for (int i = 0; i < 1000 && held->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(held->load(), 1) << path;
    return running;
  }
  // A push of `h` on another thread, as a save's background push, whose request the stand-in
  // holds until `released`: it keeps the engine's lock meanwhile. Returns once it is held.
  std::future<wire::SyncResult<PushReport>> push_held_at_the_backend(const Host& h, std::shared_future<void> released) {
    return run_held_at_the_backend(standin::SyncRoutes::kPath, "\"upsert\"", std::move(released), [this, h] {
      return state->sync->push({wire::SyncAction::upsert(host_to_wire(h))});
    });
  }
  Status expire() { return logout(state->auth->session_generation(), handle(), *state, LogoutReason::SessionExpired); }
  static Host host(const std::string& id) {
    Host h;
    h.id = id;
    h.label = id;
    h.address = "10.0.0.1";
    return h;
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
  const Group g = testing::group_of("g1", "Team");
  ASSERT_TRUE(testing::queue_group_edit(*state->db, g));
  Identity i;
  i.id = "i1";
  i.label = "Deploy";
  ASSERT_TRUE(testing::queue_identity_edit(*state->db, i));
  Snippet s;
  s.id = "s1";
  s.label = "Uptime";
  s.command = "uptime";
  ASSERT_TRUE(testing::queue_snippet_edit(*state->db, s));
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

// An expiry keeps a host the service had refused: while the vault is locked the count of what
// waits stays readable (for this account only), and once the account is back and the vault
// open, one sync sends the host and then pulls, at once, in the automatic cycle's order.
TEST_F(SignOutWithSync, AnExpiryKeepsItsUnsentHostCountedAndTheNextSyncSendsItThenPulls) {
  const std::string password = "correct horse battery staple";
  ASSERT_TRUE(code_login(testing::kEmail));
  ASSERT_TRUE(state->vault->create_vault(password, 15));
  cloud.put_record(testing::kUser, "hosts", testing::laptop_host());
  cloud.set_refuse_writes(true);
  ASSERT_TRUE(state->db->create_host(host("h-kept")));
  ASSERT_TRUE(expire());
  EXPECT_FALSE(state->vault->is_unlocked());
  EXPECT_FALSE(state->sync->unsent_changes());
  auto kept = state->sync->last_unsent_changes();
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["hosts"], 1);
  EXPECT_EQ((*kept)["total"], 1);

  ASSERT_TRUE(code_login(testing::kEmail));
  kept = state->sync->last_unsent_changes();
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["total"], 1);
  ASSERT_TRUE(state->vault->unlock(password));
  cloud.set_refuse_writes(false);
  backend.clear_log();
  CoverageService coverage(state->sync, state->db, state->vault, state->auth);
  ASSERT_TRUE(coverage.flush());
  EXPECT_TRUE(cloud.record(testing::kUser, "hosts", "h-kept"));
  EXPECT_EQ(state->db->get_host_sync_status("h-kept"), 0);
  auto hosts = state->db->get_all_hosts();
  ASSERT_TRUE(hosts) << hosts.error().message;
  std::set<std::string> ids;
  for (const auto& h : *hosts) ids.insert(h.id);
  EXPECT_EQ(ids, (std::set<std::string>{"h-kept", "h-laptop"}));
  // The host went out in a request before the pull's (the generation check before them reads
  // with a pull of its own).
  std::vector<std::string> order;
  for (const auto& r : backend.requests("POST", standin::SyncRoutes::kPath)) {
    const json body = r.json();
    for (const auto& a : body["actions"]) order.push_back(a["action"].get<std::string>());
  }
  const auto upsert = std::find(order.begin(), order.end(), "upsert");
  ASSERT_NE(upsert, order.end()) << ::testing::PrintToString(order);
  EXPECT_NE(std::find(upsert, order.end(), "pull"), order.end()) << ::testing::PrintToString(order);
  EXPECT_EQ(order.back(), "pull");

  // Another account does not see this one's count.
  ASSERT_TRUE(code_login("bob@example.org"));
  EXPECT_FALSE(state->sync->last_unsent_changes());
}

// Every path that pushes, its request held at the stand-in while the account goes: a sign-out
// and an expiry keep their bound, the path has ended before they return, and the host it carried
// stays pending (a sign-out's own push sends it; an expiry keeps it for the next sign-in). An
// account switch ends it too: the first account's hosts, queued group edit and note stay
// pending in its own file and none reaches the second account.
TEST_F(SignOutWithSync, EveryPathThatPushesKeepsTheBoundOfWhatChangesTheAccount) {
  auto hooks = std::make_shared<RegistryHooks>();
  hooks->push = [sync = state->sync](std::vector<wire::SyncAction> a, std::string cookie) {
    return push_every_record(*sync, std::move(a), cookie);
  };
  auto registry = std::make_shared<RegistryService>(state->db, state->vault, nullptr, hooks);
  AutoSyncService cycle(state->sync, state->auth, state->db, std::chrono::seconds(120), *clk);
  CoverageService coverage(state->sync, state->db, state->vault, state->auth);
  struct Path {
    const char* what;
    bool saves;  // the path writes the host itself
    std::function<void(const Host&)> run;
  };
  const Path paths[] = {
      {"a save's background push", true,
       [&](const Host& h) {
         EXPECT_TRUE(registry->hosts_create(h));
         registry->settle_pushes();
       }},
      {"the automatic cycle", false, [&](const Host&) { (void)cycle.sync_cycle(); }},
      {"Sync now", false, [&](const Host&) { (void)coverage.flush(); }},
      {"the start-up re-push", false, [&](const Host&) { push_pending_hosts(*state->sync, *state->db, "", true); }},
  };
  enum class Change { SignOut, Expiry, Switch };
  int n = 0;
  for (const auto& p : paths) {
    for (Change change : {Change::SignOut, Change::Expiry, Change::Switch}) {
      SCOPED_TRACE(::testing::Message() << p.what << " / change " << static_cast<int>(change));
      ASSERT_TRUE(code_login(testing::kEmail));
      const Host h = host("h-" + std::to_string(++n));
      const Host second = host("h-" + std::to_string(++n));
      if (!p.saves) {
        ASSERT_TRUE(state->db->create_host(h));
      }
      const std::string group_id = "g-" + std::to_string(n), note_id = "n-" + std::to_string(n);
      if (change == Change::Switch) {
        ASSERT_TRUE(state->db->create_host(second));
        const Group g = testing::group_of(group_id, "Team");
        ASSERT_TRUE(testing::queue_group_edit(*state->db, g));
        wire::WireCommandNote note;
        note.id = note_id;
        note.host_id = second.id;
        note.command_id = "c1";
        note.text = "check the disk first";
        ASSERT_TRUE(state->sync->queue_note_save(note));
      }
      std::promise<void> release;
      auto running = run_held_at_the_backend(standin::SyncRoutes::kPath, h.id, release.get_future().share(),
                                             [&p, h] { p.run(h); });
      const auto t0 = std::chrono::steady_clock::now();
      auto changed = std::async(std::launch::async, [&]() -> Status {
        switch (change) {
          case Change::SignOut: return sign_out();
          case Change::Expiry: return expire();
          case Change::Switch: return code_login("bob@example.org");
        }
        return ok();
      });
      const bool in_bound = changed.wait_for(kSignOutPushLimit + std::chrono::seconds(5)) == std::future_status::ready;
      const auto took = std::chrono::steady_clock::now() - t0;
      const bool path_ended = running.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
      release.set_value();
      running.wait();
      backend.set_gate(nullptr);
      ASSERT_TRUE(in_bound);
      EXPECT_LT(took, kSignOutPushLimit);
      ASSERT_TRUE(changed.get());
      EXPECT_TRUE(path_ended);
      switch (change) {
        case Change::SignOut:
          EXPECT_FALSE(auth().is_authenticated());
          EXPECT_TRUE(cloud.record(testing::kUser, "hosts", h.id));
          break;
        case Change::Expiry:
          EXPECT_FALSE(auth().is_authenticated());
          EXPECT_EQ(state->db->get_host_sync_status(h.id), 1);
          break;
        case Change::Switch:
          registry->settle_pushes();
          EXPECT_FALSE(cloud.record("u-200", "hosts", h.id));
          EXPECT_FALSE(cloud.record("u-200", "hosts", second.id));
          EXPECT_FALSE(cloud.record("u-200", "groups", group_id));
          EXPECT_FALSE(cloud.note("u-200", note_id));
          ASSERT_TRUE(code_login(testing::kEmail));
          EXPECT_EQ(state->db->get_host_sync_status(h.id), 1);
          EXPECT_EQ(state->db->get_host_sync_status(second.id), 1);
          EXPECT_EQ(state->db->coverage_pending_entities()->size(), 1u);
          EXPECT_EQ(state->db->get_pending_command_notes()->size(), 1u);
          break;
      }
      if (auth().is_authenticated()) {
        ASSERT_TRUE(sign_out());
      }
    }
  }
}

// Rotation, reset and coverage work whose request hangs while the account goes: account work
// holding the session permit across a request (an unlock's generation probe) no longer holds a
// sign-out before its bound starts, and the coverage lock's holders (the migration, a password
// change's creation) are ended for an expiry instead of outliving it. Each ends before the logout
// returns, and leaves no change open.
TEST_F(SignOutWithSync, ALogoutEndsRotationAndCoverageRequestsInFlight) {
  standin::RotationRoutes rot{backend, routes, cloud};
  rot.set_approval_origin(canonical_origin(ApiEnv::Prod));
  standin::CoverageRoutes cov{backend, routes, cloud};
  CoverageService coverage(state->sync, state->db, state->vault, state->auth);
  const auto gen = *vault_crypto_v2::mint_generation("first vault password 1");
  cloud.set_settings(testing::kUser, json{{"vault_meta", json(wire::to_ordered_json(gen.meta))}}.dump());
  struct Case {
    const char* what;
    LogoutReason reason;
    std::string path;
    std::function<bool()> run;  // true when the work went through
  };
  const Case cases[] = {
      {"an unlock's generation probe under the session permit", LogoutReason::User, standin::SyncRoutes::kPath,
       [&] {
         auto permit = state->auth->session_work();
         return permit && state->sync->refresh_generation().has_value();
       }},
      {"the coverage migration", LogoutReason::SessionExpired, std::string(standin::CoverageRoutes::kPrefix) + "status",
       [&] { return coverage.migrate("begin", true).has_value(); }},
      {"a password change's creation", LogoutReason::SessionExpired,
       std::string(standin::RotationRoutes::kBase) + "requests",
       [&] {
         return state->sync->rotation_create("first vault password 1", "second vault password 2", false, false)
             .has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(code_login(testing::kEmail));
    ASSERT_TRUE(state->vault->open_with_key(gen.key, VaultService::config_for(gen.meta, 15)));
    ASSERT_TRUE(state->sync->pull());
    std::promise<void> release;
    auto running = run_held_at_the_backend(c.path, "", release.get_future().share(), c.run);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = std::async(std::launch::async, [&] { return logout(c.reason == LogoutReason::SessionExpired ? std::optional(state->auth->session_generation()) : std::nullopt, handle(), *state, c.reason); });
    const bool in_bound = out.wait_for(kSignOutPushLimit + std::chrono::seconds(5)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - t0;
    const bool ended_first = running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    release.set_value();
    backend.set_gate(nullptr);
    ASSERT_TRUE(in_bound);
    EXPECT_LT(took, kSignOutPushLimit);
    ASSERT_TRUE(out.get());
    EXPECT_TRUE(ended_first);
    EXPECT_FALSE(running.get());
    EXPECT_FALSE(auth().is_authenticated());
    EXPECT_FALSE(state->sync->rotation_open());
    EXPECT_FALSE(std::filesystem::exists(*state->db->rotation_marker_path()));
  }
}

// The session expires while a password change's commit is out: the expiry ends it within its
// bound, and the change's marker survives as it does a kill mid-commit, so the next unlock with
// the new password takes the change on to the end.
TEST_F(SignOutWithSync, AnExpiryEndsACommitInFlightAndItsMarkerTakesTheChangeOn) {
  standin::RotationRoutes rot{backend, routes, cloud};
  rot.set_approval_origin(canonical_origin(ApiEnv::Prod));
  const auto gen = *vault_crypto_v2::mint_generation("first vault password 1");
  cloud.set_settings(testing::kUser, json{{"vault_meta", json(wire::to_ordered_json(gen.meta))}}.dump());
  ASSERT_TRUE(code_login(testing::kEmail));
  ASSERT_TRUE(state->vault->open_with_key(gen.key, VaultService::config_for(gen.meta, 15)));
  ASSERT_TRUE(state->sync->pull());
  ASSERT_TRUE(state->sync->rotation_create("first vault password 1", "second vault password 2", false, false));
  ASSERT_TRUE(state->sync->rotation_stage(false));
  ASSERT_TRUE(rot.approve(rot.latest_request()->id));
  auto ready = state->sync->rotation_stage(false);
  ASSERT_TRUE(ready) << ready.error().message;
  ASSERT_EQ((*ready)["state"], "ready");
  const std::string new_id = state->sync->open_transition()->meta.vault_id;
  const std::string marker = *state->db->rotation_marker_path();

  // The commit as its command runs it: under the session permit, then the finish.
  std::promise<void> release;
  auto commit = run_held_at_the_backend(std::string(standin::RotationRoutes::kBase) + "commit", "",
                                        release.get_future().share(), [&]() -> Status {
                                          auto permit = state->auth->session_work();
                                          if (!permit) return std::unexpected(permit.error());
                                          if (auto r = state->sync->rotation_commit(); !r)
                                            return std::unexpected(r.error());
                                          return state->sync->finish_rotation();
                                        });
  const auto t0 = std::chrono::steady_clock::now();
  auto out = std::async(std::launch::async, [&] { return expire(); });
  const bool in_bound = out.wait_for(kSignOutPushLimit + std::chrono::seconds(5)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - t0;
  const bool ended_first = commit.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  release.set_value();
  backend.set_gate(nullptr);  // the held commit reaches the backend after all, its reply unread
  ASSERT_TRUE(in_bound);
  EXPECT_LT(took, kSignOutPushLimit);
  ASSERT_TRUE(out.get());
  EXPECT_TRUE(ended_first);
  auto ended = commit.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Rotation network failure; retry to reconcile");
  EXPECT_FALSE(auth().is_authenticated());
  EXPECT_FALSE(state->sync->rotation_open());
  ASSERT_TRUE(std::filesystem::exists(marker));
  for (int i = 0; i < 500 && rot.commits() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(rot.commits(), 1u);

  ASSERT_TRUE(code_login(testing::kEmail));
  auto with_old = state->sync->recover_transition("first vault password 1");
  ASSERT_FALSE(with_old);
  EXPECT_EQ(with_old.error().message, "Enter the new vault password to recover this password change");
  auto recovered = state->sync->recover_transition("second vault password 2");
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(*recovered);
  ASSERT_TRUE(state->sync->finish_rotation());
  EXPECT_EQ(state->vault->get_vault_id(), new_id);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(rot.commits(), 1u);
}

// An account switch while the cycle drains the queued edits: the edit whose request is out is
// ended, and the ones after it are not sent under the next account's session; all of them stay
// queued in the first account's file.
TEST_F(SignOutWithSync, AnAccountSwitchMidDrainLeavesTheQueuedEditsWithTheirAccount) {
  AutoSyncService cycle(state->sync, state->auth, state->db, std::chrono::seconds(120), *clk);
  ASSERT_TRUE(code_login(testing::kEmail));
  for (const char* id : {"g-1", "g-2"}) {
    const Group g = testing::group_of(id, id);
    ASSERT_TRUE(testing::queue_group_edit(*state->db, g));
  }
  std::promise<void> release;
  auto running = run_held_at_the_backend(standin::SyncRoutes::kPath, "g-1", release.get_future().share(),
                                         [&] { (void)cycle.sync_cycle(); });
  ASSERT_TRUE(code_login("bob@example.org"));
  const bool ended = running.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  release.set_value();
  running.wait();
  backend.set_gate(nullptr);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(cloud.record("u-200", "groups", "g-1"));
  EXPECT_FALSE(cloud.record("u-200", "groups", "g-2"));
  ASSERT_TRUE(code_login(testing::kEmail));
  EXPECT_EQ(state->db->coverage_pending_entities()->size(), 2u);
}

// Account work that is not the engine's (here a permit held, as a connection holds it) still
// running at the bound: a user's sign-out is refused in words with nothing changed, while an
// expiry, which cannot be refused, waits on and completes once the work ends.
TEST_F(SignOutWithSync, AccountWorkStillRunningAtTheBoundRefusesASignOutInWords) {
  ASSERT_TRUE(code_login(testing::kEmail));
  {
    auto permit = state->auth->session_work();
    ASSERT_TRUE(permit);
    auto refused = sign_out();
    ASSERT_FALSE(refused);
    // The page puts "Signing out: " in front.
    EXPECT_EQ(refused.error().message,
              "Work for this account is still running (a connection or a vault unlock). Try again in a moment.");
    EXPECT_TRUE(auth().is_authenticated());
    EXPECT_TRUE(sink->events("auth:loggedOut").empty());
  }
  std::optional<FairRwLock::SharedGuard> permit;
  permit.emplace(std::move(*state->auth->session_work()));
  auto expired = std::async(std::launch::async, [&] { return expire(); });
  EXPECT_EQ(expired.wait_for(kSignOutPushLimit + std::chrono::milliseconds(500)), std::future_status::timeout);
  permit.reset();
  ASSERT_EQ(expired.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(expired.get());
  EXPECT_FALSE(auth().is_authenticated());
  EXPECT_TRUE(logs.contains("WARN [Auth] Session expiry waits past its bound for account work still running"));
}

}  // namespace
}  // namespace kt

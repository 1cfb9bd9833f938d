#include "app/services/account/session_expiry.hpp"

#include "app/env/qm_http_client.hpp"
#include "testing/support/auth_test_support.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::Reply;
using testing::AuthFixture;
using namespace std::chrono_literals;

using Logout = AuthFixture;

std::vector<std::string> without_releases(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (!c.starts_with("release ")) out.push_back(c);
  return out;
}

TEST_F(Logout, AUserLogoutLeavesLiveWorkRunningAndSignsOut) {
  const std::string sid = sign_in();
  ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
  testing::write_file(app_data.path() / "opencode-tabs" / "tab1" / "config.json", "{}");

  ASSERT_TRUE(logout(std::nullopt, handle(), *state, LogoutReason::User));
  EXPECT_EQ(without_releases(recorded.log()),
            (std::vector<std::string>{"coverage_can_leave_account", "try_coverage_lock", "local_transition_guard",
                                      "ensure_no_local_transition", "mesh_begin_account_change", "clear_user_data",
                                      "vault_lock", "clear_sync_account_state", "track logout",
                                      "tracker_update_session none none"}));
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "user"}}}));
  EXPECT_EQ(logs.matching("[Auth] Logout complete").back(), "[Auth] Logout complete session_expired:false");
  EXPECT_FALSE(auth().logout_expired());
  EXPECT_FALSE(auth().get_session());
  EXPECT_FALSE(session_file_exists());
  EXPECT_FALSE(state->paths->user_key());
  EXPECT_TRUE(std::filesystem::exists(app_data.path() / "opencode-tabs" / "tab1"));
  // The guards go in reverse: mesh at step 14, then transition and coverage at the end.
  auto calls = recorded.log();
  auto pos = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(pos("release mesh"), pos("track logout"));
  EXPECT_LT(pos("release transition"), pos("release coverage"));
}

TEST_F(Logout, AnExpiryLogoutStopsEverythingForTheAccount) {
  sign_in();
  for (const char* tab : {"a", "b"}) testing::write_file(app_data.path() / "opencode-tabs" / tab / "x", "1");
  ASSERT_TRUE(logout(auth().session_generation(), handle(), *state, LogoutReason::SessionExpired));
  EXPECT_EQ(without_releases(recorded.log()),
            (std::vector<std::string>{"mesh_begin_account_change", "coverage_lock", "local_transition_guard",
                                      "cancel_ssh_sessions", "stop_port_forwards", "disconnect_ssh", "kill_ptys",
                                      "disconnect_sftp", "stop_vpn", "drop_pending_transitions",
                                      "clear_expired_user_data", "vault_lock", "clear_sync_account_state",
                                      "track logout", "tracker_update_session none none"}));
  EXPECT_TRUE(std::filesystem::is_empty(app_data.path() / "opencode-tabs"));
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "session_expired"}}}));
  EXPECT_TRUE(logs.contains("INFO [Auth] Logout complete session_expired:true"));
  EXPECT_TRUE(auth().logout_expired());
  sign_in();
  EXPECT_FALSE(auth().logout_expired());
}

TEST_F(Logout, AnExpiryForAReplacedSessionDoesNothing) {
  sign_in();
  const auto old = auth().session_generation();
  sign_in();
  ASSERT_TRUE(logout(old, handle(), *state, LogoutReason::SessionExpired));
  EXPECT_TRUE(recorded.log().empty());
  EXPECT_TRUE(sink->events("auth:loggedOut").empty());
  EXPECT_TRUE(auth().get_session());
}

TEST_F(Logout, AUserLogoutIsRefusedWhileCoverageOrAPasswordChangeIsUnfinished) {
  sign_in();
  struct Case {
    std::function<void()> setup;
    const char* error;
  };
  const Case cases[] = {
      {[&] { recorded.coverage_busy = true; }, "COVERAGE_BUSY"},
      {[&] { recorded.coverage_error = "COVERAGE_RESUME_REQUIRED"; }, "COVERAGE_RESUME_REQUIRED"},
      {[&] { recorded.transition_error = "Finish or cancel the vault password change first"; },
       "Finish or cancel the vault password change first"},
      {[&] { recorded.mesh_error = "mesh is busy"; }, "mesh is busy"},
  };
  for (const auto& c : cases) {
    recorded.coverage_busy = false;
    recorded.coverage_error.reset();
    recorded.transition_error.reset();
    recorded.mesh_error.reset();
    c.setup();
    auto r = logout(std::nullopt, handle(), *state, LogoutReason::User);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(auth().get_session());
    EXPECT_TRUE(session_file_exists());
  }
  auto calls = recorded.log();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "clear_user_data"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "vault_lock"), 0);
  EXPECT_TRUE(sink->events("auth:loggedOut").empty());
}

TEST_F(Logout, AnExpiryLogoutGoesOnThroughMeshAndDatabaseFailures) {
  sign_in();
  ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
  recorded.mesh_error = "mesh daemon gone";
  recorded.clear_error = "disk I/O error";
  recorded.transition_error = "Finish or cancel the vault password change first";
  ASSERT_TRUE(logout(auth().session_generation(), handle(), *state, LogoutReason::SessionExpired));
  EXPECT_TRUE(logs.contains("ERROR [Auth] Mesh account cleanup failed error:mesh daemon gone"));
  EXPECT_TRUE(logs.contains("ERROR [Auth] User data cleanup failed error:disk I/O error"));
  EXPECT_FALSE(state->paths->user_key());
  EXPECT_FALSE(auth().get_session());
  EXPECT_EQ(sink->events("auth:loggedOut").size(), 1u);
}

TEST_F(Logout, WithoutTelemetryTheEventStillGoesOut) {
  sign_in();
  auto n = recorded.make();
  n.tracker_track = nullptr;
  n.tracker_update_session = nullptr;
  auth().set_neighbours(n);
  ASSERT_TRUE(logout(std::nullopt, handle(), *state, LogoutReason::User));
  EXPECT_EQ(sink->events("auth:loggedOut").size(), 1u);
  auto calls = recorded.log();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "track logout"), 0);
}

using Expiry = AuthFixture;

TEST_F(Expiry, TenConcurrentExpiredRepliesGiveOneLogout) {
  sign_in();
  backend.on("GET", "/api/thing", [](const standin::Request&) { return Reply::json(401, {{"status", -5}}); });
  auto ctx = *auth().request_context();
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      QMHttpClient c({.session = ctx});
      auto r = c.get(service_origin() + "/api/thing");
      EXPECT_EQ(r.error().code, "HTTP_STATUS_ERROR");
    }));
  for (auto& f : calls) f.get();
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "session_expired"}}}));
  EXPECT_FALSE(auth().get_session());
  EXPECT_TRUE(auth().logout_expired());

  // A reply for the old generation, and one for a hand-made context, start nothing more.
  sign_in();
  ctx.observe(401, R"({"status":-5})", false);
  auto hand = SessionRequest::make(0, "x", nullptr);
  hand.observe(401, R"({"status":-5})", false);
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_EQ(sink->events("auth:loggedOut").size(), 1u);
  EXPECT_TRUE(auth().is_authenticated());
}

}  // namespace
}  // namespace kt

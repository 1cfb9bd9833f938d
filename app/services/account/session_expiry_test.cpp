/*
 * Runs logout() and the expiry observer against recorded neighbour hooks and a scripted backend.
 * The recorder logs each hook call and guard release in order, so the two kinds of logout can be
 * compared step by step, and its error fields make chosen hooks fail. The expiry tests send real
 * HTTP replies through a request context and call wait_idle() before checking, because the logout
 * they may start runs on a worker. What counts as signed out is checked in the service, on disk
 * and in the emitted events.
 */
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

// Guard releases are dropped so that the expected lists show just the order of the hook calls;
// where releases matter they are checked by position.
std::vector<std::string> without_releases(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (!c.starts_with("release ")) out.push_back(c);
  return out;
}

TEST_F(Logout, AUserLogoutLeavesLiveWorkRunningAndSignsOut) {
  const std::string sid = sign_in();
  // Gives the paths a user scope, so that finding no user key after the logout shows it was
  // cleared.
  ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
  // A tab folder that must survive: removing these belongs to the expiry path, and a user's logout
  // leaves live work alone.
  testing::write_file(app_data.path() / "opencode-tabs" / "tab1" / "config.json", "{}");

  ASSERT_TRUE(logout(std::nullopt, handle(), *state, LogoutReason::User));
  // An open password change is refused before anything waits, and again under the lock.
  EXPECT_EQ(without_releases(recorded.log()),
            (std::vector<std::string>{"ensure_no_local_transition", "coverage_can_leave_account", "try_coverage_lock",
                                      "local_transition_guard",
                                      "ensure_no_local_transition", "mesh_begin_account_change", "revoke_shares",
                                      "clear_user_data", "vault_lock", "clear_sync_account_state", "track logout",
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
  // Gives the index of the first matching call, or the length of the log when there is none.
  auto pos = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  // The mesh guard has to go before telemetry is told, while the other guards are held until the
  // end.
  EXPECT_LT(pos("release mesh"), pos("track logout"));
  EXPECT_LT(pos("release transition"), pos("release coverage"));
}

TEST_F(Logout, AnExpiryLogoutStopsEverythingForTheAccount) {
  sign_in();
  for (const char* tab : {"a", "b"}) testing::write_file(app_data.path() / "opencode-tabs" / tab / "x", "1");
  // Passing the current generation gets the call past the stale check, as the observer's job
  // would.
  ASSERT_TRUE(logout(auth().session_generation(), handle(), *state, LogoutReason::SessionExpired));
  // Compared with the user's list, the mesh comes first, coverage is waited for and not tried,
  // nothing is asked that could refuse, and the live connections are stopped before any data is
  // cleared.
  EXPECT_EQ(without_releases(recorded.log()),
            (std::vector<std::string>{"mesh_begin_account_change", "coverage_lock", "local_transition_guard",
                                      "cancel_ssh_sessions", "stop_port_forwards", "disconnect_ssh", "kill_ptys",
                                      "disconnect_sftp", "stop_vpn", "drop_pending_transitions", "revoke_shares",
                                      "clear_expired_user_data", "vault_lock", "clear_sync_account_state",
                                      "track logout", "tracker_update_session none none"}));
  // The tab folders are gone while their parent directory stays.
  EXPECT_TRUE(std::filesystem::is_empty(app_data.path() / "opencode-tabs"));
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "session_expired"}}}));
  EXPECT_TRUE(logs.contains("INFO [Auth] Logout complete session_expired:true"));
  EXPECT_FALSE(session_file_exists());
  build_state();  // a restart still knows why the session ended
  EXPECT_TRUE(auth().logout_expired());
  // Read twice on purpose: asking for the reason must not use it up.
  EXPECT_TRUE(auth().logout_expired());
  sign_in();
  // The sign-in replaced the stored reason, so this restart must not bring the expiry back.
  build_state();
  EXPECT_FALSE(auth().logout_expired());
  EXPECT_FALSE(auth().logout_expired());
}

TEST_F(Logout, AnExpiryForAReplacedSessionDoesNothing) {
  sign_in();
  const auto old = auth().session_generation();
  // Signing in again moves the generation, so "old" now belongs to a session that has been
  // replaced.
  sign_in();
  ASSERT_TRUE(logout(old, handle(), *state, LogoutReason::SessionExpired));
  // The stale check comes before the first hook, so not even a guard is taken.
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
  // The cases stop at different depths. An open password change is refused before any waiting,
  // coverage is refused after the drain, and the mesh error comes last, when the other checks have
  // passed.
  const Case cases[] = {
      {[&] { recorded.coverage_busy = true; }, "COVERAGE_BUSY"},
      {[&] { recorded.coverage_error = "COVERAGE_RESUME_REQUIRED"; }, "COVERAGE_RESUME_REQUIRED"},
      {[&] { recorded.transition_error = "Finish or cancel the vault password change first"; },
       "Finish or cancel the vault password change first"},
      {[&] { recorded.mesh_error = "mesh is busy"; }, "mesh is busy"},
  };
  for (const auto& c : cases) {
    // The recorder keeps its settings between passes, so they are all reset before the case
    // switches on its own.
    recorded.coverage_busy = false;
    recorded.coverage_error.reset();
    recorded.transition_error.reset();
    recorded.mesh_error.reset();
    c.setup();
    auto r = logout(std::nullopt, handle(), *state, LogoutReason::User);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    // The same session serves all the cases, so a refusal that signed out would also break the
    // passes after it.
    EXPECT_TRUE(auth().get_session());
    EXPECT_TRUE(session_file_exists());
  }
  // The log covers all four refusals together: none of them got as far as clearing data or locking
  // the vault.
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
  // This would refuse a user's logout. An expiry does not ask, so the message must not stop it.
  recorded.transition_error = "Finish or cancel the vault password change first";
  ASSERT_TRUE(logout(auth().session_generation(), handle(), *state, LogoutReason::SessionExpired));
  EXPECT_TRUE(logs.contains("ERROR [Auth] Mesh account cleanup failed error:mesh daemon gone"));
  EXPECT_TRUE(logs.contains("ERROR [Auth] User data cleanup failed error:disk I/O error"));
  // The mesh step failed, so the path scope was cleared by the fallback in logout() itself.
  EXPECT_FALSE(state->paths->user_key());
  EXPECT_FALSE(auth().get_session());
  EXPECT_EQ(sink->events("auth:loggedOut").size(), 1u);
}

TEST_F(Logout, WithoutTelemetryTheEventStillGoesOut) {
  sign_in();
  auto n = recorded.make();
  // Empty hooks stand for a build or run without telemetry; logout() tests each before the call,
  // so the event before them is not affected.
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
  // A 401 whose JSON status is -5 is what the observer takes as an expired session.
  backend.on("GET", "/api/thing", [](const standin::Request&) { return Reply::json(401, {{"status", -5}}); });
  // One context shared by ten threads means one generation in ten replies, so a single claim can
  // succeed and the other nine return without starting a job.
  auto ctx = *auth().request_context();
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      QMHttpClient c({.session = ctx});
      auto r = c.get(service_origin() + "/api/thing");
      // Each caller still gets its own HTTP error; the logout is a side effect and does not
      // replace the result.
      EXPECT_EQ(r.error().code, "HTTP_STATUS_ERROR");
    }));
  for (auto& f : calls) f.get();
  // The logout was handed to a worker, so the requests can be finished before it is. Without this
  // wait the checks below would race with it.
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "session_expired"}}}));
  EXPECT_FALSE(auth().get_session());
  EXPECT_TRUE(auth().logout_expired());

  // A reply for the old generation, and one for a hand-made context, start nothing more.
  sign_in();
  // This context carries the generation of the session that expired, so its claim fails and the
  // new session stays.
  ctx.observe(401, R"({"status":-5})", false);
  auto hand = SessionRequest::make(0, "x", nullptr);
  hand.observe(401, R"({"status":-5})", false);
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_EQ(sink->events("auth:loggedOut").size(), 1u);
  EXPECT_TRUE(auth().is_authenticated());
}

TEST_F(Expiry, AMalformedLoginStateReplyIsAnErrorOfItsRequestAndSignsNobodyOut) {
  const std::string sid = sign_in();
  ASSERT_TRUE(session_file_exists());
  // The smallest complete reply that ends a session, 27 bytes long. The cut cases below send parts
  // of it, and the last loop sends it whole.
  const std::string whole = R"({"data":{"is_login":false}})";
  struct Case {
    Reply reply;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  // Each reply comes close to saying the session is over but must not be believed. The status
  // 18446744073709551611 is 2^64 - 5, which would turn into -5 if it wrapped to 64 bits. A cut at
  // 20 bytes stops just before "false". Where all 27 bytes arrive but 35 were announced, the text
  // parses and the body is still incomplete. The last case sends over 1 MiB against a limit of 64
  // KiB.
  const Case cases[] = {
      {Reply::text(200, R"({"data":{"is_login":true,"is_login":false}})", "application/json"),
       "User info parse failed: duplicate field `is_login`"},
      {Reply::text(200, R"({"data":{"is_login":true},"data":{"is_login":false}})", "application/json"),
       "User info parse failed: duplicate field `data`"},
      {Reply::text(401, R"({"status":0,"status":-5})", "application/json"), "User info HTTP 401"},
      {Reply::text(401, R"({"status":18446744073709551611})", "application/json"), "User info HTTP 401"},
      {Reply::text(200, R"({"data":{"is_login":"false"}})", "application/json"),
       R"(User info parse failed: invalid type: string "false", expected a boolean)"},
      {Reply::text(200, R"({"data":[false]})", "application/json"),
       "User info parse failed: invalid type: sequence, expected struct IsLoginData"},
      // The envelope around "is_login": false must be whole for it to end anything.
      {Reply::text(200, R"({"status":"0","data":{"is_login":false}})", "application/json"),
       R"(User info parse failed: invalid type: string "0", expected status 0)"},
      {Reply::text(200, R"({"status":0.0,"data":{"is_login":false}})", "application/json"),
       "User info parse failed: invalid type: floating point `0.0`, expected status 0"},
      {Reply::text(200, R"({"status":null,"data":{"is_login":false}})", "application/json"),
       "User info parse failed: invalid type: null, expected status 0"},
      {Reply::text(200, R"({"status":true,"data":{"is_login":false}})", "application/json"),
       "User info parse failed: invalid type: boolean `true`, expected status 0"},
      {Reply::text(200, R"({"status":-5,"data":{"is_login":false}})", "application/json"),
       "User info parse failed: invalid value: integer `-5`, expected status 0"},
      {Reply::text(200, R"({"data":{"is_login":null}})", "application/json"),
       "User info parse failed: invalid type: null, expected a boolean"},
      {Reply::text(200, R"({"data":{"is_login":false,"tolven_name":7}})", "application/json"),
       "User info parse failed: invalid type: integer `7`, expected a string"},
      // Says nothing about the session either way.
      {Reply::text(200, R"({"status":0,"data":{}})", "application/json"), "Session not valid (is_login=false)"},
      {Reply::text(200, "{\"data\":{\"is_login\":false,\"tolven_name\":\"a\r\nb\"}}", "application/json"),
       "User info parse failed: ..."},
      {Reply::text(200, whole + std::string(1, '\0'), "application/json"), "User info parse failed: ..."},
      {Reply::text(200, "{\"data\":{\"is_login\":true,\"tolven_name\":\"\xff\"}}", "application/json"),
       "User info parse failed: ..."},
      // Cut at several points, closed or reset: the client's own words, never a reading.
      {Reply::cut(200, whole.substr(0, 1), whole.size()), "error reading a body from connection: ..."},
      {Reply::cut(200, whole.substr(0, 20), whole.size()), "error reading a body from connection: ..."},
      {Reply::cut(200, whole.substr(0, whole.size() - 1), whole.size()), "error reading a body from connection: ..."},
      {Reply::cut(200, whole, whole.size() + 8), "error reading a body from connection: ..."},
      {Reply::cut(200, whole.substr(0, 20), whole.size(), true), "error reading a body from connection: ..."},
      {Reply::cut(200, whole, whole.size() + 8, true), "error reading a body from connection: ..."},
      {Reply::cut(401, R"({"status":-5)", 64, true), "error reading a body from connection: ..."},
      {Reply::text(200, R"({"data":{"is_login":false,"pad":")" + std::string(1 << 20, 'x') + "\"}}",
                   "application/json"),
       "body exceeds the limit of 64 KiB"},
  };
  // There is no new sign-in between passes, so each one also depends on the earlier replies having
  // left the session alone.
  for (const auto& c : cases) {
    backend.script("GET", "/api/is_login", {c.reply});
    auto r = validate_session(*auth().request_context());
    ASSERT_FALSE(r) << c.error;
    // The three dots are cut off and the rest is compared as a prefix, for messages whose endings
    // come from the parser or the connection.
    if (c.error.ends_with("..."))
      EXPECT_TRUE(r.error().message.starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.error);
    // A logout started by mistake would still be on its worker here; waiting lets it finish so
    // that the checks can catch it.
    ASSERT_TRUE(auth().wait_idle());
    EXPECT_TRUE(auth().is_authenticated()) << c.error;
    EXPECT_EQ(auth().get_session(), sid) << c.error;
    EXPECT_TRUE(session_file_exists()) << c.error;
    EXPECT_TRUE(sink->events("auth:loggedOut").empty()) << c.error;
  }

  // Any other backend call: a 401 whose "status" is given twice is that call's error alone.
  backend.on("GET", "/api/thing", [](const standin::Request&) {
    return Reply::text(401, R"({"status":0,"status":-5})", "application/json");
  });
  // Uses a context from the service, so the reply does reach the expiry observer and it is the
  // duplicate field that stops it from counting.
  QMHttpClient c({.session = *auth().request_context()});
  EXPECT_EQ(c.get(service_origin() + "/api/thing").error().code, "HTTP_STATUS_ERROR");
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_TRUE(auth().is_authenticated());
  EXPECT_TRUE(session_file_exists());

  // The same reply read once and whole says the session is over, with or without its status 0.
  for (const std::string& body : {whole, std::string(R"({"status":0,"data":{"is_login":false,"tolven_name":null}})")}) {
    backend.script("GET", "/api/is_login", {Reply::text(200, body, "application/json")});
    // The text is the same as for the empty "data" object above, so the message alone does not
    // tell whether a logout follows; the checks after the wait do.
    EXPECT_EQ(validate_session(*auth().request_context()).error().message, "Session not valid (is_login=false)");
    ASSERT_TRUE(auth().wait_idle());
    EXPECT_FALSE(auth().is_authenticated()) << body;
    EXPECT_FALSE(session_file_exists()) << body;
    EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "session_expired"}}})) << body;
    // Clearing the events and signing in again gives the second body a fresh session and lets it
    // expect exactly one event too.
    sink->clear();
    sign_in();
  }
}

}  // namespace
}  // namespace kt

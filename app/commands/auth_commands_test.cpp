/*
 * Drives the auth_ commands through a dispatcher and checks their replies together with the
 * backend's requests, the emitted events, the log lines and the stored session. The fixture
 * supplies the state, the shell and a scriptable backend, and each test sends its commands through
 * one synchronous helper. Where a command has to be caught halfway, it runs on a second thread
 * while the test changes the account or delivers the login link. Work that the account service
 * does in the background is waited for before its results are checked.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/commands/commands.hpp"
#include "testing/support/auth_test_support.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::Reply;

class AuthCommands : public testing::AuthFixture {
 protected:
  // The base fixture goes first, because the dispatcher is built on the state and shell that it
  // prepares.
  void SetUp() override {
    AuthFixture::SetUp();
    make_dispatcher();
  }
  void make_dispatcher() {
    dispatcher = std::make_unique<Dispatcher>(*state, *shell);
    register_all_commands(*dispatcher);
  }
  CommandReply call(std::string_view name, json payload = json::object()) {
    return dispatcher->call_sync(name, std::move(payload));
  }
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(AuthCommands, SignedOutAnswers) {
  EXPECT_EQ(*call("auth_is_authenticated"), false);
  EXPECT_EQ(*call("auth_get_session"), nullptr);
  EXPECT_EQ(*call("auth_get_api_origin"), nullptr);
  EXPECT_EQ(*call("auth_get_user_info"), (json{{"email", nullptr}, {"userName", nullptr}}));
  EXPECT_EQ(call("auth_validate_session").error(), "Not authenticated");
  EXPECT_EQ(*call("auth_logout_expired"), false);
  EXPECT_EQ(*call("auth_login_cancel"), nullptr);
  // Without a session there is no request context, so user info and validation answer before
  // anything is sent.
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(logs.contains("INFO [Auth] auth_is_authenticated result:false"));
  EXPECT_TRUE(logs.contains("INFO [Auth] auth_get_session has_session:false"));
}

TEST_F(AuthCommands, SetSessionStoresAMaskedIdOnTheCanonicalOrigin) {
  struct Case {
    std::string id, logged;
  };
  // Ten characters show three at each end, six are hidden completely, and an empty id is logged as
  // a marker. All three calls still reply null.
  for (const auto& c : {Case{"abcdefghij", "abc***hij"}, Case{"abcdef", "***"}, Case{"", "<empty>"}}) {
    EXPECT_EQ(*call("auth_set_session", {{"sessionId", c.id}}), nullptr);
    EXPECT_TRUE(logs.contains("INFO [Auth] auth_set_session session_id:" + c.logged)) << c.id;
  }
  // A missing argument is refused with an error that names it.
  EXPECT_EQ(call("auth_set_session", json::object()).error().get<std::string>().find("sessionId") != std::string::npos,
            true);
  // Storing a session this way announces no login or logout to the front end.
  EXPECT_TRUE(sink->all().empty());
}

TEST_F(AuthCommands, SessionCommandsFollowTheStoredSession) {
  const std::string sid = sign_in(testing::kEmail, testing::kUser, "https://eu." + primary_domain());
  EXPECT_EQ(*call("auth_is_authenticated"), true);
  EXPECT_EQ(*call("auth_get_session"), sid);
  EXPECT_EQ(*call("auth_get_api_origin"), "https://eu." + primary_domain());
  EXPECT_EQ(*call("auth_validate_session"), nullptr);
  // The request went to the session's own regional host.
  EXPECT_EQ(backend.requests("GET", "/api/is_login").back().host, "eu." + primary_domain());

  // No cached e-mail: fetched once, stored, then answered from the cache.
  EXPECT_EQ(*call("auth_get_user_info"), (json{{"email", testing::kEmail}, {"userName", "Ada"}}));
  EXPECT_EQ(*call("auth_get_user_info"), (json{{"email", testing::kEmail}, {"userName", "Ada"}}));
  // One request came from auth_validate_session and one from the first user-info call. The second
  // user-info call added none.
  EXPECT_EQ(backend.count("GET", "/api/is_login"), 2u);
  EXPECT_TRUE(logs.contains("INFO [Auth] auth_get_user_info email:" + testing::kEmail));

  routes.expire_session(sid);
  auto r = call("auth_validate_session");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "User info HTTP 401");
  // The 401 starts the logout in the background, so its event can be checked only once the service
  // is idle.
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "session_expired"}}}));
  EXPECT_EQ(*call("auth_logout_expired"), true);
  // Asked twice on purpose: reading the flag does not clear it.
  EXPECT_EQ(*call("auth_logout_expired"), true);
  EXPECT_EQ(*call("auth_is_authenticated"), false);
}

TEST_F(AuthCommands, UserInfoOfAReplacedSessionIsNotStored) {
  sign_in();
  backend.script("GET", "/api/is_login",
                 {Reply::json(200, {{"data", {{"is_login", true}, {"tolven_email", "late@x"}}}})});
  // The reply is held until the account has changed under the running command.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  backend.set_gate([released](const standin::Request& req) {
    if (req.path == "/api/is_login") released.wait();
  });
  auto pending = std::async(std::launch::async, [&] { return call("auth_get_user_info"); });
  // Once the request has arrived, the command has already taken the first account's context.
  // Signing in as Bob earlier would leave nothing outdated to reject.
  EXPECT_TRUE(backend.wait_for("GET", "/api/is_login", 1, std::chrono::seconds(10)));
  sign_in("bob@example.org", "u-200");
  release.set_value();
  auto r = pending.get();
  backend.set_gate(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Account changed");
  EXPECT_FALSE(auth().get_email());

  backend.script("GET", "/api/is_login", {Reply::json(500, {})});
  // A failed fetch is not an error for the caller: it gets both keys as null, and the cause goes
  // to the log.
  EXPECT_EQ(*call("auth_get_user_info"), (json{{"email", nullptr}, {"userName", nullptr}}));
  EXPECT_TRUE(logs.contains("WARN [Auth] auth_get_user_info fetch failed error:User info HTTP 500"));
}

TEST_F(AuthCommands, LoginStartAwaitAndLogoutThroughTheDispatcher) {
  auto url = call("auth_login_start", {{"provider", "apple"}});
  ASSERT_TRUE(url) << url.error().dump();
  // Waiting blocks until the link is delivered, so it needs its own thread. A null reauthOnly is
  // accepted like an omitted one.
  auto waiting = std::async(std::launch::async, [&] { return call("auth_await_callback", {{"reauthOnly", nullptr}}); });
  handle_deep_link("kestruneterminal://auth/callback?code=" +
                   url::percent_encode_unreserved(routes.issue_code(testing::kEmail)));
  auto done = waiting.get();
  ASSERT_TRUE(done) << done.error().dump();
  EXPECT_EQ(*done, nullptr);
  EXPECT_EQ(sink->events("auth:loggedIn").size(), 1u);
  ASSERT_TRUE(auth().wait_idle());

  EXPECT_EQ(*call("auth_clear_session"), nullptr);
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "user"}}}));
  // A logout chosen by the user does not count as an expired one.
  EXPECT_EQ(*call("auth_logout_expired"), false);
  EXPECT_FALSE(session_file_exists());
  EXPECT_EQ(call("auth_await_callback", {{"reauthOnly", "yes"}}).has_value(), false);
}

TEST_F(AuthCommands, CreditsReplyAtOnce) {
  sign_in();
  // The first reply does not wait for the backend and holds nulls; the figures fetched behind it
  // show up in the next call.
  EXPECT_EQ(*call("auth_get_credits"), (json{{"credits", nullptr}, {"membershipType", nullptr}}));
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_EQ(*call("auth_get_credits"), (json{{"credits", 150}, {"membershipType", "plus"}}));
  // The second call may have started another fetch, which must end before the fixture is torn
  // down.
  ASSERT_TRUE(auth().wait_idle());
}

}  // namespace
}  // namespace kt

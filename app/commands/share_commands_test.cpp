// The share commands through the dispatcher against the stand-in's share routes, and the two
// places that revoke what they leave behind: the exit request and the update install.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/api_origin.hpp"
#include "app/env/app_paths.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/region_directory.hpp"
#include "app/main/account_wiring.hpp"
#include "app/main/exit_teardown.hpp"
#include "app/main/update_wiring.hpp"
#include "app/main/wiring.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/account/session_expiry.hpp"
#include "app/services/share/share_broker.hpp"
#include "app/services/update/updater.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/share_routes.hpp"
#include "testing/support/auth_test_support.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Tokens = std::vector<std::string>;

const std::string kEmail = "ada@example.org";

// The five fields a create cannot do without. The password is empty yet present: leaving the key
// out is refused, while "" passes. The two lists and the input flag are omitted, so tests that use
// this as it stands also cover their defaults.
json minimal_args() {
  return {{"sessionLabel", "build"}, {"hostLabel", "web-1"}, {"password", ""}, {"cols", 80}, {"rows", 24}};
}

struct ShareCommands : ::testing::Test {
  standin::Backend backend;
  standin::AuthRoutes auth_routes{backend};
  standin::ShareRoutes routes{backend, auth_routes};
  bool exported = (backend.export_env(), true);
  testing::TempDir dir{"kt-share-cmd"};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>(sink);
  AppState state;
  Dispatcher d{state, *shell};

  // The region directory and the cache cleared here outlive a single test, so they are reset
  // before anything is built on them. The account has to be registered before a session can be
  // created for it in the last line.
  ShareCommands() {
    RegionDirectory::instance().reset_for_tests();
    native_waf::clear_cache();
    auth_routes.add_account({"u-1", kEmail, "Ada", std::nullopt, 150, "plus"});
    state.paths = std::make_shared<AppPaths>(dir.path());
    state.auth = AuthService::create(dir / "session.json");
    state.share_broker = std::make_shared<ShareBroker>(BrokerBase{service_origin(), state.auth, state.paths, "dev-1"});
    register_share_commands(d);
    EXPECT_TRUE(state.auth->set_session(auth_routes.create_session(kEmail)));
  }
  // Waits for the auth service's background work while the backend can still answer it, then takes
  // away any gate before stopping the backend.
  ~ShareCommands() override {
    state.auth->wait_idle();
    backend.set_gate({});
    backend.stop();
  }

  CommandReply call(const char* name, json payload) { return d.call_sync(name, std::move(payload)); }
  // The reply as the page receives it, members in the order they were written.
  std::string page_text(const char* name, json payload) {
    // The callback holds the promise by reference, which works because get() keeps this frame
    // alive until the reply has come. Code that returns earlier needs a shared promise, as
    // call_async below has.
    std::promise<std::string> done;
    auto f = done.get_future();
    EXPECT_TRUE(d.call(name, std::move(payload), [&done](CommandReply r) { done.set_value(page_reply_text(r)); }));
    return f.get();
  }
  std::string create(json args = minimal_args()) {
    auto r = call("share_create", {{"args", std::move(args)}});
    // A failed create is recorded without ending the test, and the caller gets an empty string.
    // The streamed text is evaluated only on failure, so r.error() is not touched when r holds a
    // value.
    EXPECT_TRUE(r) << r.error().dump();
    return r ? (*r)["share_token"].get<std::string>() : std::string();
  }
  // Comparisons of several tokens put only the expected side through sorted(), so they rely on
  // snapshot() giving the tokens in ascending order.
  Tokens active() const { return state.active_shares->snapshot(); }
  static Tokens sorted(Tokens t) {
    std::sort(t.begin(), t.end());
    return t;
  }
};

TEST_F(ShareCommands, CreateAddsRevokeRemovesAndTheReplyKeepsItsKeys) {
  testing::LogCapture logs;
  const std::string reply = page_text("share_create", {{"args", minimal_args()}});
  const auto made = routes.shares();
  ASSERT_EQ(made.size(), 1u) << reply;
  // Compared as text because the order is the point: sorted keys would put publisher_token first,
  // whereas the page gets share_token, share_url, publisher_token, ws_url.
  EXPECT_EQ(reply, R"({"ok":true,"value":{"share_token":")" + made[0].share_token + R"(","share_url":")" +
                       made[0].share_url + R"(","publisher_token":")" + made[0].publisher_token +
                       R"(","ws_url":")" + made[0].ws_url + R"("}})");
  // Absent lists and flag go out as empty lists and false; an empty password as "".
  EXPECT_EQ(made[0].request.dump(),
            R"({"allow_input":false,"allowed_email_suffixes":[],"allowed_emails":[],"cols":80,"host_label":"web-1",)"
            R"("password":"","rows":24,"session_label":"build"})");
  EXPECT_TRUE(logs.contains("INFO [Share] share_create host_label:web-1 allow_input:false"));

  const std::string second = create();
  EXPECT_EQ(active(), sorted({made[0].share_token, second}));

  auto listed = call("share_list", json::object());
  ASSERT_TRUE(listed) << listed.error().dump();
  ASSERT_EQ(listed->size(), 2u);
  // The list comes back in the order of creation, so the share made second is at index 1.
  EXPECT_EQ((*listed)[1]["share_token"], second);
  EXPECT_EQ(active().size(), 2u) << "listing leaves the set alone";

  auto revoked = call("share_revoke", {{"shareToken", made[0].share_token}});
  ASSERT_TRUE(revoked) << revoked.error().dump();
  EXPECT_TRUE(revoked->is_null());
  EXPECT_EQ(active(), Tokens{second});
  EXPECT_EQ(routes.revoked(), Tokens{made[0].share_token});
  // Only the first eight characters of a token go to the log.
  EXPECT_TRUE(logs.contains("INFO [Share] share_revoke token:" + made[0].share_token.substr(0, 8)));

  // A refused revoke still leaves the set, so the exit does not try it again.
  state.active_shares->insert("stale-token");
  auto gone = call("share_revoke", {{"shareToken", "stale-token"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), json({{"code", "not_found"}, {"message", "share not found"}}));
  // By now the token is in neither place: erasing it again changes nothing, and the page still
  // gets the service's error.
  EXPECT_EQ(page_text("share_revoke", {{"shareToken", "stale-token"}}),
            R"({"ok":false,"error":{"code":"not_found","message":"share not found"}})");
  EXPECT_EQ(active(), Tokens{second});
}

TEST_F(ShareCommands, FailuresReachThePageAsCodeAndMessageAndAddNothing) {
  // A 200 reply whose body lacks publisher_token counts as a failure, and no token is added. The
  // script covers one request; the creates further down get the route's own answers.
  backend.script("POST", standin::ShareRoutes::kCreatePath,
                 {standin::Reply::json(200, {{"data", {{"share_token", "t"}, {"share_url", "u"}, {"ws_url", "w"}}}})});
  auto r = call("share_create", {{"args", minimal_args()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().dump(),
            R"({"code":"serialization_error","message":"serialization error: missing field `publisher_token`"})");
  EXPECT_TRUE(active().empty());

  routes.set_quota(1);
  create();
  r = call("share_create", {{"args", minimal_args()}});
  ASSERT_FALSE(r);
  // The message contains a closing bracket followed by a quote, which would end a plain R"(
  // literal, hence the x delimiter.
  EXPECT_EQ(r.error().dump(), R"x({"code":"quota_exceeded","message":"active share quota exceeded (limit 1)"})x");
  EXPECT_EQ(active().size(), 1u);

  // share_list has no session check of its own; not_authenticated comes out of the broker's list()
  // and is passed on.
  state.auth->clear_session();
  auto listed = call("share_list", json::object());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().dump(), R"({"code":"not_authenticated","message":"not authenticated"})");
}

// The record reader registered as CreateShareArgs refuses bad input before the command's handler
// runs, so no case in the table may cause a request.
TEST_F(ShareCommands, ArgumentsAreReadBeforeAnyRequest) {
  auto without = [](const char* key) {
    json a = minimal_args();
    a.erase(key);
    return a;
  };
  auto with = [](const char* key, json v) {
    json a = minimal_args();
    a[key] = std::move(v);
    return a;
  };
  // Argument errors are plain JSON strings with this prefix, unlike the {code, message} object
  // that the handler returns for broker errors.
  const std::string bad = "invalid args `args` for command `share_create`: ";
  struct Case {
    json payload;
    std::string error;
  };
  // Each case breaks one thing. The numbers sit just outside what u32 takes: -1 is below it, 80.5
  // is not whole, and 4294967296 is 2^32, one past the largest value. The array has seven of the
  // eight positional values, so it is refused for its length before its types matter to the
  // message.
  const std::vector<Case> cases = {
      {json::object(), bad + "command share_create missing required key args"},
      {{{"args", without("cols")}}, bad + "missing field `cols`"},
      {{{"args", without("password")}}, bad + "missing field `password`"},
      {{{"args", without("sessionLabel")}}, bad + "missing field `sessionLabel`"},
      {{{"args", without("hostLabel")}}, bad + "missing field `hostLabel`"},
      {{{"args", without("rows")}}, bad + "missing field `rows`"},
      {{{"args", with("cols", -1)}}, bad + "invalid value: integer `-1`, expected u32"},
      {{{"args", with("cols", 80.5)}}, bad + "invalid type: floating point `80.5`, expected u32"},
      {{{"args", with("rows", 4294967296)}}, bad + "invalid value: integer `4294967296`, expected u32"},
      {{{"args", with("allowInput", "yes")}}, bad + "invalid type: string \"yes\", expected a boolean"},
      {{{"args", with("allowedEmails", "a@b.c")}}, bad + "invalid type: string \"a@b.c\", expected a sequence"},
      {{{"args", with("password", nullptr)}}, bad + "invalid type: null, expected a string"},
      {{{"args", json::array({"s", "h", "", json::array(), json::array(), false, 80})}},
       bad + "invalid length 7, expected struct CreateShareArgs with 8 elements"},
  };
  for (const auto& c : cases) {
    auto r = call("share_create", c.payload);
    ASSERT_FALSE(r) << c.payload.dump();
    EXPECT_EQ(r.error(), json(c.error)) << c.payload.dump();
  }
  EXPECT_TRUE(backend.requests().empty());

  // Unknown keys are ignored; the positional form carries the eight values in order.
  json extra = minimal_args();
  extra["colour"] = "red";
  create(extra);
  // The checks below tie positions to fields: index 3 becomes allowed_emails, index 5 allow_input
  // and index 6 cols, which is 100 here.
  create(json::array({"s", "h", "pw", json::array({"a@b.c"}), json::array(), true, 100, 30}));
  auto made = routes.shares();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].request["allowed_emails"], json::array({"a@b.c"}));
  EXPECT_EQ(made[1].request["allow_input"], true);
  EXPECT_EQ(made[1].request["cols"], 100);
}

TEST_F(ShareCommands, ExitRevokesWhatIsLeftOneAfterAnother) {
  const std::string kept = create(), revoked = create(), third = create();
  ASSERT_TRUE(call("share_revoke", {{"shareToken", revoked}}));
  testing::LogCapture logs;
  ExitHandler handler(state, make_teardown_steps(state));
  handler.on_exit_requested();
  EXPECT_TRUE(logs.contains("INFO [Main] ExitRequested — revoking 2 active share(s)"));
  EXPECT_EQ(sorted(routes.revoked()), sorted({kept, revoked, third}));
  EXPECT_TRUE(routes.shares().empty());
}

TEST_F(ShareCommands, ExitGivesUpOnAServiceThatDoesNotAnswer) {
  for (int i = 0; i < 3; ++i) create();
  standin::HeldPath hold(backend, standin::ShareRoutes::kRevokePath);
  TeardownLimits limits;
  // The limit covers the share step as a whole and not each token: one hanging request uses up the
  // 500 ms.
  limits.shares = 500ms;
  ExitHandler handler(state, make_teardown_steps(state), limits);
  handler.on_exit_requested();
  // The first revocation hung past the limit; the other two were never sent.
  EXPECT_TRUE(backend.wait_for("POST", standin::ShareRoutes::kRevokePath, 1));
  EXPECT_EQ(backend.count("POST", standin::ShareRoutes::kRevokePath), 1u);
}

TEST_F(ShareCommands, SigningOutRevokesEveryShareWithTheLeavingSessionFirst) {
  // This link lets the auth service reach the share set; the sign-out below depends on it to
  // revoke anything.
  state.auth->set_neighbours(account_neighbours_from(state));
  const std::string a = create(), b = create();
  // Read before the sign-out, since the session is gone afterwards and the revoke requests have to
  // be compared with it.
  const std::string cookie = "session_id=" + *state.auth->get_session();
  testing::LogCapture logs;
  ASSERT_TRUE(logout(std::nullopt, AppHandle{shell.get()}, *state.auth, LogoutReason::User));
  EXPECT_EQ(sorted(routes.revoked()), sorted({a, b}));
  EXPECT_TRUE(routes.shares().empty()) << "a share outlived its account";
  EXPECT_TRUE(active().empty()) << "the tokens are not the next account's to revoke";
  auto sent = backend.requests("POST", standin::ShareRoutes::kRevokePath);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_EQ(r.header("Cookie"), cookie);
  EXPECT_TRUE(logs.contains("INFO [Auth] revoking 2 active share(s) before the account changes"));
  // Nothing left to revoke at exit.
  ExitHandler handler(state, make_teardown_steps(state));
  // The set is empty after the sign-out, so the exit sends nothing and the count stays at the two
  // revokes already made.
  handler.on_exit_requested();
  EXPECT_EQ(backend.count("POST", standin::ShareRoutes::kRevokePath), 2u);
}

// The update path takes the tokens and revokes them in two separate steps. Taking empties the set
// at once, before any revoke is sent, so a second take returns nothing.
TEST_F(ShareCommands, UpdateInstallTakesEveryTokenAndRevokesIt) {
  const std::string a = create(), b = create();
  InstallSteps steps;
  add_share_cleanup(state, steps);
  const Tokens taken = steps.take_share_tokens();
  EXPECT_EQ(taken, sorted({a, b}));
  EXPECT_TRUE(active().empty()) << "the exit after the restart finds nothing left";
  for (const auto& t : taken) steps.revoke_share(t, {});
  EXPECT_EQ(sorted(routes.revoked()), sorted({a, b}));
  EXPECT_TRUE(steps.take_share_tokens().empty());
}

// The roads by which the signed-in account changes. On each, a share that streams and a second
// create still at the stand-in when the change comes: both end with the leaving session, and
// neither is left for the next account to hold.
enum class Road { SignOut, Expiry, DeepLinkLogin, SetSession };

// Gives each parameter a readable test name; GoogleTest accepts only letters, digits and
// underscores there. The last return is reached only by a value outside the enum.
std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  switch (info.param) {
    case Road::SignOut: return "SignOut";
    case Road::Expiry: return "Expiry";
    case Road::DeepLinkLogin: return "DeepLinkLoginOfAnotherAccount";
    case Road::SetSession: return "SetSessionOfAnotherAccount";
  }
  return "unknown";
}

// Signed-in state comes from AuthFixture, and this adds the share commands, the auth commands and
// the account neighbours. Names differ from the fixture above: here `routes` are the auth routes
// and `shares` the share routes. Aliases of this type are also used with TEST_F, where there is no
// parameter, so nothing in the fixture itself may call GetParam().
struct AccountChange : testing::AuthFixture, ::testing::WithParamInterface<Road> {
  standin::ShareRoutes shares{backend, routes};
  std::unique_ptr<Dispatcher> d;

  // The base SetUp has to come first, because the broker, the neighbours and the dispatcher are
  // built from its state and shell. The auth commands are needed for auth_set_session, which two
  // of the helpers call.
  void SetUp() override {
    AuthFixture::SetUp();
    state->share_broker = std::make_shared<ShareBroker>(BrokerBase{service_origin(), state->auth, state->paths, "dev-1"});
    state->auth->set_neighbours(account_neighbours_from(*state));
    d = std::make_unique<Dispatcher>(*state, *shell);
    register_share_commands(*d);
    register_auth_commands(*d);
  }

  std::future<CommandReply> call_async(const char* name, json payload) {
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto f = done->get_future();
    EXPECT_TRUE(d->call(name, std::move(payload), [done](CommandReply r) { done->set_value(std::move(r)); }));
    return f;
  }
  std::string create() {
    auto r = d->call_sync("share_create", {{"args", minimal_args()}});
    EXPECT_TRUE(r) << r.error().dump();
    return r ? (*r)["share_token"].get<std::string>() : std::string();
  }
  Tokens active() const { return state->active_shares->snapshot(); }
  // What the service still holds, as opposed to active(), which is what the app still means to
  // end. A share kept after a refused revoke shows up in both.
  Tokens share_tokens() const {
    Tokens t;
    for (const auto& s : shares.shares()) t.push_back(s.share_token);
    return t;
  }

  // The first account's next session, and what its arrival does at once.
  void next_session() {
    // The command replies null on success. Ending kept shares goes on in the background after that
    // reply, so callers may check the result only once wait_idle() has returned. A failed ASSERT
    // leaves just this helper, which is why tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(*d->call_sync("auth_set_session", {{"sessionId", routes.create_session(testing::kEmail)}}), nullptr);
    ASSERT_TRUE(state->auth->wait_idle());
  }
  // The share is ended at the service and gone from the set the exit ends.
  void expect_share_ended() {
    EXPECT_TRUE(share_tokens().empty()) << "the share outlived its account";
    EXPECT_TRUE(active().empty());
  }

  // Returns void because the ASSERT macros need that; a failure ends this helper but not the
  // calling test.
  void take_road(Road road, const std::string& session) {
    switch (road) {
      case Road::SignOut: ASSERT_TRUE(logout(std::nullopt, handle(), *state, LogoutReason::User)); break;
      case Road::Expiry: {
        // The backend ends the session; the next reply says so and the expiry sign-out runs.
        routes.expire_session(session);
        ASSERT_FALSE(d->call_sync("share_list", json::object()));
        ASSERT_TRUE(state->auth->wait_idle());
        break;
      }
      case Road::DeepLinkLogin: ASSERT_TRUE(code_login("bob@example.org")); break;
      case Road::SetSession:
        ASSERT_EQ(*d->call_sync("auth_set_session", {{"sessionId", routes.create_session("bob@example.org")}}),
                  nullptr);
        break;
    }
  }
};

// Checks one live share and one create in flight against each road. The expiry road ends
// differently, because the service then refuses the leaving session itself, so it has its own
// branch and returns early.
TEST_P(AccountChange, EndsEveryShareOfTheLeavingAccountWithItsSession) {
  const Road road = GetParam();
  const std::string session = sign_in();
  const std::string cookie = "session_id=" + session;
  const std::string live = create();
  ASSERT_FALSE(live.empty());

  // Set up after the live share was made, so only the second create is held.
  standin::HeldPath held(backend, standin::ShareRoutes::kCreatePath);
  auto pending = call_async("share_create", {{"args", minimal_args()}});
  ASSERT_TRUE(held.wait_entered());
  take_road(road, session);
  // Released only after the change, so the create returns to find its session's generation out of
  // date.
  held.release();
  auto late = pending.get();
  // The page is told nothing that it could stream.
  ASSERT_FALSE(late) << late->dump();
  EXPECT_EQ(late.error().dump(), R"({"code":"not_authenticated","message":"not authenticated"})");
  // The page is told to stop the live share, on every road, whatever the service answers.
  EXPECT_EQ(sink->events("share:revoked"), (std::vector<json>{json{{"shareToken", live}}}));

  const auto revokes = backend.requests("POST", standin::ShareRoutes::kRevokePath);
  if (road == Road::Expiry) {
    // The revoke goes out with the expiring session, which the service refuses; the create
    // behind it made nothing. The share is kept, and said to be so.
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].header("Cookie"), cookie);
    // The service refused the revoke, so the share is still in both places, and the unended event
    // carries the count of 1.
    EXPECT_EQ(share_tokens(), Tokens{live});
    EXPECT_EQ(active(), Tokens{live});
    EXPECT_EQ(sink->events("share:unended"), (std::vector<json>{json{{"count", 1}}}));
    EXPECT_TRUE(logs.contains("WARN [Share] share not ended at the service before the account change token:" +
                              live.substr(0, 8) + " err:not authenticated; kept to be ended at the next session "
                                                  "of its account or at exit"));
    EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{json{{"reason", "session_expired"}}}));
    // The account signs in again: its new session ends the share.
    ASSERT_TRUE(code_login(testing::kEmail));
    ASSERT_TRUE(state->auth->wait_idle());
    expect_share_ended();
    // The sink keeps earlier events: 1 when the share was kept, then 0 once it had been ended.
    EXPECT_EQ(sink->events("share:unended"), (std::vector<json>{json{{"count", 1}}, json{{"count", 0}}}));
    const auto again = backend.requests("POST", standin::ShareRoutes::kRevokePath);
    ASSERT_EQ(again.size(), 3u);  // its own session once more, then the account's new one
    EXPECT_EQ(again[2].header("Cookie"), "session_id=" + *state->auth->get_session());
    return;
  }
  EXPECT_TRUE(active().empty()) << "a token was left for the next account to revoke";
  EXPECT_TRUE(share_tokens().empty()) << "a share outlived its account";
  // The held create was made after all, for the leaving account, and ended at once.
  EXPECT_EQ(backend.count("POST", standin::ShareRoutes::kCreatePath), 2u);
  const Tokens revoked = shares.revoked();
  // One revoke is for the live share, sent by the account change, and one for the late share, sent
  // by the create command itself.
  ASSERT_EQ(revokes.size(), 2u);
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(std::ranges::count(revoked, live), 1);
  // The order of the two is not fixed, so the late token is whichever of them is not the live one.
  const std::string held_token = revoked[0] == live ? revoked[1] : revoked[0];
  // Both went out with the leaving session, also where another account was already signed in when
  // the late one was sent.
  for (const auto& r : revokes) EXPECT_EQ(r.header("Cookie"), cookie) << r.body;
  EXPECT_TRUE(logs.contains("INFO [Share] share_create the account changed during the request; revoking token:" +
                            held_token.substr(0, 8)));

  if (road == Road::SignOut) {
    EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{json{{"reason", "user"}}}));
    return;
  }
  // The new account shares in its own name, and only its own share is in the set.
  const std::string next = create();
  EXPECT_EQ(active(), Tokens{next});
  EXPECT_EQ(backend.requests("POST", standin::ShareRoutes::kCreatePath).back().header("Cookie"),
            "session_id=" + *state->auth->get_session());
}

INSTANTIATE_TEST_SUITE_P(Roads, AccountChange,
                         ::testing::Values(Road::SignOut, Road::Expiry, Road::DeepLinkLogin, Road::SetSession),
                         road_name);

// The service refuses the revoke (503) or never answers it: the share is kept, not forgotten,
// and ended with the session that made it at the next session, or at exit.
struct RefusedRevoke : AccountChange {};

// Compares the roads after a refused revoke: a plain sign-out leaves the share waiting for a later
// session, while a login brings that session along.
TEST_P(RefusedRevoke, KeepsTheShareAndEndsItLater) {
  const Road road = GetParam();
  const std::string session = sign_in();
  const std::string live = create();
  // Only one 503 is scripted, so the first revoke fails and the next attempt gets the route's real
  // answer.
  backend.script("POST", standin::ShareRoutes::kRevokePath, {standin::Reply::json(503, json::object())});
  take_road(road, session);
  // On the login roads the second attempt runs in the background, and the checks below need it
  // finished.
  ASSERT_TRUE(state->auth->wait_idle());
  EXPECT_EQ(sink->events("share:revoked"), (std::vector<json>{json{{"shareToken", live}}}));
  if (road == Road::SignOut) {
    // Still held, to be ended later: the page says so.
    EXPECT_EQ(share_tokens(), Tokens{live});
    EXPECT_EQ(active(), Tokens{live});
    EXPECT_EQ(sink->events("share:unended"), (std::vector<json>{json{{"count", 1}}}));
    EXPECT_TRUE(logs.contains("WARN [Share] share not ended at the service before the account change token:" +
                              live.substr(0, 8) +
                              " err:share store unavailable; kept to be ended at the next session of its account or "
                              "at exit"));
    // The next session (of whichever account) tries it again with the session that made it.
    ASSERT_NO_FATAL_FAILURE(next_session());
  }
  // On the roads that bring a new session, that session's arrival tried it again at once.
  expect_share_ended();
  // Only the last event is compared, as an earlier one has reported the share as unended.
  EXPECT_EQ(sink->events("share:unended").back(), (json{{"count", 0}}));
  const auto sent = backend.requests("POST", standin::ShareRoutes::kRevokePath);
  // The refused attempt and the one that worked, both with the session that made the share and not
  // the newly arrived one.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_EQ(r.header("Cookie"), "session_id=" + session);
}

// GoogleTest instantiates by suite name, so this fixture needs its own list. Expiry is not in it;
// the AccountChange test covers a refused revoke on that road.
INSTANTIATE_TEST_SUITE_P(Roads, RefusedRevoke, ::testing::Values(Road::SignOut, Road::DeepLinkLogin, Road::SetSession),
                         road_name);

using KeptShare = AccountChange;

TEST_F(KeptShare, TheExitEndsAShareKeptFromASignOutWithItsOwnSession) {
  const std::string session = sign_in();
  const std::string live = create();
  // The sign-out uses up this reply, so the revoke sent at exit is answered normally.
  backend.script("POST", standin::ShareRoutes::kRevokePath, {standin::Reply::json(503, json::object())});
  ASSERT_TRUE(logout(std::nullopt, handle(), *state, LogoutReason::User));
  ASSERT_EQ(active(), Tokens{live});
  ExitHandler handler(*state, make_teardown_steps(*state));
  handler.on_exit_requested();
  EXPECT_TRUE(share_tokens().empty()) << "the share outlived the app";
  const auto sent = backend.requests("POST", standin::ShareRoutes::kRevokePath);
  ASSERT_EQ(sent.size(), 2u);
  // Nobody is signed in by the time of the exit, so this cookie can only come from the session
  // stored next to the token.
  EXPECT_EQ(sent[1].header("Cookie"), "session_id=" + session);
}

// A share made while the sign-out ran, whose revoke the service refuses: kept as well.
TEST_F(KeptShare, AShareMadeDuringTheSignOutWhoseRevokeIsRefusedIsKept) {
  const std::string session = sign_in();
  standin::HeldPath held(backend, standin::ShareRoutes::kCreatePath);
  auto pending = call_async("share_create", {{"args", minimal_args()}});
  ASSERT_TRUE(held.wait_entered());
  // The held create has not put a token in the set yet, so this sign-out has no share to revoke
  // and the 503 scripted next goes to the revoke that the create command sends.
  ASSERT_TRUE(logout(std::nullopt, handle(), *state, LogoutReason::User));
  backend.script("POST", standin::ShareRoutes::kRevokePath, {standin::Reply::json(503, json::object())});
  held.release();
  auto late = pending.get();
  ASSERT_FALSE(late) << late->dump();
  const Tokens made = share_tokens();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(active(), made) << "the share the service did not end was forgotten";
  EXPECT_EQ(sink->events("share:unended"), (std::vector<json>{json{{"count", 1}}}));
  EXPECT_TRUE(logs.contains("WARN [Share] share revoke after the account change failed token:" + made[0].substr(0, 8) +
                            " err:share store unavailable; kept to be ended at the next session of its account or "
                            "at exit"));
  ASSERT_NO_FATAL_FAILURE(next_session());
  expect_share_ended();
  // The first account has a newer session by now, yet the share was ended with the one that made
  // it.
  EXPECT_EQ(backend.requests("POST", standin::ShareRoutes::kRevokePath).back().header("Cookie"),
            "session_id=" + session);
}

// The sign-out has one bound, the share revocations inside it: account work that takes most of
// it, then a share service that never answers, still end the sign-out by its bound.
TEST_F(KeptShare, ARevokeThatHangsEndsWithTheSignOutsOneBound) {
  sign_in();
  const std::string live = create();
  standin::HeldPath held(backend, standin::ShareRoutes::kRevokePath);
  auto work = state->auth->session_work();
  ASSERT_TRUE(work);
  // Holds the session work for all but 1.5 s of the sign-out's limit, leaving the hanging revoke
  // only that remainder. Moving w into a local gives the work back when the lambda's body ends,
  // and not when the stored callable is destroyed.
  auto holder = std::async(std::launch::async, [w = std::move(*work)]() mutable {
    std::this_thread::sleep_for(kSignOutPushLimit - std::chrono::milliseconds(1500));
    auto done = std::move(w);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto out = std::async(std::launch::async, [&] { return logout(std::nullopt, handle(), *state, LogoutReason::User); });
  // The four extra seconds turn an endless sign-out into a failed check. The time is taken before
  // the release, so it cannot include a revoke that was let go.
  const bool bounded = out.wait_for(kSignOutPushLimit + std::chrono::seconds(4)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - t0;
  // Must come before the ASSERT: a future from std::async blocks in its destructor, so leaving the
  // test with the path still held could hang.
  held.release();
  ASSERT_TRUE(bounded);
  ASSERT_TRUE(out.get());
  holder.get();
  // The work takes the limit less 1.5 s and the revoke at most those 1.5 s, so the total is about
  // the limit, with 0.7 s of slack. A revoke given a full limit of its own would overshoot this.
  EXPECT_LT(took, kSignOutPushLimit + std::chrono::milliseconds(700));
  EXPECT_EQ(active(), Tokens{live}) << "the share the service did not confirm was forgotten";
  EXPECT_EQ(sink->events("share:unended"), (std::vector<json>{json{{"count", 1}}}));
}

using SessionStore = AccountChange;

// Setting the session that is already held is no change of account, so no revoke may go out and
// the token stays in the set.
TEST_F(SessionStore, StoringTheSameSessionAgainKeepsItsShares) {
  const std::string session = sign_in();
  const std::string live = create();
  ASSERT_EQ(*d->call_sync("auth_set_session", {{"sessionId", session}}), nullptr);
  EXPECT_EQ(backend.count("POST", standin::ShareRoutes::kRevokePath), 0u);
  EXPECT_EQ(active(), Tokens{live});
}

}  // namespace
}  // namespace kt

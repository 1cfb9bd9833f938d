/*
 * Tests the kvt token, the credits refresh and the resuming of a paused session against a scripted
 * backend. AuthFixture supplies the pieces the tests share: the backend and its routes, a clock
 * moved by hand, captured log lines and a sink of interface events. The tests sign in or write a
 * session file, drive the service, then compare the requests, events, logs and stored state. Time
 * limits are checked one second before and exactly at their edge by advancing the clock, so no
 * test waits for real minutes.
 */
#include "app/services/account/auth_kvt.hpp"

#include "app/services/account/auth_credits.hpp"
#include "app/services/terminal/session_resume.hpp"
#include "testing/support/auth_test_support.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::Reply;
using testing::AuthFixture;
using namespace std::chrono_literals;

const std::string P = primary_domain();

// Each case runs classify_mint_response alone, with no server. The result column folds token and
// error into one string, so that one comparison covers both.
TEST(KvtMint, ClassifiesTheReply) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string result;  // the token, or "error: <text>"
  };
  // The 500 case shows that a token is taken whatever the status, and the empty string counts as a
  // token. A 403 asks for a fresh login only with the exact detail text.
  const Case cases[] = {
      {200, R"({"data":{"kvtToken":"T"}})", "T"},
      {500, R"({"data":{"kvtToken":"T5"}})", "T5"},
      {200, R"({"data":{"kvtToken":""}})", ""},
      {403, R"({"detail":"fresh_browser_authentication_required"})", "error: token/create requires a fresh login"},
      {403, R"({"detail":"other"})", "error: token/create reply missing `data.kvtToken` (status:403 body:json_object)"},
      {200, R"({"data":{"kvtToken":5}})",
       "error: token/create reply missing `data.kvtToken` (status:200 body:json_object)"},
      {200, "[]", "error: token/create reply missing `data.kvtToken` (status:200 body:json_array)"},
      // A key given twice is no reading, not its last value.
      {200, R"({"data":{"kvtToken":"A","kvtToken":"B"}})",
       "error: token/create reply was not JSON status:200 error:duplicate field `kvtToken`"},
      {403, R"({"detail":"x","detail":"fresh_browser_authentication_required"})",
       "error: token/create reply was not JSON status:403 error:duplicate field `detail`"},
  };
  for (const auto& c : cases) {
    auto r = classify_mint_response(c.status, c.body);
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.result) << c.body;
  }
  // Only the start of this message is compared, because the rest is the parser's own wording.
  auto html = classify_mint_response(200, "<html>");
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().message().starts_with("token/create reply was not JSON status:200 error:"))
      << html.error().message();
}

using Kvt = AuthFixture;

TEST_F(Kvt, SignedOutGivesNotAuthenticatedWithoutARequest) {
  auto r = auth().ensure_kvt_token();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not authenticated");
  EXPECT_TRUE(backend.requests().empty());
}

// Five threads ask at once while nothing is cached. The first to get the mint lock mints, and the
// other four find its token in the cache.
TEST_F(Kvt, ConcurrentCallsMintOnceAndShareTheToken) {
  sign_in();
  std::vector<std::future<KvtResult>> calls;
  for (int i = 0; i < 5; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return auth().ensure_kvt_token(); }));
  std::set<std::string> tokens;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().message();
    tokens.insert(*r);
  }
  // The set drops duplicates, so a size of one means that all five calls returned the same token.
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(routes.kvt_minted(), 1u);
  EXPECT_EQ(backend.count("GET", "/api/tool_cli/me"), 0u);  // a fresh mint counts as probed
  auto mint = backend.requests("POST", "/api/kestrune_desktop/token/create");
  ASSERT_EQ(mint.size(), 1u);
  EXPECT_EQ(mint[0].body, R"({"force_new":false})");
  EXPECT_EQ(mint[0].header("Content-Type"), "application/json");
  // The log line gives the token's length and not the token itself.
  EXPECT_TRUE(logs.contains("INFO [Auth] minted kvt_token len:" + std::to_string(tokens.begin()->size())));
  EXPECT_EQ(json::parse(session_file())["kvt_token"], *tokens.begin());
}

// The probe validity is 1800 seconds and the comparison is strict: at 1799 the token is reused
// without a request, and one second later, at exactly 1800, it is probed.
TEST_F(Kvt, AConfirmedTokenIsReusedFor1800SecondsThenProbed) {
  sign_in();
  const auto t = *auth().ensure_kvt_token();
  clk->advance(1799s);
  EXPECT_EQ(*auth().ensure_kvt_token(), t);
  EXPECT_EQ(backend.count("GET", "/api/tool_cli/me"), 0u);
  clk->advance(1s);
  EXPECT_EQ(*auth().ensure_kvt_token(), t);
  auto probe = backend.requests("GET", "/api/tool_cli/me");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].header("Authorization"), "Bearer " + t);
  // The probe authenticates with the token alone. With a session cookie beside it, the answer
  // might say nothing about the token.
  EXPECT_FALSE(probe[0].header("Cookie"));
  EXPECT_TRUE(logs.contains("INFO [Auth] Cached kvt token probe status:200 rejected:false"));
  // Looks through every captured line, so a new log statement that prints the token on this path
  // would fail here.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(t), std::string::npos) << line;

  // A rejected token is invalidated, remembered and replaced.
  routes.revoke_kvt(t);
  // The probe at 1800 seconds confirmed the token again, so a full validity must pass before the
  // next one can notice the revocation.
  clk->advance(1800s);
  auto next = auth().ensure_kvt_token();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, t);
  EXPECT_TRUE(auth().kvt_token_was_rejected(t));
  EXPECT_TRUE(
      logs.contains("WARN [Auth] Cached kvt token rejected by server, re-minting len:" + std::to_string(t.size())));
  EXPECT_TRUE(logs.contains("INFO [Auth] Invalidated rejected kvt token"));
  // Invalidating a token that isn't cached returns false and leaves the new token in place, yet
  // that token is still remembered as rejected.
  EXPECT_FALSE(auth().invalidate_kvt_token("not the cached one"));
  EXPECT_TRUE(auth().kvt_token_was_rejected("not the cached one"));
  EXPECT_EQ(auth().get_kvt_token(), *next);
}

// Each call here tries the mint again and fails; only the event to the interface is limited.
TEST_F(Kvt, AFreshLoginIsRequestedAtMostEvery600SecondsPerGeneration) {
  sign_in();
  routes.set_fresh_login_required(true);
  auto r = auth().ensure_kvt_token_or_request_login();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KvtMintError::fresh_login_required());
  EXPECT_TRUE(logs.contains("WARN [Auth] kvt token mint failed status:403 fresh_login_required:true"));
  EXPECT_EQ(sink->events("auth:freshLoginRequired"), (std::vector<json>{json::object()}));
  clk->advance(599s);
  (void)auth().ensure_kvt_token_or_request_login();
  EXPECT_EQ(sink->events("auth:freshLoginRequired").size(), 1u);
  // The refused call at 599 seconds did not restart the interval, so one more second makes 600
  // since the first prompt and a second event is sent.
  clk->advance(1s);
  (void)auth().ensure_kvt_token_or_request_login();
  EXPECT_EQ(sink->events("auth:freshLoginRequired").size(), 2u);
  sign_in();  // a new generation asks again at once
  (void)auth().ensure_kvt_token_or_request_login();
  EXPECT_EQ(sink->events("auth:freshLoginRequired").size(), 3u);
}

// The gate holds the mint request inside the backend, so that the session can be cleared at a
// known point: after the request was sent and before its reply.
TEST_F(Kvt, ASessionThatEndsDuringTheMintKeepsNoToken) {
  sign_in();
  std::promise<void> release, arrived;
  auto released = release.get_future().share();
  standin::ScopedGate gate(backend, [&](const standin::Request& r) {
    if (r.path == "/api/kestrune_desktop/token/create") {
      // A promise can be set only once, so this also relies on the test making a single mint
      // request.
      arrived.set_value();
      released.wait();
    }
  });
  auto mint = std::async(std::launch::async, [&] { return auth().ensure_kvt_token(); });
  arrived.get_future().wait();
  // This must come after arrived and before release. Earlier, the mint would fail as not
  // authenticated; later, it could finish before the session ends.
  auth().clear_session();
  release.set_value();
  auto r = mint.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Account changed during token mint");
  EXPECT_FALSE(auth().get_kvt_token());
}

using Credits = AuthFixture;

// The signed-out call answers with two nulls and starts no request. Once signed in, the reply
// holds the cached 3 and "free", while the fetched 150 and "plus" arrive later as an event.
TEST_F(Credits, AnswersFromTheCacheAndRefreshesInTheBackground) {
  auto signed_out = auth_get_credits(state->auth);
  EXPECT_EQ(signed_out, (json{{"credits", nullptr}, {"membershipType", nullptr}}));
  EXPECT_TRUE(backend.requests().empty());

  sign_in();
  auth().set_credits_info(3, "free");
  EXPECT_EQ(auth_get_credits(state->auth), (json{{"credits", 3}, {"membershipType", "free"}}));
  // Waits for the background refresh to end; the event, the stored values and the session file
  // can't be relied on before that.
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_EQ(sink->events("auth:creditsUpdated"), (std::vector<json>{{{"credits", 150}, {"membershipType", "plus"}}}));
  EXPECT_EQ(auth().get_credits(), 150);
  EXPECT_EQ(json::parse(session_file())["membership_type"], "plus");
  auto req = backend.requests("GET", "/api/talkwave/benefits");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].header("KS-Channel"), "stable");
  EXPECT_FALSE(req[0].header("KS-Client-Id"));
  EXPECT_EQ(req[0].header("Cookie"), "session_id=" + *auth().get_session());
  EXPECT_TRUE(logs.contains("INFO [Auth] auth_get_credits refreshed credits:150 membership:plus"));
}

TEST_F(Credits, OddRepliesFallBackAndAChangedSessionDropsTheResult) {
  sign_in();
  // A balance of 12.5 is not taken as a whole number and gives 0, a null membership gives "free",
  // and a reply that is an array gives both fallbacks.
  for (json body : {json{{"data", {{"credit", {{"balance", 12.5}}}}, {"membership_type", nullptr}}}, json::array()}) {
    backend.script("GET", "/api/talkwave/benefits", {Reply::json(200, body)});
    auth_get_credits(state->auth);
    ASSERT_TRUE(auth().wait_idle());
    EXPECT_EQ(sink->events("auth:creditsUpdated").back(), (json{{"credits", 0}, {"membershipType", "free"}}));
  }
  const auto events = sink->events("auth:creditsUpdated").size();
  backend.script("GET", "/api/talkwave/benefits",
                 {Reply::json(200, {{"data", {{"credit", {{"balance", 9}}}}}}).after(300ms)});
  auth_get_credits(state->auth);
  std::this_thread::sleep_for(100ms);
  auth().clear_session();
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_EQ(sink->events("auth:creditsUpdated").size(), events);
  EXPECT_FALSE(auth().get_credits());
}

// A membership type is a short name: one past 256 bytes is refused in words, neither stored in
// the session file nor handed to the page, and one left by an older build is not handed on.
TEST_F(Credits, AMembershipTypePastItsBoundIsNeitherStoredNorShown) {
  sign_in();
  auth().set_credits_info(3, "plus");
  const auto benefits = [](std::string membership) {
    return Reply::json(200, {{"data", {{"credit", {{"balance", 7}}}, {"membership_type", std::move(membership)}}}});
  };
  // One byte past the limit of 256. The whole reply is refused, so the valid balance of 7 isn't
  // taken either and the earlier 3 and "plus" stay.
  backend.script("GET", "/api/talkwave/benefits", {benefits(std::string(257, 'm'))});
  auth_get_credits(state->auth);
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_TRUE(sink->events("auth:creditsUpdated").empty());
  EXPECT_EQ(auth().get_membership_type(), "plus");
  EXPECT_EQ(auth().get_credits(), 3);
  EXPECT_EQ(json::parse(session_file())["membership_type"], "plus");
  EXPECT_TRUE(logs.contains(
      "WARN [Auth] fetch_credits_from_api refused: The benefits reply's membership_type is 257 bytes, at most 256."));

  // At the bound it is taken.
  backend.script("GET", "/api/talkwave/benefits", {benefits(std::string(256, 'm'))});
  auth_get_credits(state->auth);
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_EQ(sink->events("auth:creditsUpdated"),
            (std::vector<json>{{{"credits", 7}, {"membershipType", std::string(256, 'm')}}}));

  // The same limit holds when a session file is read: the overlong membership is dropped on
  // loading, but the credits of 5 beside it are kept.
  write_session(R"({"session_id":"S","tolven_id":"U","membership_type":")" + std::string(257, 'm') +
                R"(","credits":5})");
  build_state();
  EXPECT_EQ(auth().get_membership_type(), std::nullopt);
  EXPECT_EQ(auth().get_credits(), 5);
}

// The benefits and token replies are one small object each: past 64 KiB they are refused
// unread, and nothing of them is kept.
TEST_F(Credits, RepliesPastTheirBoundAreRefusedInWords) {
  sign_in();
  // The value alone is 70 * 1024 = 71680 bytes, past the limit of 64 * 1024 = 65536.
  backend.script("GET", "/api/talkwave/benefits",
                 {Reply::json(200, {{"data", {{"membership_type", std::string(70 * 1024, 'm')}}}})});
  auto credits = fetch_credits_from_api(*auth().request_context());
  ASSERT_FALSE(credits);
  EXPECT_EQ(credits.error().message,
            "QMHttpError: Read body failed: body exceeds the limit of 64 KiB (code: READ_BODY_FAILED)");
  backend.script("POST", "/api/kestrune_desktop/token/create",
                 {Reply::json(200, {{"data", {{"kvtToken", std::string(70 * 1024, 'k')}}}})});
  auto token = auth().ensure_kvt_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "body exceeds the limit of 64 KiB");
  EXPECT_FALSE(auth().get_kvt_token());
}

using Resume = AuthFixture;

// While the region directory answers 503, the session's origin can't be confirmed and the session
// counts as paused. The second cycle shows that staying paused announces nothing.
TEST_F(Resume, APausedSessionIsAnnouncedOnceWhenItsRegionComesBack) {
  write_session(R"({"session_id":"S","tolven_id":"U","api_origin":"https://later.)" + P + R"("})");
  build_state();
  backend.script("GET", "/api/region-directory", {Reply::json(503, {}), Reply::json(503, {})});
  SessionResume task(state->auth, handle());
  task.cycle();
  task.cycle();
  EXPECT_EQ(task.paused_generation(), auth().session_generation());
  EXPECT_TRUE(sink->events("auth:regionResumed").empty());

  // Once the region is known, the next cycle sends one event, hands the session and its origin to
  // the tracker and forgets the paused generation. That is why the last cycle stays silent.
  routes.add_region(standin::Env::Prod, "later", {"later." + P});
  task.cycle();
  EXPECT_EQ(sink->events("auth:regionResumed"), (std::vector<json>{nullptr}));
  EXPECT_FALSE(task.paused_generation());
  auto calls = recorded.log();
  EXPECT_EQ(calls, (std::vector<std::string>{"tracker_update_session S https://later." + P}));
  task.cycle();
  EXPECT_EQ(sink->events("auth:regionResumed").size(), 1u);
}

// The region is back in both halves of this test, so what holds the announcement back is first the
// running browser login and then the new generation.
TEST_F(Resume, NoAnnouncementAfterALoginALogoutOrDuringABrowserLogin) {
  write_session(R"({"session_id":"S","tolven_id":"U","api_origin":"https://later.)" + P + R"("})");
  build_state();
  backend.script("GET", "/api/region-directory", {Reply::json(503, {})});
  SessionResume task(state->auth, handle());
  task.cycle();
  ASSERT_TRUE(task.paused_generation());
  routes.add_region(standin::Env::Prod, "later", {"later." + P});
  ASSERT_TRUE(auth_login_start(shell.get(), "google"));
  task.cycle();  // a login is in progress
  EXPECT_TRUE(sink->events("auth:regionResumed").empty());
  // The login is cancelled first, so that the silence of the next cycle comes from the new
  // generation and not from a login still in progress.
  cancel_login();
  sign_in();  // a new generation: the paused one no longer matches
  task.cycle();
  EXPECT_TRUE(sink->events("auth:regionResumed").empty());
}

TEST_F(Resume, TheTaskRunsEvery30SecondsOnTheClock) {
  write_session(R"({"session_id":"S","api_origin":"https://dyn.)" + P + R"("})");
  build_state();
  auto t = start_session_resume(state->auth, handle());
  // Polls for up to 1000 * 5 ms = 5 seconds until the task sleeps on the test clock. Advancing the
  // clock before that could start the 30 seconds too late, and the request would not come.
  auto wait_sleeper = [&] {
    for (int i = 0; i < 1000 && clk->sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
  };
  wait_sleeper();
  // The task sleeps before its first cycle, so no directory request has been made yet.
  EXPECT_EQ(backend.count("GET", "/api/region-directory"), 0u);
  clk->advance(30s);
  ASSERT_TRUE(backend.wait_for("GET", "/api/region-directory", 1, 8s));
  // The stop is requested before the join, since the task would otherwise go on waiting for its
  // next cycle.
  t.request_stop();
  t.join();
}

}  // namespace
}  // namespace kt

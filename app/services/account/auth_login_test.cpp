/*
 * Exercises the login from the parsing of a deep link to the installed session, against a scripted
 * backend and a clock the tests can move. The first tests call the parsing, redaction and PKCE
 * helpers directly. The fixture tests run whole logins: a start registers the attempt, a wait
 * blocks on another thread or inside a helper, and a deep link brings the credentials. Results are
 * judged by the requests the backend received, the events and log lines produced, and the recorded
 * order of the account hooks.
 */
#include "app/services/account/auth_login.hpp"

#include "app/env/http_builders.hpp"
#include "testing/support/auth_test_support.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::Reply;
using testing::AuthFixture;
using namespace std::chrono_literals;

// kEu is built from P during static initialization, which works because objects in one source file
// are initialized in the order they are written.
const std::string P = primary_domain();
const std::string kEu = "https://eu." + P;

// Returns the decoded value of the first matching key, or nullopt when the link does not parse,
// has no query or lacks the key.
std::optional<std::string> query_value(const std::string& link, const std::string& key) {
  auto u = url::parse(link);
  if (!u || !u->query) return std::nullopt;
  for (const auto& [k, v] : url::form_decode(*u->query))
    if (k == key) return v;
  return std::nullopt;
}

TEST(CallbackLinks, ParsingTakesTheFirstPairOfEachKey) {
  // The first code pair is empty and still wins over code=x, so the code reads as absent. Keys are
  // case sensitive, so Token does not fill token, and %2B decodes to a plus sign.
  auto p = CallbackParams::parse(
      "kestruneterminal://auth/callback?code=&code=x&Token=t&state=s%2B&api_host=eu&provider=apple");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->code);
  EXPECT_FALSE(p->token);
  EXPECT_EQ(p->state, "s+");
  EXPECT_EQ(p->api_host, "eu");
  EXPECT_EQ(p->provider, "apple");
  EXPECT_FALSE(CallbackParams::parse("not a link"));
}

TEST(CallbackLinks, Classification) {
  const std::string eu_host = "eu." + P, us = "https://us." + P;
  struct Case {
    std::string query;
    std::optional<std::string> expected;
    std::string decision;
  };
  // The same token link for the eu host has three outcomes: with no expected origin it restarts
  // the login there, with eu expected it is exchanged, and with us expected it is a mismatch. A
  // code next to a host is dropped even if a token is present, since the decision names the
  // missing token-only form.
  const Case cases[] = {
      {"session_id=s", kEu, R"(Drop("host_mismatch"))"},
      {"code=c", std::nullopt, "Exchange { origin: None }"},
      {"token=t", std::nullopt, "Exchange { origin: None }"},
      {"state=s", std::nullopt, R"(Drop("no_credentials"))"},
      {"token=t&api_host=zz." + P, std::nullopt, R"(Drop("untrusted_api_host"))"},
      {"token=t&api_host=" + eu_host, std::nullopt, "Restart(\"" + kEu + "\")"},
      {"token=t&api_host=" + eu_host, kEu, "Exchange { origin: Some(\"" + kEu + "\") }"},
      {"token=t&api_host=" + eu_host, us, R"(Drop("host_mismatch"))"},
      {"code=c&api_host=" + eu_host, std::nullopt, R"(Drop("api_host_without_token"))"},
      {"token=t&code=c&api_host=" + eu_host, std::nullopt, R"(Drop("api_host_without_token"))"},
  };
  // The directory is one process-wide instance, so regions learned in another test could change
  // which hosts count as known here.
  RegionDirectory::instance().reset_for_tests();
  for (const auto& c : cases) {
    auto p = CallbackParams::parse("kestruneterminal://auth/callback?" + c.query);
    ASSERT_TRUE(p);
    EXPECT_EQ(classify_callback(*p, c.expected, ApiEnv::Prod).debug(), c.decision) << c.query;
  }
}

TEST(CallbackLinks, RedactionAndSessionCookies) {
  EXPECT_EQ(redact_link("kestruneterminal://cb?token=abc&code=d#frag&state=x"),
            "kestruneterminal://cb?token=REDACTED&code=REDACTED#frag&state=REDACTED");
  // Keys are matched whole, so xcode keeps its value although it ends in code, and provider is
  // left readable for the log.
  EXPECT_EQ(redact_link("x://y?session_id=1&state=2&provider=google&xcode=3"),
            "x://y?session_id=REDACTED&state=REDACTED&provider=google&xcode=3");
  // A fragment is redacted when the link has no query, and a "?" inside it starts none.
  EXPECT_EQ(redact_link("kestruneterminal://cb#token=abc&state=s"),
            "kestruneterminal://cb#token=REDACTED&state=REDACTED");
  EXPECT_EQ(redact_link("kestruneterminal://cb#token=abc&x?code=d"), "kestruneterminal://cb#token=REDACTED&x?code=d");
  EXPECT_EQ(extract_session_id("session_id=abc; Path=/; HttpOnly"), "abc");
  EXPECT_EQ(extract_session_id("x=1, session_id=;bad, session_id=def,more"), "def");
  // The name without its underscore is a different cookie, so nothing is found.
  EXPECT_FALSE(extract_session_id("sessionid=abc"));
  EXPECT_FALSE(extract_session_id(std::nullopt));
  auto h = auth_login::build_headers(std::string("session_id=a\nb"));
  EXPECT_EQ(h.size(), 2u);  // the cookie with a line break is left out
}

TEST(Pkce, VerifierAndChallenge) {
  const std::string v = new_code_verifier().value();
  EXPECT_EQ(v.size(), 43u);
  // This is the base64url alphabet, with - and _ in place of + and / and no = padding, so a
  // verifier needs no escaping in a URL.
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Two draws of 32 random bytes do not repeat in practice, so equal values would mean that the
  // verifier is not random.
  EXPECT_NE(new_code_verifier().value(), v);
  // SHA-256, base64url without padding (checked with Python's hashlib and base64).
  EXPECT_EQ(pkce_s256("dBjftJeZ4CVP-mJ92K1qJ3dEL1mP-1Rq9T6UtI4Kz7s"), "P0L8MNg8c2wqkKXpwb7TQyCTWww-cppbd1fMPqtoJYs");
}

using Login = AuthFixture;

TEST_F(Login, ACodeLoginEndToEnd) {
  auto url = auth_login_start(shell.get(), "google");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(sink->events("auth:loginStarted"), (std::vector<json>{nullptr}));
  EXPECT_TRUE(url->starts_with(service_origin() + "/login_sso?provider=google"));
  auto start = backend.requests("GET", "/api/app_login");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].target, "/api/app_login?provider=google&from=terminal");
  EXPECT_EQ(start[0].header("Accept"), "application/json");
  EXPECT_TRUE(logs.contains("INFO [Auth] Got temp session_id"));
  EXPECT_TRUE(login_in_progress());

  const std::string code = routes.issue_code(testing::kEmail);
  // The start has already created the channel, so it does not matter whether this thread begins to
  // wait before or after the link is handed over: an early link stays queued.
  auto waiting = std::async(std::launch::async, [&] { return auth_await_callback(handle(), *state, false); });
  handle_deep_link("kestruneterminal://auth/callback?code=" + url::percent_encode_unreserved(code) + "&state=s1");
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().message;

  auto exchange = backend.requests("GET", "/api/app_auth");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].target, "/api/app_auth?json_response=1&from=terminal&provider=google&code=" +
                                    url::percent_encode_unreserved(code) + "&state=s1");
  // The issued code contains a slash and a plus sign. These checks show that both were escaped; a
  // bare plus would be read as a space by a form decoder.
  EXPECT_NE(exchange[0].target.find("%2F"), std::string::npos);
  EXPECT_NE(exchange[0].target.find("%2B"), std::string::npos);
  EXPECT_TRUE(exchange[0].cookie("session_id"));  // the temp session goes with it
  EXPECT_EQ(backend.count("GET", "/api/is_login"), 1u);

  auto in = sink->events("auth:loggedIn");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["email"], testing::kEmail);
  EXPECT_EQ(in[0]["userName"], "Ada");
  EXPECT_EQ(in[0]["tolvenId"], testing::kUser);
  EXPECT_EQ(in[0]["sessionId"], *auth().get_session());
  EXPECT_GT(in[0]["loginAt"].get<std::uint64_t>(), 0u);
  // Parsing the payload into json sorts its members, so the order in which they were sent can be
  // checked only on the raw text.
  std::string written;
  for (const auto& rec : sink->all())
    if (rec.event == "auth:loggedIn") written = rec.text;
  EXPECT_EQ(written, R"({"sessionId":")" + *auth().get_session() + R"(","email":")" + testing::kEmail +
                         R"(","userName":"Ada","tolvenId":")" + testing::kUser + R"(","loginAt":)" +
                         std::to_string(in[0]["loginAt"].get<std::uint64_t>()) + "}");
  EXPECT_TRUE(routes.session_active(*auth().get_session()));  // the promoted temp session
  // The wait ends the attempt before the session is installed, so nothing is registered once the
  // call returns.
  EXPECT_FALSE(login_in_progress());

  // Account switch: the shares end with the leaving session, then the mesh, the per-user scope,
  // the database and the vault.
  auto calls = recorded.log();
  const std::string db = (data.path() / "users" / testing::kUser / "data.db").string();
  // The mesh guard is released after the vault has reloaded and before the tracker hears of the
  // session. The trailing "none" is the absent regional origin.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "revoke_shares", "mesh_begin_account_change", "switch_db " + db, "vault_reload_from_db",
                       "release mesh", "tracker_update_session " + *auth().get_session() + " none", "track login"}));
  EXPECT_EQ(state->paths->user_key(), testing::kUser);
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "users" / testing::kUser));

  // The token mint runs after the event, in the background.
  ASSERT_TRUE(auth().wait_idle());
  EXPECT_EQ(routes.kvt_minted(), 1u);
  EXPECT_TRUE(auth().get_kvt_token());
  // Byte for byte: compact, keys sorted, all eight members, absent values as null.
  EXPECT_EQ(session_file(), std::string(R"({"api_origin":null,"credits":null,"email":")") + testing::kEmail +
                                R"(","kvt_token":")" + *auth().get_kvt_token() +
                                R"(","membership_type":null,"session_id":")" + *auth().get_session() +
                                R"(","tolven_id":")" + testing::kUser + R"(","user_name":"Ada"})");
}

// Under the bound, empty objects whose tree would take 2 MiB: the token exchange fails in words
// rather than taking the session named beside them.
TEST_F(Login, ATokenExchangeReplyOfEmptyObjectsIsRefusedInWords) {
  // Each object takes three bytes with its separator. The loop stops at the first multiple of
  // three from 65408 up, which is 65409 bytes or 21803 objects; the closing bracket makes 65410
  // and leaves 126 bytes under 64 KiB for the members around it.
  std::string objects = "[{}";
  while (objects.size() < 64 * 1024 - 128) objects += ",{}";
  objects += "]";
  // Plays the browser at the regional login page. The wait calls it from inside restart_regional,
  // and it answers with a token tied to the challenge in the opened link. Queuing a link from here
  // cannot deadlock, because the registry mutex is not held while the opener runs.
  shell->on_open([&](const std::string& u) {
    handle_deep_link(
        "kestruneterminal://auth/callback?token=" +
        routes.issue_sso_token("eve@example.org", "eu." + P, query_value(u, "code_challenge").value_or("")) +
        "&api_host=eu." + P);
  });
  backend.script("GET", "/api/auth",
                 {Reply::text(200, R"({"session_id":"s-flood","pad":)" + objects + "}", "application/json")});
  auto r = code_login("eve@example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSO token exchange failed: the document would take more than 1 MiB of memory to read");
  // The session id stands in the reply in plain sight, so this shows that nothing was taken from a
  // document that was refused.
  EXPECT_FALSE(auth().get_session());
}

TEST_F(Login, ARegionalAccountRestartsWithPkceAndExchangesItsToken) {
  std::string challenge;
  shell->on_open([&](const std::string& u) {
    // The challenge is kept outside the lambda so that the log lines can be searched for it after
    // the login.
    challenge = query_value(u, "code_challenge").value_or("");
    handle_deep_link("kestruneterminal://auth/callback?token=" +
                     routes.issue_sso_token("eve@example.org", "eu." + P, challenge) + "&api_host=eu." + P);
  });
  ASSERT_TRUE(code_login("eve@example.org"));
  auto opened = shell->opened();
  // The first login page is returned by the start as a string, so the one page opened here is the
  // regional restart.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(kEu + "/login_sso?platform=terminal&code_challenge="));
  EXPECT_TRUE(opened[0].ends_with("&redirect_url=%2F"));
  EXPECT_EQ(challenge.size(), 43u);

  auto token = backend.requests("GET", "/api/auth");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].host, "eu." + P);
  // The verifier shows up in the token exchange, after the browser was given just its challenge.
  // That pairing is what ties the token to this process.
  EXPECT_EQ(token[0].param("code_verifier").value_or("").size(), 43u);
  EXPECT_EQ(auth().api_origin(), kEu);
  // A regional account's key carries its host, so equal ids at two origins do not share a user
  // directory.
  EXPECT_EQ(state->paths->user_key(), "u-300@eu." + P);
  EXPECT_EQ(backend.requests("GET", "/api/is_login")[0].host, "eu." + P);
  EXPECT_TRUE(logs.contains("INFO [Auth] Step4 region_redirect host:eu." + P));
  EXPECT_TRUE(logs.contains("INFO [Auth] SSO token exchange: GET /api/auth?token=REDACTED"));
  // The restart logs the host and not the full address, so the challenge must not turn up in any
  // line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(challenge), std::string::npos) << line;
}

TEST_F(Login, ReloginOfTheSameAccountOnlyReauthenticatesAndAnotherAccountIsRefused) {
  ASSERT_TRUE(code_login(testing::kEmail));
  // The first login starts its token mint in the background. Waiting for it keeps that work from
  // overlapping the second login.
  ASSERT_TRUE(auth().wait_idle());
  const auto first_session = *auth().get_session();
  // Clears what the first login recorded, so the counts below describe the re-login alone.
  recorded.calls.clear();
  ASSERT_TRUE(code_login(testing::kEmail, true));
  EXPECT_EQ(sink->events("auth:reauthenticated"), (std::vector<json>{{{"email", testing::kEmail}}}));
  // The account stays the same but its session is a new one, which shows that the re-login stored
  // what it received.
  EXPECT_NE(*auth().get_session(), first_session);
  auto calls = recorded.log();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("switch_db"); }), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "mesh_begin_account_change"), 0);
  EXPECT_TRUE(logs.contains("INFO [Auth] Same-account re-login complete"));

  // Read again after the re-login, because this is the session that the refused login must leave
  // in place.
  const auto session = *auth().get_session();
  auto r = code_login("bob@example.org", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reauth_account_mismatch");
  EXPECT_EQ(*auth().get_session(), session);
  EXPECT_EQ(auth().get_tolven_id(), testing::kUser);
  EXPECT_TRUE(logs.contains("WARN [Auth] Re-login refused, different account or signed out"));
  ASSERT_TRUE(auth().wait_idle());
}

TEST_F(Login, CancelReplaceAndTimeout) {
  // The waits run on their own threads; whatever fails below, they are cancelled before their
  // futures are dropped, so a failure never turns into a hang.
  std::vector<std::future<Status>> waits;
  // Declared after waits and so destroyed before it. A future from std::async blocks in its
  // destructor until its thread ends, and the cancel is what lets that thread end.
  struct CancelOnExit {
    ~CancelOnExit() { cancel_login(); }
  } cancel_on_exit;
  // The returned reference holds until the next call, because push_back may move the futures. Each
  // wait below is therefore finished with before the next one starts, except that the link checks
  // in between add none.
  auto wait_async = [&]() -> std::future<Status>& {
    waits.push_back(std::async(std::launch::async, [&] { return auth_await_callback(handle(), *state, false); }));
    return waits.back();
  };
  // A link that is not a URL is dropped by the wait that owns the attempt: once the drop is
  // logged, that wait has taken the attempt and started its clock.
  int dropped = 0;
  // Polls for up to 500 times 10 ms, which is 5 seconds. The count is compared with the number of
  // bad links sent so far, because lines logged for earlier waits are still there.
  auto owned = [&] {
    handle_deep_link("not a url");
    ++dropped;
    for (int i = 0; i < 500 && logs.count("reason:invalid_url") < static_cast<std::size_t>(dropped); ++i)
      std::this_thread::sleep_for(10ms);
    return logs.count("reason:invalid_url") == static_cast<std::size_t>(dropped);
  };

  ASSERT_TRUE(auth_login_start(shell.get(), "google"));
  auto& waiting = wait_async();
  ASSERT_TRUE(owned());
  auto second = auth_await_callback(handle(), *state, false);  // the pending part is taken
  EXPECT_EQ(second.error().message, "login_cancelled");
  cancel_login();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().message, "login_cancelled");
  // The wait was cancelled, so the desktop must not be told of a failed login.
  EXPECT_TRUE(sink->events("auth:loginStatus").empty());
  EXPECT_TRUE(logs.contains("INFO [Auth] auth_await_callback ended reason:cancelled"));

  ASSERT_TRUE(auth_login_start(shell.get(), "google"));
  auto& replaced = wait_async();
  ASSERT_TRUE(owned());
  // The second start drops the first attempt and closes its channel, which wakes the first wait.
  // The attempt it registers is the one the timed wait below takes.
  ASSERT_TRUE(auth_login_start(shell.get(), "apple"));
  ASSERT_EQ(replaced.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(replaced.get().error().message, "login_cancelled");

  auto& timed = wait_async();
  ASSERT_TRUE(owned());
  // The wait lasts 180 seconds. At 179 it must still be running, and one more second reaches the
  // deadline exactly, which is enough because the comparison is "at or after". The bad link that
  // owned() sent has not extended it.
  clk->advance(179s);
  EXPECT_EQ(timed.wait_for(100ms), std::future_status::timeout);
  clk->advance(1s);
  ASSERT_EQ(timed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(timed.get().error().message, "Login timed out");
  // Exactly one status event in the whole test, so the two cancelled waits before this one sent
  // none.
  EXPECT_EQ(sink->events("auth:loginStatus"), (std::vector<json>{"登录失败: Login timed out"}));
  EXPECT_TRUE(logs.contains("WARN [Auth] Dropping auth callback reason:invalid_url"));
  EXPECT_FALSE(login_in_progress());
}

// Holds requests to one path until released (or a few seconds pass).
struct HeldPath {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  // The gate keeps its own reference to this state, so a request that is still waking up after the
  // destructor has run finds a live mutex and flag.
  std::shared_ptr<State> st = std::make_shared<State>();
  standin::Backend& backend;
  HeldPath(standin::Backend& b, std::string path) : backend(b) {
    backend.set_gate([st = st, path = std::move(path)](const standin::Request& q) {
      // Requests to other paths pass at once, so the rest of a login can go on while this one is
      // held.
      if (q.path != path) return;
      std::unique_lock lk(st->mu);
      // The flag is tested under the lock, so a release that came before the wait is seen and a
      // spurious wakeup is ignored. The 5 second cap keeps a failed test from hanging.
      st->cv.wait_for(lk, 5s, [&] { return st->released; });
    });
  }
  ~HeldPath() {
    {
      // Setting the flag under the mutex means a request cannot test it, find it false and then
      // miss the notification that follows.
      std::lock_guard lk(st->mu);
      st->released = true;
    }
    st->cv.notify_all();
    backend.set_gate(nullptr);
  }
};

TEST_F(Login, EachLoginRequestIsBoundedAtThirtySeconds) {
  auto client = *create_http_client_with_cookies();
  // The builder is inspected and nothing is sent. The empty stop token means that this request
  // belongs to no attempt.
  auto b = auth_login::request(client, service_origin() + "/api/app_login", std::nullopt, {});
  EXPECT_EQ(b.request().timeout, std::chrono::milliseconds(30000));
}

// A cancel ends the request in flight at once: the start, and the code exchange of a wait.
TEST_F(Login, CancelAbortsTheRequestInFlight) {
  {
    // The enclosing block releases the hold at its end, because the next start sends a request to
    // the same path and needs an answer.
    HeldPath held(backend, "/api/app_login");
    auto start = std::async(std::launch::async, [&] { return auth_login_start(shell.get(), "google"); });
    // The backend has received the request by the time this returns, so the cancel meets a request
    // in flight and not one still to be sent.
    ASSERT_TRUE(backend.wait_for("GET", "/api/app_login", 1));
    cancel_login();
    // The gate would let the request go after 5 seconds. Being ready within 2 shows that the
    // cancel ended it and not the gate.
    ASSERT_EQ(start.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(start.get().error().message, "login_cancelled");
    EXPECT_FALSE(login_in_progress());
  }
  ASSERT_TRUE(auth_login_start(shell.get(), "google"));
  HeldPath held(backend, "/api/app_auth");
  auto waiting = std::async(std::launch::async, [&] { return auth_await_callback(handle(), *state, false); });
  handle_deep_link("kestruneterminal://auth/callback?code=" +
                   url::percent_encode_unreserved(routes.issue_code(testing::kEmail)) + "&state=s1");
  // Waits for the exchange to reach the backend, so the cancel hits the request itself and not the
  // wait for a link.
  ASSERT_TRUE(backend.wait_for("GET", "/api/app_auth", 1));
  cancel_login();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().message, "login_cancelled");
  EXPECT_TRUE(sink->events("auth:loginStatus").empty());
  // The exchange was cut off before a session was validated, so none may have been installed.
  EXPECT_FALSE(auth().get_session());
}

TEST_F(Login, StartFailuresLeaveNoAttempt) {
  struct Case {
    Reply reply;
    const char* error;
  };
  // A null error stands for replies whose message ends in the parser's own words, of which just
  // the "Parse failed: " prefix is checked. The reply that gives status twice belongs there: it is
  // refused although both values agree.
  const Case cases[] = {
      {Reply::json(200, {{"status", 5}}), "Login failed"},
      {Reply::json(200, {{"status", 3}, {"message", "denied"}}), "denied"},
      {Reply::json(200, {{"status", 0}}), "No redirect_url in response"},
      {Reply::text(200, R"({"status":0,"status":0})", "application/json"), nullptr},
      {Reply::json(200, {{"status", "x"}}), nullptr},
      // A reply past the login flow's bound is refused unread.
      {Reply::json(200, {{"status", 0}, {"redirect_url", "/login_sso?" + std::string(70 * 1024, 'a')}}),
       "Parse failed: body exceeds the limit of 64 KiB"},
  };
  for (const auto& c : cases) {
    backend.script("GET", "/api/app_login", {c.reply});
    auto r = auth_login_start(shell.get(), "google");
    ASSERT_FALSE(r);
    if (c.error)
      EXPECT_EQ(r.error().message, c.error);
    else
      EXPECT_TRUE(r.error().message.starts_with("Parse failed: ")) << r.error().message;
    EXPECT_FALSE(login_in_progress());
  }
  // Each failure above dropped its attempt, so this link has no channel to go to and is logged as
  // such.
  handle_deep_link("kestruneterminal://auth/callback?code=x");
  EXPECT_TRUE(logs.contains("WARN [Auth] Dropping auth callback reason:no_login_attempt"));

  // This reply uses the second spelling of the member and an absolute address, and it has no
  // status. A missing status counts as success, and the address is returned without an origin in
  // front.
  backend.script("GET", "/api/login", {Reply::json(200, {{"redirectUrl", "https://idp.example/x?token=secret"}})});
  auto azure = auth_login_start(shell.get(), "azure");
  ASSERT_TRUE(azure);
  EXPECT_EQ(*azure, "https://idp.example/x?token=secret");
  EXPECT_EQ(backend.requests("GET", "/api/login")[0].target, "/api/login?_from=terminal&json_response=1");
  // The caller gets the address with its token, while the log line shows it masked.
  EXPECT_TRUE(logs.contains("INFO [Auth] auth_login_start ok redirect_url:https://idp.example/x?token=REDACTED"));
  // A provider text cannot change the request it goes into.
  (void)auth_login_start(shell.get(), "a&b c");
  // Unescaped, the ampersand would end the provider and begin a parameter named b. The space
  // becomes %20 and not a plus sign.
  EXPECT_EQ(backend.requests("GET", "/api/app_login").back().target, "/api/app_login?provider=a%26b%20c&from=terminal");
}

TEST_F(Login, DuplicateTokensAndOneDirectoryRefreshPerWait) {
  // The backend lists the region "late", which the client has not learned yet; "later" is not
  // added, so a lookup cannot make it known.
  routes.add_region(standin::Env::Prod, "late", {"late." + P});
  ASSERT_TRUE(auth_login_start(shell.get(), "google"));
  auto waiting = std::async(std::launch::async, [&] { return auth_await_callback(handle(), *state, false); });
  // T1 names an unknown host, so it triggers the lookup and then a restart at that region. The
  // second copy is stopped as a duplicate before classification. T2 names another unknown host,
  // but this wait has already spent its lookup.
  const std::string link = "kestruneterminal://auth/callback?token=T1&api_host=late." + P;
  handle_deep_link(link);
  handle_deep_link(link);
  handle_deep_link("kestruneterminal://auth/callback?token=T2&api_host=later." + P);
  ASSERT_TRUE(logs.wait_for("reason:duplicate_token"));
  // This line is logged after T2 has been classified, by which time a second lookup would already
  // have been made. The count below is therefore final.
  ASSERT_TRUE(logs.wait_for("token:true session_id:false api_host:later."));
  cancel_login();
  EXPECT_EQ(waiting.get().error().message, "login_cancelled");
  EXPECT_EQ(backend.count("GET", "/api/region-directory"), 1u);
  EXPECT_TRUE(logs.wait_for("decision:Restart(\"https://late." + P + "\")"));
}

TEST_F(Login, AnUnusableAccountIdIsRefusedBeforeAnythingChanges) {
  // As a directory name, "../x" would lead out of the users directory.
  routes.add_account({"../x", "bad@example.org", "Bad", std::nullopt, 0, "free"});
  auto r = code_login("bad@example.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Login failed: the account id from the server cannot name a user directory");
  EXPECT_FALSE(auth().get_session());
  // No hook ran, so the refusal came before shares were revoked or the mesh gave up its account.
  EXPECT_TRUE(recorded.log().empty());
  EXPECT_FALSE(std::filesystem::exists(data.path() / "users"));
  EXPECT_TRUE(sink->events("auth:loggedIn").empty());
}

TEST_F(Login, AFailedDatabaseSwitchSignsOutAndLocksTheVault) {
  // Makes the database hook fail, which happens after the new session and user scope have been
  // set. What follows checks that both are taken back.
  recorded.switch_error = "Failed to open per-user database: file is not a database";
  auto r = code_login(testing::kEmail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to open per-user database: file is not a database");
  EXPECT_FALSE(auth().get_session());
  // The session has to leave the disk as well, or the next start of the app could restore a login
  // that failed.
  EXPECT_FALSE(session_file_exists());
  EXPECT_FALSE(state->paths->user_key());
  auto calls = recorded.log();
  // Without this lock the vault would stay open on keys from before the switch.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "vault_lock"), calls.end());
  EXPECT_TRUE(
      logs.contains("ERROR [Auth] Failed to switch DB error:Failed to open per-user database: file is not a database"));
  EXPECT_TRUE(sink->events("auth:loggedIn").empty());
}

TEST_F(Login, ExchangeRepliesTheWaitTurnsIntoErrors) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // A session the backend really issued, so the last case can show that the same id is accepted
  // once the reply is small, whole and well formed.
  const std::string json_sid = routes.create_session(testing::kEmail);
  std::string objects = "[{}";
  while (objects.size() < 64 * 1024 - 128) objects += ",{}";
  objects += "]";
  // An empty error marks the one reply that must sign in. In the first case the redirect names the
  // right regional host but adds a port and is refused, so the origin has to match more than the
  // host name.
  const Case cases[] = {
      {Reply::json(200, {{"status", "region_redirect"}, {"redirect_url", kEu + ":443/api/regional_login"}}),
       "Login failed: untrusted region redirect"},
      {Reply::json(400, {{"message", "no"}}),
       "No session_id from code exchange. status:400 Bad Request body:json_object"},
      // A key given twice is read as no JSON at all, never as its last value.
      {Reply::text(200, R"({"session_id":"elsewhere","session_id":")" + json_sid + "\"}", "application/json"),
       "No session_id from code exchange. status:200 OK body:non_json"},
      // Past the bound the exchange fails in words: neither the body, nor a cookie, nor the
      // temporary session is taken from a reply that was not read whole.
      {Reply::json(200, {{"session_id", json_sid}, {"pad", std::string(70 * 1024, 'p')}}),
       "Code exchange failed: body exceeds the limit of 64 KiB"},
      // Under the bound, empty objects whose tree would take 2 MiB: refused in words, never built,
      // and neither the session named beside them nor the temporary one is taken.
      {Reply::text(200, R"({"session_id":")" + json_sid + R"(","pad":)" + objects + "}", "application/json"),
       "Code exchange failed: the document would take more than 1 MiB of memory to read"},
      {Reply::json(200, {{"session_id", json_sid}}), ""},
  };
  for (const auto& c : cases) {
    backend.script("GET", "/api/app_auth", {c.reply});
    backend.script("GET", "/api/app_login", {Reply::json(200, {{"status", 0}, {"redirect_url", "/login_sso"}})});
    auto r = code_login(testing::kEmail);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(auth().get_session(), json_sid);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      // Events pile up over the rounds of this loop, so the last one belongs to the current case.
      EXPECT_EQ(sink->events("auth:loginStatus").back(), "登录失败: " + c.error);
    }
  }
  // The successful case leaves a token mint running in the background, which has to finish before
  // the fixture is torn down.
  ASSERT_TRUE(auth().wait_idle());
}

}  // namespace
}  // namespace kt

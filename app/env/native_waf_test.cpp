/*
 * Sends requests through the guard to a test backend and judges the guard by what arrives there:
 * the echoed pass, cookie and host, the number of pass requests, and whether a connection was
 * opened at all. The pass cache, the clock and the region directory are shared by the whole
 * process, so the fixture resets them before each of its tests. Time moves by a manual clock where
 * pass and failure lifetimes are measured. The last two tests need no backend and check how a
 * session request rewrites its URL and which replies count as an expired session.
 */
#include "app/env/native_waf.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/env/api_origin.hpp"
#include "app/env/http_builders.hpp"
#include "app/env/region_directory.hpp"
#include "app/env/session_request.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::Reply;
using testing::ScopedEnv;
using namespace std::chrono_literals;

const std::string P = primary_domain();
const std::string kCanon = canonical_origin(ApiEnv::Prod);

// 10 digits, a dash and 43 fill characters give the 54 that valid_pass_token wants. Another fill
// makes a pass that can be told from the default one.
std::string good_token(char fill = 'A') { return "1700000000-" + std::string(43, fill); }

class NativeWafTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.export_env();
    set_clock(clk);
    native_waf::clear_cache();
    RegionDirectory::instance().reset_for_tests();
    // Returns the headers as the backend received them. A missing header reads as "", so an empty
    // "pass" means that none was attached.
    auto echo = [](const standin::Request& r) {
      return Reply::json(200, {{"pass", r.header(std::string(kNativePassHeader)).value_or("")},
                               {"cookie", r.header("Cookie").value_or("")},
                               {"host", r.host}});
    };
    backend.on("GET", "/api/echo", echo);
    // The same echo outside "/api/", where a canonical host still gets no pass.
    backend.on("GET", "/other/echo", echo);
  }
  // The clock is process-wide, so the manual one must not outlive the fixture.
  void TearDown() override { set_clock(std::make_shared<SystemClock>()); }

  // A new client on each call, so a pass reused between two sends can only come from the
  // process-wide cache.
  std::shared_ptr<http::Client> client() { return *create_http_client_with_timeout(5); }

  // Sends GET url with the cookie through the guard; the echoed reply, or the error text.
  json send(const std::string& url, std::optional<std::string> cookie = "session_id=abc",
            std::vector<std::pair<std::string, std::string>> extra = {}) {
    http::RequestBuilder b(client(), "GET", url);
    if (cookie) b.header("Cookie", *cookie);
    for (auto& [k, v] : extra) b.header(k, v);
    auto r = send_native(std::move(b));
    // A failed send becomes an object with "error", which lets tests look at refusals and replies
    // in the same way.
    if (!r) return {{"error", r.error().message}};
    return json::parse(r->body, nullptr, false);
  }
  std::size_t pass_requests() const { return backend.count("POST", std::string(kNativePassPath)); }

  std::shared_ptr<ManualClock> clk = std::make_shared<ManualClock>();
  standin::Backend backend;
  // Built on a reference to backend, so it has to be declared after it.
  standin::AuthRoutes routes{backend};
};

TEST_F(NativeWafTest, SwitchOffOnlyForExactlyZeroAndCallerPassHeadersAreStripped) {
  {
    ScopedEnv off("KESTERMINAL_NATIVE_WAF", "0");
    // The switch is off, yet the forged header must still vanish: stripping doesn't depend on the
    // pass being enabled.
    auto r = send(kCanon + "/api/echo", "session_id=abc", {{"x-kestrune-native-pass", "forged"}});
    EXPECT_EQ(r["pass"], "");
    EXPECT_EQ(pass_requests(), 0u);
  }
  for (const char* v : {"00", "false", ""}) {
    // Without this the first round's pass would answer the next two, and the count of three below
    // would be one.
    native_waf::clear_cache();
    ScopedEnv on("KESTERMINAL_NATIVE_WAF", v);
    auto r = send(kCanon + "/api/echo");
    EXPECT_TRUE(native_waf::valid_pass_token(r["pass"].get<std::string>())) << v;
  }
  EXPECT_EQ(pass_requests(), 3u);
  auto pass = backend.requests("POST", std::string(kNativePassPath)).back();
  // The pass request goes to the request's own host with its cookie, and posts an empty body.
  EXPECT_EQ(pass.host, canonical_host(ApiEnv::Prod));
  EXPECT_EQ(pass.header("Cookie"), "session_id=abc");
  EXPECT_TRUE(pass.body.empty());
}

// Covers a session cookie, an Authorization header without a cookie, and a cookie that merely
// contains "session_id=". Each is refused under both switch values, with the paused text in the
// error.
TEST_F(NativeWafTest, CredentialsNeverReachAnUntrustedRegionalHost) {
  const std::string unknown = "https://zz." + P + "/api/echo";
  for (auto [cookie, extra] :
       std::vector<std::pair<std::optional<std::string>, std::vector<std::pair<std::string, std::string>>>>{
           {"session_id=abc", {}}, {std::nullopt, {{"Authorization", "Bearer t"}}}, {"xsession_id=abc", {}}}) {
    for (const char* sw : {"1", "0"}) {
      ScopedEnv e("KESTERMINAL_NATIVE_WAF", sw);
      auto r = send(unknown, cookie, extra);
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_NE(r["error"].get<std::string>().find("regional-session-paused:"), std::string::npos);
    }
  }
  // Stronger than counting requests: the refusal has to come before a connection is opened.
  EXPECT_EQ(backend.connections(), 0u);
  EXPECT_TRUE(backend.requests().empty());

  // Without credentials it is sent, and gets no pass because the host is not trusted.
  auto plain = send(unknown, std::nullopt);
  EXPECT_EQ(plain["host"], "zz." + P);
  EXPECT_EQ(plain["pass"], "");
  EXPECT_EQ(pass_requests(), 0u);
}

// The "eu" host is trusted, so each of the three refusals comes from the URL's form alone: plain
// http, a port, a user name.
TEST_F(NativeWafTest, TrustedRegionalHostsMustBePlainHttpsWithoutPortOrUser) {
  for (const std::string& url :
       {"http://eu." + P + "/api/echo", "https://eu." + P + ":8443/api/echo", "https://u@eu." + P + "/api/echo"}) {
    auto r = send(url);
    ASSERT_TRUE(r.contains("error")) << url;
    EXPECT_NE(r["error"].get<std::string>().find("regional-session-paused:"), std::string::npos) << url;
  }
  EXPECT_EQ(backend.connections(), 0u);
  // The URL parser drops 443 as the default port of https, so the trust test sees no port and the
  // request goes out with a pass.
  auto ok = send("https://eu." + P + ":443/api/echo");
  EXPECT_EQ(ok["host"], "eu." + P);
  EXPECT_TRUE(native_waf::valid_pass_token(ok["pass"].get<std::string>()));

  // Outside both domains and on the canonical host nothing is refused.
  EXPECT_EQ(send("https://localhost/api/echo")["host"], "localhost");
  EXPECT_EQ(send(kCanon + "/other/echo")["pass"], "");  // not under /api/: no pass either
  // A cookie that only contains "session_id=" inside another name is no session cookie.
  EXPECT_EQ(send(kCanon + "/api/echo", "xsession_id=abc")["pass"], "");
}

// The endpoint is replaced by an echo. The single counted request is the one sent here; a second
// would mean that the guard had fetched a pass for the pass request itself.
TEST_F(NativeWafTest, ThePassEndpointItselfGetsNoPass) {
  backend.on("POST", std::string(kNativePassPath), [](const standin::Request& r) {
    return Reply::json(200, {{"pass", r.header(std::string(kNativePassHeader)).value_or("")}});
  });
  auto r = send_native(
      http::RequestBuilder(client(), "POST", kCanon + std::string(kNativePassPath)).header("Cookie", "session_id=a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["pass"], "");
  EXPECT_EQ(pass_requests(), 1u);
}

TEST_F(NativeWafTest, OnlyAWellFormedReplyGivesAPass) {
  auto with_token = [](json token) { return Reply::json(200, {{"data", {{"token", token}}}}); };
  std::string valid = R"({"data":{"token":")" + good_token() + R"("}})";
  // Padding with spaces keeps the JSON valid, so only its 4097 bytes can get it refused. The
  // chunked copy carries no declared length and must fail through the body state, while 4096 bytes
  // show that the limit itself is allowed.
  auto declared = Reply::text(200, valid + std::string(4097 - valid.size(), ' '), "application/json");
  auto chunked = declared;
  chunked.chunked = true;
  auto exact = Reply::text(200, valid + std::string(4096 - valid.size(), ' '), "application/json");
  exact.chunked = true;
  struct Case {
    const char* name;
    Reply reply;
    bool passes;
  };
  // Each refused row breaks one rule where it can: the plus, slash and equals rows keep the length
  // at 54 and change only the last character, and the 403 row carries a valid token, so its status
  // alone decides.
  std::vector<Case> cases = {
      {"valid", with_token(good_token()), true},
      {"url-safe tail", with_token("0123456789-" + std::string(21, '_') + std::string(22, '-')), true},
      {"53 chars", with_token(good_token().substr(0, 53)), false},
      {"55 chars", with_token(good_token() + "A"), false},
      {"plus", with_token(good_token().substr(0, 53) + "+"), false},
      {"slash", with_token(good_token().substr(0, 53) + "/"), false},
      {"equals", with_token(good_token().substr(0, 53) + "="), false},
      {"11th not dash", with_token("1700000000_" + std::string(43, 'A')), false},
      {"numeric", with_token(1700000000), false},
      {"no data", Reply::json(200, {{"token", good_token()}}), false},
      {"204", Reply::text(204, "", ""), false},
      {"403", Reply::json(403, {{"data", {{"token", good_token()}}}}), false},
      {"declared 4097", declared, false},
      {"chunked 4097", chunked, false},
      {"exactly 4096", exact, true},
  };
  for (auto& c : cases) {
    // The outcome of the case before, pass or failure, would otherwise answer this one from the
    // cache and the scripted reply would not be asked for.
    native_waf::clear_cache();
    backend.script("POST", std::string(kNativePassPath), {c.reply});
    auto r = send(kCanon + "/api/echo");
    EXPECT_EQ(!r["pass"].get<std::string>().empty(), c.passes) << c.name;
  }
}

// The pass is fetched at 0 s, reused at 239 s and gone at 240 s. The failure stored then still
// holds at 254 s and ends at 255 s, where the third pass request goes out.
TEST_F(NativeWafTest, PassesAreReusedFor240SecondsAndFailuresHoldOffFor15) {
  auto first = send(kCanon + "/api/echo")["pass"];
  clk->advance(239s);
  EXPECT_EQ(send(kCanon + "/api/echo")["pass"], first);
  EXPECT_EQ(pass_requests(), 1u);
  // Reaches the expiry instant exactly; a lookup needs a time before it, so the entry no longer
  // counts.
  clk->advance(1s);
  routes.set_pass_available(false);
  EXPECT_EQ(send(kCanon + "/api/echo")["pass"], "");
  EXPECT_EQ(pass_requests(), 2u);
  clk->advance(14s);
  EXPECT_EQ(send(kCanon + "/api/echo")["pass"], "");
  EXPECT_EQ(pass_requests(), 2u);
  clk->advance(1s);
  routes.set_pass_available(true);
  EXPECT_FALSE(send(kCanon + "/api/echo")["pass"].get<std::string>().empty());
  EXPECT_EQ(pass_requests(), 3u);

  // Another cookie, or the same cookie on another origin, is another key.
  send(kCanon + "/api/echo", "session_id=other");
  // The cookie of the line before on a regional origin: the key covers both, so each of the two
  // sends fetches a pass and the count goes from 3 to 5.
  send("https://eu." + P + "/api/echo", "session_id=other");
  EXPECT_EQ(pass_requests(), 5u);
}

// The clock stands still, so none of the 16 entries expires. The next key clears them and is then
// stored alone, which leaves 1 rather than 16.
TEST_F(NativeWafTest, TheSeventeenthKeyEmptiesAFullCache) {
  for (int i = 0; i < 16; ++i) send(kCanon + "/api/echo", "session_id=k" + std::to_string(i));
  EXPECT_EQ(native_waf::cache_size(), 16u);
  send(kCanon + "/api/echo", "session_id=k16");
  EXPECT_EQ(native_waf::cache_size(), 1u);
}

TEST_F(NativeWafTest, AFailedConcurrentFetchKeepsAndUsesTheStoredPass) {
  // The first pass request to arrive (B's) fails, but only after the second (A's) succeeded.
  backend.script("POST", std::string(kNativePassPath),
                 {Reply::json(503, {}), Reply::json(200, {{"data", {{"token", good_token('Q')}}}})});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> b_arrived;
  // Atomic because the two pass requests may reach the gate on different threads.
  std::atomic<int> seen{0};
  standin::ScopedGate gate(backend, [&](const standin::Request& r) {
    // Only the first pass request is held. Later ones, and the echo requests, go straight through.
    if (r.path == kNativePassPath && seen.fetch_add(1) == 0) {
      b_arrived.set_value();
      released.wait();
    }
  });
  auto b = std::async(std::launch::async, [&] { return send(kCanon + "/api/echo"); });
  // Waits until B's pass request is at the gate; otherwise A's could arrive first and take the
  // failing reply.
  b_arrived.get_future().wait();
  // Finishes while B's fetch is still open, which works only because the cache mutex isn't held
  // during a fetch.
  auto a = send(kCanon + "/api/echo");
  EXPECT_EQ(a["pass"], good_token('Q'));
  // By now A's pass is stored, so B's 503 finds a live entry in cache_result and B's request goes
  // out with that pass.
  release.set_value();
  EXPECT_EQ(b.get()["pass"], good_token('Q'));
  // A further send still gets it, so B's failure has not replaced the entry.
  EXPECT_EQ(send(kCanon + "/api/echo")["pass"], good_token('Q'));
}

TEST_F(NativeWafTest, GuardedRedirectsStayOnTheirOriginAndStopAfterNine) {
  // With "to" it redirects there at once; otherwise it counts n up by one per hop and answers with
  // n when it reaches max, so n is the number of redirects followed.
  backend.on("GET", "/api/hop", [](const standin::Request& r) {
    int n = std::stoi(r.param("n").value_or("0"));
    if (r.param("to")) return Reply::redirect(302, *r.param("to"));
    if (n >= std::stoi(r.param("max").value_or("0"))) return Reply::json(200, {{"n", n}});
    return Reply::redirect(302, "/api/hop?n=" + std::to_string(n + 1) + "&max=" + r.param("max").value_or("0"));
  });
  auto get = [&](const std::string& url) {
    return send_native(http::RequestBuilder(client(), "GET", url).header("Cookie", "session_id=a"));
  };
  auto nine = get(kCanon + "/api/hop?n=0&max=9");
  ASSERT_TRUE(nine) << nine.error().message;
  EXPECT_EQ(json::parse(nine->body)["n"], 9);
  auto ten = get(kCanon + "/api/hop?n=0&max=10");
  ASSERT_FALSE(ten);
  EXPECT_NE(ten.error().message.find("too many redirects"), std::string::npos);

  // Leaving the origin is a stop, not a failure: the caller gets the 302 itself, and the echo on
  // the other host is not asked.
  auto away = get(kCanon + "/api/hop?to=https://eu." + P + "/api/echo");
  ASSERT_TRUE(away);
  EXPECT_EQ(away->status, 302);
  EXPECT_EQ(backend.count("GET", "/api/echo"), 0u);

  // Built with the switch off: a canonical request may leave its origin, a regional one not.
  ScopedEnv off("KESTERMINAL_NATIVE_WAF", "0");
  auto policy_client = *create_http_client_with_timeout(5);
  // Uses the builder's plain send, so the outcome rests on the client's redirect policy and not on
  // the guard.
  auto canon = http::RequestBuilder(policy_client, "GET", kCanon + "/api/hop?to=https://localhost/api/echo").send();
  ASSERT_TRUE(canon);
  EXPECT_EQ(canon->status, 200);
  auto regional =
      http::RequestBuilder(policy_client, "GET", "https://eu." + P + "/api/hop?to=https://localhost/api/echo").send();
  ASSERT_TRUE(regional);
  EXPECT_EQ(regional->status, 302);
}

// The same limit as for guarded clients: nine redirects are followed and the tenth fails. A
// redirect to plain http is an error here, not a returned 302.
TEST_F(NativeWafTest, ExternalClientFollowsNineHttpsRedirectsOnly) {
  backend.on("GET", "/hop", [](const standin::Request& r) {
    int n = std::stoi(r.param("n").value_or("0"));
    if (r.param("http")) return Reply::redirect(302, "http://localhost/x");
    if (n >= std::stoi(r.param("max").value_or("0"))) return Reply::json(200, {{"n", n}});
    return Reply::redirect(301,
                           "https://localhost/hop?n=" + std::to_string(n + 1) + "&max=" + r.param("max").value_or("0"));
  });
  auto ext = *create_external_https_client(5);
  auto nine = http::RequestBuilder(ext, "GET", "https://localhost/hop?n=0&max=9").send();
  ASSERT_TRUE(nine);
  EXPECT_EQ(json::parse(nine->body)["n"], 9);
  auto ten = http::RequestBuilder(ext, "GET", "https://localhost/hop?n=0&max=10").send();
  ASSERT_FALSE(ten);
  EXPECT_NE(ten.error().message.find("too many redirects"), std::string::npos);
  auto plain = http::RequestBuilder(ext, "GET", "https://localhost/hop?http=1").send();
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message.find("redirected to a non-https URL"), std::string::npos);
}

TEST_F(NativeWafTest, BuilderTimeoutCoversTheWholeRequest) {
  // The reply is held back for 1800 ms, longer than the client made below will wait.
  backend.on("GET", "/api/slow", [](const standin::Request&) { return Reply::json(200, {}).after(1800ms); });
  auto r = http::RequestBuilder(*create_http_client_with_timeout(1), "GET", kCanon + "/api/slow").send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, http::kErrTimeout);
}

TEST(SessionRequestTest, ApiUrlFollowsTheSessionOrigin) {
  RegionDirectory::instance().reset_for_tests();
  auto ctx = SessionRequest::make(0, "S", nullptr);
  EXPECT_EQ(ctx.cookie, "session_id=S");
  EXPECT_FALSE(ctx.api_origin);
  // Without a session origin the URL comes back unchanged, whatever its host.
  EXPECT_EQ(ctx.api_url("https://elsewhere.org/x?y"), "https://elsewhere.org/x?y");
  ctx.api_origin = "https://eu." + P;
  // The session's origin replaces scheme, host and port together, so ":8443" disappears while path
  // and query stay.
  EXPECT_EQ(ctx.api_url(kCanon + ":8443/api/is_login?a=1"), "https://eu." + P + "/api/is_login?a=1");
  // A regional origin the freshly reset directory doesn't know yields the paused text instead of a
  // URL, and sending to that text fails.
  ctx.api_origin = "https://gone." + P;
  EXPECT_EQ(ctx.api_url(kCanon + "/api/is_login"), "regional-session-paused:");
}

// Two replies end a session: a 401 whose "status" is the integer -5, probe or not, and, for a
// probe only, a 200 whose "data" says "is_login" is false.
TEST(SessionRequestTest, ExpiryTest) {
  struct Case {
    std::uint16_t status;
    const char* body;
    bool probe;
    bool expired;
  };
  // The near misses fix the types: "-5" is text and -5.0 a floating-point number, so neither
  // counts, and 0 or null is not false. The unsigned value in the last row would turn into -5 if
  // it were cast to a signed 64-bit integer.
  const Case cases[] = {
      {401, R"({"status":-5})", false, true},
      {401, R"({"status":-5,"x":1})", true, true},
      {401, R"({"status":"-5"})", false, false},
      {401, R"({"status":-5.0})", false, false},
      {401, R"({"status":-4})", false, false},
      {401, R"({"code":-5})", false, false},
      {401, "", false, false},
      {401, "<html>", false, false},
      {401, R"({"data":{"is_login":false}})", true, false},
      {200, R"({"data":{"is_login":false}})", true, true},
      {200, R"({"data":{"is_login":false}})", false, false},
      {403, R"({"status":-5})", false, false},
      {200, R"({"data":{"is_login":true}})", true, false},
      {200, R"({"data":{}})", true, false},
      {200, R"({"is_login":false})", true, false},
      {200, R"({"data":{"is_login":0}})", true, false},
      {200, R"({"data":{"is_login":null}})", true, false},
      // Bodies the strict reader refuses end nothing, whatever their last repeat says.
      {401, R"({"status":0,"status":-5})", false, false},
      {401, R"({"status":-5,"status":-5})", true, false},
      {200, R"({"data":{"is_login":true,"is_login":false}})", true, false},
      {200, R"({"data":{"is_login":true},"data":{"is_login":false}})", true, false},
      {401, R"({"status":-5} {"status":-5})", false, false},
      {401, R"({"status":-5)", false, false},
      {200, R"({"data":{"is_login":false})", true, false},
      {200, "{\"data\":{\"is_login\":false,\"n\":\"a\nb\"}}", true, false},
      {401, "{\"status\":-5,\"m\":\"\xff\"}", false, false},
      // 2^64 - 5 is not -5.
      {401, R"({"status":18446744073709551611})", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_expired(c.status, c.body, c.probe), c.expired) << c.status << " " << c.body;
}

}  // namespace
}  // namespace kt

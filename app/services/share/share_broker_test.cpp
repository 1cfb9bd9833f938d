/*
 * Exercises ShareBroker against a backend run by the test, from the bytes sent to the errors
 * returned. The fixture joins the backend, its auth and share routes, a temporary directory and an
 * AuthService; a test signs in, builds a broker and calls it. Replies come either from the share
 * routes, which remember the shares made, or from once(), which scripts a reply for one request. A
 * test that expects a request to go out must call sign_in() first. Client creation and the token
 * prefix are tested without the fixture.
 */
#include "app/services/share/share_broker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/env/api_origin.hpp"
#include "app/env/app_paths.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/region_directory.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/mesh/mesh_broker.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/share_routes.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using share::CreateShareRequest;
using standin::Reply;

const std::string kEmail = "ada@example.org";
const std::string kUser = "u-100";

struct ShareBrokerFixture : ::testing::Test {
  standin::Backend backend;
  standin::AuthRoutes auth_routes{backend};
  standin::ShareRoutes shares{backend, auth_routes};
  // A dummy member whose comma expression runs export_env() during member construction. Members
  // are built in the order written, so this comes before paths and auth; a call in the
  // constructor's body would run after them.
  bool exported = (backend.export_env(), true);
  testing::TempDir data{"kt-share"};
  std::shared_ptr<AppPaths> paths = std::make_shared<AppPaths>(data.path());
  std::shared_ptr<AuthService> auth = AuthService::create(data / "session.json");
  std::string session_id;

  // The region directory and the native_waf cache are shared across the process, so both are reset
  // before a test sends anything.
  ShareBrokerFixture() {
    RegionDirectory::instance().reset_for_tests();
    native_waf::clear_cache();
    auth_routes.add_account({kUser, kEmail, "Ada", std::nullopt, 150, "plus"});
  }
  // Runs before the members are destroyed: the auth service comes to rest while the backend is
  // still up, and only then does the backend stop.
  ~ShareBrokerFixture() override {
    auth->wait_idle();
    backend.stop();
  }
  // A failed ASSERT returns from this function only, and the calling test goes on. session_id is
  // kept so a test can compare it with the Cookie header.
  void sign_in() {
    session_id = auth_routes.create_session(kEmail);
    ASSERT_TRUE(auth->set_session(session_id));
    auth->set_tolven_id(kUser);
  }
  ShareBroker broker(std::chrono::milliseconds limit = ShareBroker::kRequestLimit) {
    return ShareBroker(BrokerBase{service_origin(), auth, paths, "device-7"}, limit);
  }
  static CreateShareRequest request(std::string password = "hunter2") {
    return CreateShareRequest{"build", "web-1", std::move(password), {"bo@example.org"}, {"@example.com"},
                              true,    120,     40};
  }
  // Takes the place of the route for one request; after that the share routes answer again, as
  // they do for "not-ours" in the revoke test.
  void once(const char* method, const char* path, Reply r) { backend.script(method, path, {std::move(r)}); }
};

// A client that cannot be made (an unreadable CA file) leaves each broker unusable with the reason,
// which start-up turns into its fatal error; nothing is thrown.
TEST(BrokerHttpClient, AClientThatCannotBeMadeIsReportedNotThrown) {
  testing::TempDir data{"kt-broker-client"};
  auto paths = std::make_shared<AppPaths>(data.path());
  auto auth = AuthService::create(data / "session.json");
  const char* old = std::getenv("KESTRUNE_CA_FILE");
  // Copied into a string because the pointer from getenv may go stale once setenv changes the
  // variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("KESTRUNE_CA_FILE", (data / "missing-ca.pem").c_str(), 1);
  // init_error() refers into a broker that dies at the end of its statement, so the text is copied
  // out here.
  std::optional<std::string> share_error, mesh_error;
  EXPECT_NO_THROW({
    share_error = ShareBroker(BrokerBase{service_origin(), auth, paths, "d"}).init_error();
    mesh_error = MeshBroker(BrokerBase{service_origin(), auth, paths, "d"}).init_error();
  });
  // Restored before the checks, so that later tests do not inherit the missing file. A variable
  // that was unset is removed again, not set to an empty string.
  if (saved) {
    ::setenv("KESTRUNE_CA_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("KESTRUNE_CA_FILE");
  }
  const std::string why = "Failed to create HTTP client: cannot load CA file " + (data / "missing-ca.pem").string();
  EXPECT_EQ(share_error, why);
  EXPECT_EQ(mesh_error, why);
  // The same construction succeeds once the variable is back, so an earlier failure is not
  // remembered.
  EXPECT_EQ(ShareBroker(BrokerBase{service_origin(), auth, paths, "d"}).init_error(), std::nullopt);
  auth->wait_idle();
}

TEST(ShareTokenPrefix, CutsAtEightBytesOnACharacterBoundary) {
  struct Case {
    std::string token, prefix;
  };
  // Exactly 8 bytes come back whole. In "abcde€xyz" the sign ends at byte 7 and byte 8 is "x", so
  // nothing is stepped back. Each emoji takes 4 bytes, so byte 8 starts the third and two remain.
  for (const auto& c : {Case{"", ""}, Case{"abcde", "abcde"}, Case{"abcdefgh", "abcdefgh"},
                        Case{"abcdefghijkl", "abcdefgh"},
                        // "€" is three bytes at 6..8: the 8th byte falls inside it.
                        Case{"abcdef\u20acxyz", "abcdef"}, Case{"abcde\u20acxyz", "abcde\u20ac"},
                        Case{"\U0001F600\U0001F600\U0001F600", "\U0001F600\U0001F600"}})
    EXPECT_EQ(share_token_prefix(c.token), c.prefix) << c.token;
}

TEST_F(ShareBrokerFixture, CreateListAndRevokeAgainstTheService) {
  sign_in();
  auto b = broker();
  testing::LogCapture logs;
  auto created = b.create(request());
  ASSERT_TRUE(created) << created.error().to_string();
  auto live = shares.shares();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(created->share_token, live[0].share_token);
  EXPECT_EQ(created->publisher_token, live[0].publisher_token);
  EXPECT_EQ(created->ws_url, live[0].ws_url);
  EXPECT_EQ(created->share_url, live[0].share_url);

  auto sent = backend.requests("POST", standin::ShareRoutes::kCreatePath);
  ASSERT_EQ(sent.size(), 1u);
  // The whole text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(sent[0].body,
            R"({"session_label":"build","host_label":"web-1","password":"hunter2","allowed_emails":["bo@example.org"],)"
            R"("allowed_email_suffixes":["@example.com"],"allow_input":true,"cols":120,"rows":40})");
  EXPECT_EQ(sent[0].header("Cookie"), "session_id=" + session_id);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("KS-AppId"), "{7C3F9B52-E8D1-4A06-B7E4-5D2C91F0A3B8}");
  EXPECT_EQ(sent[0].header("KS-Client-Id"), "device-7");
  EXPECT_EQ(sent[0].header("KS-Version"), "0.4.1412");
  EXPECT_EQ(sent[0].header("KS-Channel"), "linux");
  ASSERT_TRUE(sent[0].header("KS-Request-Id"));

  auto listed = b.list();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].share_token, created->share_token);
  EXPECT_EQ((*listed)[0].host_label, "web-1");
  EXPECT_EQ((*listed)[0].session_label, "build");
  EXPECT_TRUE((*listed)[0].allow_input);
  EXPECT_GT((*listed)[0].created_at, 0);
  auto get = backend.requests("GET", standin::ShareRoutes::kListPath);
  ASSERT_EQ(get.size(), 1u);
  EXPECT_FALSE(get[0].header("Content-Type")) << "a GET carries no body";
  EXPECT_NE(get[0].header("KS-Request-Id"), sent[0].header("KS-Request-Id")) << "a fresh id per request";

  ASSERT_TRUE(b.revoke(created->share_token));
  EXPECT_EQ(shares.revoked(), std::vector<std::string>{created->share_token});
  EXPECT_EQ(backend.requests("POST", standin::ShareRoutes::kRevokePath)[0].body,
            R"({"share_token":")" + created->share_token + R"("})");
  // The service no longer holds it.
  EXPECT_EQ(b.revoke(created->share_token).error().to_string(), "share not found");

  // A log line may show the token's prefix but not the full token; the loop below searches for the
  // full one, which the prefix alone does not match.
  const std::string prefix = created->share_token.substr(0, 8);
  EXPECT_TRUE(logs.contains("INFO [ShareBroker] create host_label:web-1 allow_input:true emails:1 suffixes:1"));
  EXPECT_TRUE(logs.contains("INFO [ShareBroker] list count:1"));
  EXPECT_TRUE(logs.contains("INFO [ShareBroker] revoke token:" + prefix));
  for (const auto& line : logs.lines())
    for (const std::string& secret : {std::string("hunter2"), created->publisher_token, created->share_url,
                                      created->ws_url, created->share_token, std::string("bo@example.org"),
                                      std::string("@example.com")})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(ShareBrokerFixture, SignedOutNothingIsSent) {
  auto b = broker();
  EXPECT_EQ(b.create(request()).error().to_string(), "not authenticated");
  EXPECT_EQ(b.list().error().code(), "not_authenticated");
  EXPECT_EQ(b.revoke("sh1").error().to_string(), "not authenticated");
  // The session check comes before any network use, so the backend must have seen no request at
  // all.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ShareBrokerFixture, RepliesBecomeTheirErrors) {
  sign_in();
  auto b = broker();
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::string code;
  };
  // Not JSON: with 429 it leads to the default of 60 s, with 503 it is ignored, and with 500 only
  // its shape is reported.
  const std::string html = "<html><body>Bad gateway</body></html>";
  // In the quota rows a missing limit, -2 and 2.5 fall back to 5, while 4294967299 is 2^32 + 3 and
  // keeps its low 32 bits, 3. A repeated key makes the reader refuse the whole body, so that 409
  // is non_json although one "error" names the quota. With null data a 200 reports its message, or
  // "envelope.data missing" when it has none.
  const std::vector<Case> cases = {
      {401, R"({"status":-1})", "not authenticated", "not_authenticated"},
      {404, "", "share not found", "not_found"},
      {409, R"({"error":"share_quota_exceeded","limit":3})", "active share quota exceeded (limit 3)", "quota_exceeded"},
      {409, R"({"error":"share_quota_exceeded"})", "active share quota exceeded (limit 5)", "quota_exceeded"},
      {409, R"({"error":"share_quota_exceeded","limit":-2})", "active share quota exceeded (limit 5)", "quota_exceeded"},
      {409, R"({"error":"share_quota_exceeded","limit":2.5})", "active share quota exceeded (limit 5)", "quota_exceeded"},
      {409, R"({"error":"share_quota_exceeded","limit":4294967299})", "active share quota exceeded (limit 3)",
       "quota_exceeded"},
      {409, R"({"error":"conflict","detail":"secret detail"})", "server error: HTTP 409: json_object", "server_error"},
      {409, R"({"error":"conflict","error":"share_quota_exceeded"})", "server error: HTTP 409: non_json", "server_error"},
      {429, R"({"retry_after":12})", "rate limited \u2014 retry in 12s", "rate_limited"},
      {429, html, "rate limited \u2014 retry in 60s", "rate_limited"},
      {429, R"({"retry_after":"soon"})", "rate limited \u2014 retry in 60s", "rate_limited"},
      {503, html, "share store unavailable", "store_unavailable"},
      {500, html, "server error: HTTP 500: non_json", "server_error"},
      {502, "[]", "server error: HTTP 502: json_array", "server_error"},
      {400, R"("bad")", "server error: HTTP 400: json_scalar", "server_error"},
      {200, "{}", "server error: envelope.data missing", "server_error"},
      {200, R"({"status":0,"data":null})", "server error: envelope.data missing", "server_error"},
      {200, R"({"status":0,"message":"store busy","data":null})", "server error: store busy", "server_error"},
      {200, html, "serialization error: ", "serialization_error"},
      {200, R"({"status":null,"data":{}})", "serialization error: ", "serialization_error"},
      {200, R"({"data":{"share_token":"a","share_url":"b","ws_url":"c"}})",
       "serialization error: missing field `publisher_token`", "serialization_error"},
      {200, R"({"data":{"share_token":"a","share_token":"a","share_url":"b","publisher_token":"p","ws_url":"c"}})",
       "serialization error: ", "serialization_error"},
      {200, R"({"data":{"share_token":null,"share_url":"b","publisher_token":"p","ws_url":"c"}})",
       "serialization error: ", "serialization_error"},
      // Past the bound of a broker's replies: refused unread.
      {200, R"({"data":{"share_token":")" + std::string(1 << 20, 't') + R"("}})",
       "network error: body exceeds the limit of 1 MiB", "network_error"},
  };
  for (const auto& c : cases) {
    // Each scripted reply is used up by the one create after it, so the rows do not affect each
    // other.
    once("POST", standin::ShareRoutes::kCreatePath, Reply::text(c.status, c.body, "application/json"));
    auto r = b.create(request());
    // error() may be read only when there is no value, so an unexpected success has to end the
    // test here.
    ASSERT_FALSE(r) << c.status << " " << c.body;
    // Texts that carry the reader's own words are checked by their start.
    EXPECT_TRUE(r.error().to_string().starts_with(c.text)) << c.status << " " << c.body << " -> " << r.error().to_string();
    // A trailing space marks a text that is only a beginning; the others must match in full.
    // back() needs a non-empty string, so each row has to give a text.
    if (c.text.back() != ' ') {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    EXPECT_EQ(r.error().code(), c.code) << c.body;
  }
  EXPECT_TRUE(shares.shares().empty());
}

TEST_F(ShareBrokerFixture, ListDefaultsWhatIsAbsentAndRefusesAShareWithoutItsLink) {
  sign_in();
  auto b = broker();
  // In these braces a list made up only of pairs that start with a string becomes an object, and
  // other lists become arrays. "shares" is thus an array holding one object.
  once("GET", standin::ShareRoutes::kListPath,
       Reply::json(200, {{"data", {{"shares", {{{"share_token", "t1"}, {"share_url", "https://s/1"}, {"extra", 1}}}}}}}));
  auto r = b.list();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  // The unknown member "extra" is dropped, and absent ones come back as "", false or 0.
  EXPECT_EQ(share::to_json((*r)[0]).dump(),
            R"({"share_token":"t1","share_url":"https://s/1","session_label":"","host_label":"","allow_input":false,)"
            R"("created_at":0,"publisher_online":false})");

  once("GET", standin::ShareRoutes::kListPath,
       Reply::json(200, {{"data", {{"shares", {{{"share_token", "t1"}, {"share_url", "u"}}, {{"share_token", "t2"}}}}}}}));
  // The first entry is complete, yet the whole list fails; no partial result is returned.
  EXPECT_EQ(b.list().error().to_string(), "serialization error: missing field `share_url`");
  once("GET", standin::ShareRoutes::kListPath, Reply::json(200, {{"data", json::object()}}));
  EXPECT_EQ(b.list().error().to_string(), "serialization error: missing field `shares`");
}

TEST_F(ShareBrokerFixture, RevokeTakesAnyDataButNone) {
  sign_in();
  auto b = broker();
  // Falsy and empty values are among these because success depends on data being present, not on
  // what it holds.
  for (const char* value : {"false", "{}", "0", "\"done\"", "[]"}) {
    once("POST", standin::ShareRoutes::kRevokePath, Reply::text(200, std::string(R"({"data":)") + value + "}"));
    EXPECT_TRUE(b.revoke("never-created")) << value;
  }
  once("POST", standin::ShareRoutes::kRevokePath, Reply::text(200, R"({"data":null})"));
  EXPECT_EQ(b.revoke("x").error().to_string(), "server error: envelope.data missing");
  // A token this application never created still goes to the service, which answers.
  EXPECT_EQ(b.revoke("not-ours").error().to_string(), "share not found");
  // Five values, one null and one unknown token make 7, so a refused revoke is not sent again.
  EXPECT_EQ(backend.count("POST", standin::ShareRoutes::kRevokePath), 7u);
  // Within the reply's bound of 1 MiB, empty objects would build a tree of some 35 MiB.
  std::string flood = "[";
  // The items take 2 + 339999 * 3 = 1019999 bytes, and 1020010 with the brackets and the envelope.
  // That is under the 1048576 of 1 MiB, so the size limit lets the body through and the bound on
  // the tree must refuse it.
  for (int i = 0; i < 340'000; ++i) flood += i ? ",{}" : "{}";
  flood += "]";
  once("POST", standin::ShareRoutes::kRevokePath, Reply::text(200, R"({"data":)" + flood + "}"));
  auto flooded = b.revoke("x");
  ASSERT_FALSE(flooded);
  // Too large a tree is a serialization error, unlike a body over 1 MiB, which is a network error.
  EXPECT_EQ(flooded.error().to_string(), "serialization error: the document would take more than 8 MiB of memory to read");
}

TEST_F(ShareBrokerFixture, EveryRequestHasOneTimeLimitAndRevokeCanBeStopped) {
  sign_in();
  EXPECT_EQ(broker().request_limit(), 15000ms);
  // The limit of 300 ms lies well below the 1500 ms for which the reply is held back.
  auto b = broker(300ms);
  // Had it waited, the reply would have been "envelope.data missing".
  once("POST", standin::ShareRoutes::kCreatePath, Reply::json(200, json::object()).after(1500ms));
  auto r = b.create(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "network_error") << r.error().to_string();

  // Revocations at exit run under a limit of their own: a stop ends the request in flight.
  auto slow = broker();
  // This broker keeps the 15 s limit and the reply comes after 1500 ms, so the stop at 200 ms is
  // what must end the call.
  once("POST", standin::ShareRoutes::kRevokePath, Reply::json(200, {{"data", true}}).after(1500ms));
  std::stop_source stop;
  // revoke blocks the calling thread, so the stop has to come from another one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto rv = slow.revoke("sh1", stop.get_token());
  // Joined before the assertion: a failed ASSERT returns, and destroying a thread that is still
  // joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(rv) << "the reply would have been a success";
  // A stop has no kind of its own and shares Network with the time limit.
  EXPECT_EQ(rv.error().code(), "network_error");
}

}  // namespace
}  // namespace kt

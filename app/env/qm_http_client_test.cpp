#include "app/env/qm_http_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/env/api_origin.hpp"
#include "app/env/response_shape.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using standin::Reply;

// Requests name the production origin, so expected URLs and messages are built from it, while the
// connection itself goes to a local port.
const std::string kBase = canonical_origin(ApiEnv::Prod);

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// socket never listens and is closed, so a connection to that port is refused at once instead of
// running into the time-out.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Log lines with their millisecond figures replaced by "N".
std::vector<std::string> shaped(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.matching("[QMHttpClient]")) {
    std::string s;
    for (std::size_t i = 0; i < l.size();) {
      // j runs to the end of a group of digits. In "312ms" the group is followed by "ms" and
      // becomes N, while "attempt=1/3" and "rid1" keep their digits. At the end of a line j equals
      // the size, which compare accepts as a start position.
      std::size_t j = i;
      while (j < l.size() && l[j] >= '0' && l[j] <= '9') ++j;
      if (j > i && l.compare(j, 2, "ms") == 0) {
        s += "N";
        i = j;
      } else if (j > i) {
        s.append(l, i, j - i);
        i = j;
      } else {
        s += l[i++];
      }
    }
    out.push_back(s);
  }
  return out;
}

// Each test gets its own fixture object, so request counts and captured lines start from nothing.
class QMHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.export_env();
    // Sends back what arrived, so a test can check the wire and not just the client's own view. A
    // test may register another handler for the same path under a different method.
    backend.on("GET", "/api/echo", [](const standin::Request& r) {
      json headers = json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      return Reply::json(200, {{"target", r.target}, {"headers", headers}, {"method", r.method}});
    });
  }
  standin::Backend backend;
  testing::LogCapture logs;
};

TEST_F(QMHttpClientTest, RetriesAClosedPortWithFixedPausesAndExactLogLines) {
  // Done after SetUp, with overwriting on, so the closed port replaces any value already exported.
  setenv("KESTRUNE_CONNECT_TO", ("::127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
  QMHttpClient c({.request_id = "rid1", .retry_delay_ms = 20, .max_retries = 2});
  auto r = c.get(kBase + "/api/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "REQUEST_FAILED");
  // The default limit from the options, since this client sets none.
  EXPECT_EQ(r.error().timeout_ms, 10000u);
  EXPECT_EQ(r.error().method, "GET");
  EXPECT_EQ(r.error().url, kBase + "/api/x");
  EXPECT_TRUE(r.error().message.starts_with("Request failed: error sending request for url (" + kBase + "/api/x)"));
  EXPECT_EQ(r.error().to_string(), "QMHttpError: " + r.error().message + " (code: REQUEST_FAILED)");
  auto lines = shaped(logs);
  // One request line, three failures, two retry lines and one final line make seven.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "[QMHttpClient] GET " + kBase + "/api/x | req_id=rid1 | timeout=Nms | max_retries=2");
  // The text between this prefix and the attempt count comes from the system's connect error, so
  // it is left unchecked.
  const std::string failed_prefix =
      "[QMHttpClient] Request failed | error=error sending request for url (" + kBase + "/api/x): ";
  EXPECT_TRUE(lines[1].starts_with(failed_prefix)) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" | Nms | attempt=1/3 | req_id=rid1")) << lines[1];
  EXPECT_EQ(lines[2], "[QMHttpClient] Retry 1/2 | GET " + kBase + "/api/x | req_id=rid1");
  EXPECT_TRUE(lines[3].ends_with(" | attempt=2/3 | req_id=rid1"));
  EXPECT_EQ(lines[4], "[QMHttpClient] Retry 2/2 | GET " + kBase + "/api/x | req_id=rid1");
  EXPECT_TRUE(lines[5].ends_with(" | attempt=3/3 | req_id=rid1"));
  EXPECT_EQ(lines[6], "[QMHttpClient] All retries exhausted | total_time=Nms | req_id=rid1");

  // With no retries the same path gives three lines: request, failure and exhausted. Clearing
  // first keeps the seven earlier lines out of the count.
  logs.clear();
  QMHttpClient once({.request_id = "rid2"});
  ASSERT_FALSE(once.get(kBase + "/api/x"));
  lines = shaped(logs);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with("attempt=1/1 | req_id=rid2"));
  EXPECT_EQ(once.status(), 0);  // nothing captured
}

TEST_F(QMHttpClientTest, AnErrorStatusIsNotRetriedAndItsBodyIsKept) {
  backend.on("GET", "/api/fail",
             [](const standin::Request&) { return Reply::text(500, "<html>oops</html>", "text/html"); });
  QMHttpClient c({.request_id = "r", .max_retries = 2});
  auto r = c.get(kBase + "/api/fail");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "HTTP_STATUS_ERROR");
  EXPECT_EQ(r.error().message, "HTTP 500: 500 Internal Server Error");
  EXPECT_EQ(r.error().status, 500);
  // max_retries is 2, yet the backend sees one request, because a reply with an error status still
  // counts as a reply.
  EXPECT_EQ(backend.count("GET", "/api/fail"), 1u);
  EXPECT_EQ(c.data(), "<html>oops</html>");
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.status_text(), "500 Internal Server Error");
  // The HTML stays available through data() but is no JSON, so parsing fails with its own message.
  // A client that has sent nothing reports the other one.
  EXPECT_TRUE(c.data_as_json().error().message.starts_with("JSON parse failed: "));
  EXPECT_TRUE(logs.contains("ERROR [QMHttpClient] HTTP error status:500 shape:non_json request_id:r"));
  EXPECT_EQ(QMHttpClient().data_as_json().error().message, "No data available");

  // Declares ten bytes and sends three. The status line arrived, so the error carries 200 although
  // the body is unusable.
  backend.on("GET", "/api/cut", [](const standin::Request&) {
    auto rep = Reply::text(200, "par", "text/plain");
    rep.declared_length = 10;
    return rep;
  });
  auto cut = c.get(kBase + "/api/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "READ_BODY_FAILED");
  EXPECT_EQ(cut.error().status, 200);
  // The text sent here is complete JSON, which must not rescue the reply: a body that ends before
  // its declared length fails, whichever way the connection is ended.
  for (bool reset : {false, true}) {
    backend.script("GET", "/api/cut", {Reply::cut(200, R"({"data":{"credit":1}})", 40, reset)});
    auto again = c.get(kBase + "/api/cut");
    ASSERT_FALSE(again) << reset;
    EXPECT_EQ(again.error().code, "READ_BODY_FAILED") << reset;
    EXPECT_TRUE(again.error().message.starts_with("Read body failed: error reading a body from connection: "))
        << again.error().message;
  }
}

TEST_F(QMHttpClientTest, AReplyPastTheBoundIsRefusedUnreadAndNotRetried) {
  // 9 + 70000 + 2 = 70011 bytes, above the default limit of 65536 and below the 131072 that the
  // wide client allows.
  const std::string big = R"({"data":")" + std::string(70000, 'x') + R"("})";
  backend.on("GET", "/api/big", [&](const standin::Request&) { return Reply::text(200, big, "application/json"); });
  // A chunked reply declares no length, so the limit has to hold while the body is being read, not
  // just against a header.
  backend.on("GET", "/api/big-chunked", [&](const standin::Request&) {
    auto r = Reply::text(200, big, "application/json");
    r.chunked = true;
    return r;
  });
  for (const char* path : {"/api/big", "/api/big-chunked"}) {
    QMHttpClient c({.request_id = "r", .max_retries = 2});
    auto r = c.get(kBase + path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().code, "READ_BODY_FAILED");
    EXPECT_EQ(r.error().to_string(),
              "QMHttpError: Read body failed: body exceeds the limit of 64 KiB (code: READ_BODY_FAILED)");
    EXPECT_FALSE(c.data()) << path;
  }
  // One request for each of the two paths: an oversized body is not retried although two retries
  // are allowed.
  EXPECT_EQ(backend.count("GET", "/api/big") + backend.count("GET", "/api/big-chunked"), 2u);
  // A client that carries more says so.
  QMHttpClient wide({.body_limit = 128 * 1024});
  ASSERT_TRUE(wide.get(kBase + "/api/big"));
  EXPECT_EQ(wide.data(), big);
}

TEST_F(QMHttpClientTest, ABodyWithARepeatedKeyIsNotJson) {
  backend.on("GET", "/api/twice", [](const standin::Request&) {
    return Reply::text(200, R"({"data":{"balance":1,"balance":2}})", "application/json");
  });
  QMHttpClient c;
  // The request succeeds because its status is 200 and the body is whole. The repeated key
  // surfaces when the text is parsed, and describe applies the same rule.
  ASSERT_TRUE(c.get(kBase + "/api/twice"));
  EXPECT_EQ(c.data_as_json().error().message, "JSON parse failed: duplicate field `balance`");
  EXPECT_EQ(response_shape::describe(*c.data()), "non_json");
}

TEST_F(QMHttpClientTest, HeadersFollowTheOptions) {
  // One header replaces a standard one, one has a space in its name and is dropped, and one is
  // added.
  QMHttpClient c(
      {.timestamp = 1700000000,
       .client_id = "dev-1",
       .headers = std::map<std::string, std::string>{{"KS-Channel", "stable"}, {"Bad Name", "x"}, {"X-Extra", "1"}}});
  ASSERT_TRUE(c.get(kBase + "/api/echo"));
  // The second request shows that the generated id belongs to the client and not to a single
  // request.
  ASSERT_TRUE(c.get(kBase + "/api/echo"));
  auto seen = backend.requests("GET", "/api/echo");
  ASSERT_EQ(seen.size(), 2u);
  const auto& h = seen[0];
  EXPECT_TRUE(h.header("User-Agent")->starts_with("KestruneVoice/0.4.1412 "));
  EXPECT_EQ(h.header("KS-AppId"), "{7C3F9B52-E8D1-4A06-B7E4-5D2C91F0A3B8}");
  EXPECT_EQ(h.header("KS-Client-Id"), "dev-1");
  EXPECT_EQ(h.header("KS-Version"), "0.4.1412");
  EXPECT_EQ(h.header("KS-Channel"), "stable");
  EXPECT_EQ(h.header("KS-Timestamp"), "1700000000");
  EXPECT_EQ(h.header("X-Extra"), "1");
  EXPECT_FALSE(h.header("KS-Vault-Formats"));
  EXPECT_EQ(h.header("KS-Request-Id"), c.request_id());
  EXPECT_EQ(seen[1].header("KS-Request-Id"), c.request_id());
  EXPECT_EQ(c.request_id().size(), 30u);  // a generated session-style id

  // Without the app headers, and with no session or extra headers, the user agent is the one entry
  // left.
  QMHttpClient bare({.app_headers = false});
  auto map = bare.build_headers();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].first, "User-Agent");

  auto ctx = SessionRequest::make(0, "SID", nullptr);
  // Both the session and the caller supply a cookie; the session's must win because it is set
  // last.
  QMHttpClient with_cookie(
      {.session = ctx, .headers = std::map<std::string, std::string>{{"Cookie", "session_id=other"}}});
  EXPECT_EQ(http::header_value(with_cookie.build_headers(), "Cookie"), "session_id=SID");
}

TEST_F(QMHttpClientTest, UrlsMethodsAndBodies) {
  QMHttpClient c;
  EXPECT_EQ(c.build_url("https://h/p", std::map<std::string, std::string>{{"a b", "x&y"}}), "https://h/p?a%20b=x%26y");
  // An empty query adds no question mark.
  EXPECT_EQ(c.build_url("https://h/p", std::map<std::string, std::string>{}), "https://h/p");
  backend.on("DELETE", "/api/echo", [](const standin::Request& r) { return Reply::json(200, {{"method", r.method}}); });
  backend.on("POST", "/api/echo", [](const standin::Request& r) {
    return Reply::json(200, {{"ctype", r.header("Content-Type").value_or("none")}, {"body", r.body}});
  });
  ASSERT_TRUE(c.request("DELETE", kBase + "/api/echo", std::nullopt, std::nullopt));
  EXPECT_EQ(c.data_as_json()->at("method"), "DELETE");
  // Lower-case "get" matches none of the known methods and reaches the wire as GET through the
  // fallback.
  ASSERT_TRUE(c.request("get", kBase + "/api/echo", std::nullopt, std::nullopt));
  EXPECT_EQ(c.data_as_json()->at("method"), "GET");
  // A new client, because the order of the three posts matters: no content type at first, then the
  // JSON default brought by a body, then that default still present without a body.
  QMHttpClient p;
  ASSERT_TRUE(p.post(kBase + "/api/echo", std::nullopt, std::nullopt));
  EXPECT_EQ(p.data_as_json()->at("ctype"), "none");
  ASSERT_TRUE(p.post(kBase + "/api/echo", std::string(R"({"a":1})"), std::nullopt));
  EXPECT_EQ(*p.data_as_json(), (json{{"ctype", "application/json"}, {"body", R"({"a":1})"}}));
  EXPECT_TRUE(logs.contains("DEBUG [QMHttpClient] Request body: 7 bytes"));
  ASSERT_TRUE(p.post(kBase + "/api/echo", std::nullopt, std::nullopt));  // the header stays with the client
  EXPECT_EQ(p.data_as_json()->at("ctype"), "application/json");
}

// The whole text must parse: blanks around a value are accepted, but text after it makes the
// result non_json. null counts as a scalar.
TEST(ResponseShape, Words) {
  EXPECT_EQ(response_shape::describe(""), "non_json");
  EXPECT_EQ(response_shape::describe("42"), "json_scalar");
  EXPECT_EQ(response_shape::describe(" {} "), "json_object");
  EXPECT_EQ(response_shape::describe("[1]"), "json_array");
  EXPECT_EQ(response_shape::describe("null"), "json_scalar");
  EXPECT_EQ(response_shape::describe("{} x"), "non_json");
}

}  // namespace
}  // namespace kt

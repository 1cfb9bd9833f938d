#include "app/env/http_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "testing/standin-backend/backend.hpp"
#include "testing/support/loopback_peers.hpp"
#include "testing/support/tls_peer.hpp"

namespace kt::http {
namespace {

using standin::Reply;
using namespace std::chrono_literals;

// GoogleTest constructs a new fixture for each test, so handlers and counts such as
// backend.connections() belong to one test's own backend object.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { backend.export_env(); }
  // Each call builds a separate client, so cookies and limits are not shared between two calls. A
  // test that needs several requests on one client keeps the returned pointer.
  std::shared_ptr<Client> client(ClientConfig cfg = {}) {
    auto c = Client::build(std::move(cfg));
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return *c;
  }
  standin::Backend backend;
};

TEST_F(HttpClientTest, ReachesTheStandInOverARealHttpsOriginWithTheTestCa) {
  // The handler echoes the host and query it received, so the body shows that the origin's name
  // survived being routed to the loopback address.
  backend.on("GET", "/hello", [](const standin::Request& r) {
    return Reply::json(200, {{"host", r.host}, {"q", r.param("a").value_or("")}}).with_header("X-Extra", "1");
  });
  auto resp = RequestBuilder(client({.user_agent = "UA/1"}), "GET", "https://api.kestrune.example/hello?a=b").send();
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"host":"api.kestrune.example","q":"b"})");
  // The server sent X-Extra; the lower-case lookup shows that header names are matched without
  // regard to case.
  EXPECT_EQ(resp->header("x-extra"), "1");
  auto seen = backend.requests("GET", "/hello");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "UA/1");
}

TEST_F(HttpClientTest, WithoutTheTestCaTheCertificateIsRefused) {
  unsetenv("KESTRUNE_CA_FILE");
  auto resp = RequestBuilder(client(), "GET", "https://api.kestrune.example/x").send();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code, kErrRequest);
}

TEST_F(HttpClientTest, MethodsBodiesAndHeadersGoOutAsGiven) {
  backend.on("DELETE", "/r", [](const standin::Request&) { return Reply::json(200, {}); });
  backend.on("POST", "/r", [](const standin::Request&) { return Reply::json(200, {}); });
  auto c = client();
  ASSERT_TRUE(RequestBuilder(c, "DELETE", "https://api.kestrune.example/r").send());
  ASSERT_TRUE(RequestBuilder(c, "POST", "https://api.kestrune.example/r").send());
  ASSERT_TRUE(RequestBuilder(c, "POST", "https://api.kestrune.example/r")
                  .header("Content-Type", "application/json")
                  .body("{\"a\":1}")
                  .send());
  auto del = backend.requests("DELETE", "/r");
  ASSERT_EQ(del.size(), 1u);
  auto posts = backend.requests("POST", "/r");
  ASSERT_EQ(posts.size(), 2u);
  // posts[0] is the POST without a body, since sends block and so arrive in order. libcurl by
  // default labels a POST as form data; this holds that no Content-Type goes out unless the caller
  // gave one.
  EXPECT_FALSE(posts[0].header("Content-Type"));
  EXPECT_EQ(posts[1].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[1].body, "{\"a\":1}");
}

TEST_F(HttpClientTest, InvalidHeadersFailAtSendWithoutAConnection) {
  auto c = client();
  auto r1 = RequestBuilder(c, "GET", "https://api.kestrune.example/x").header("Bad Name", "v").send();
  auto r2 = RequestBuilder(c, "GET", "https://api.kestrune.example/x").header("X", "a\nb").send();
  // Here the headers are fine and the URL is at fault: it has a scheme and nothing after it. The
  // message must quote the URL so that the caller can tell which one was refused.
  auto r3 = RequestBuilder(c, "GET", "regional-session-paused:").header("Cookie", "session_id=s").send();
  for (const auto* r : {&r1, &r2, &r3}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code, kErrBuilder);
  }
  EXPECT_NE(r3.error().message.find("regional-session-paused:"), std::string::npos);
  // Zero connections proves that all three errors were found before any network work.
  EXPECT_EQ(backend.connections(), 0u);
  EXPECT_TRUE(valid_header_value("tab\tand \xC3\xA9"));
  EXPECT_FALSE(valid_header_value("del\x7F"));
}

TEST_F(HttpClientTest, RedirectsAreOursToFollowAndThePolicySeesTheChain) {
  backend.on("GET", "/a", [](const standin::Request&) {
    // The Location is relative, so the client has to resolve it against the URL that answered
    // before the policy sees it. The cookie is bound to the first host and serves the check on the
    // last hop.
    return Reply::redirect(302, "/b").with_header("Set-Cookie", "hop=1; Path=/");
  });
  backend.on("GET", "/b",
             [](const standin::Request&) { return Reply::redirect(301, "https://eu.kestrune.example/c"); });
  backend.on("GET", "/c", [](const standin::Request& r) {
    return Reply::json(200, {{"cookie", r.header("Cookie").value_or("")}});
  });

  std::vector<std::vector<std::string>> chains;
  // Stores the chain with the next target appended. The first call gets {/a} and next /b, recorded
  // as two URLs; the second gets {/a, /b} and next /c, recorded as three.
  auto follow_all = [&](const std::vector<std::string>& chain, const std::string& next) {
    chains.push_back(chain);
    chains.back().push_back(next);
    return RedirectDecision::follow();
  };
  auto resp =
      RequestBuilder(client({.redirect = follow_all, .cookie_store = true}), "GET", "https://api.kestrune.example/a")
          .send();
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->url, "https://eu.kestrune.example/c");
  EXPECT_EQ(resp->body, R"({"cookie":""})");  // host-only cookie of another host is not sent
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[0], (std::vector<std::string>{"https://api.kestrune.example/a", "https://api.kestrune.example/b"}));
  EXPECT_EQ(chains[1], (std::vector<std::string>{"https://api.kestrune.example/a", "https://api.kestrune.example/b",
                                                 "https://eu.kestrune.example/c"}));

  // No policy: the 3xx reply is the result. A stop does the same; an error fails the send.
  auto none = RequestBuilder(client(), "GET", "https://api.kestrune.example/a").send();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 302);
  auto stopped = RequestBuilder(client({.redirect = [](auto&, auto&) { return RedirectDecision::stop(); }}), "GET",
                                "https://api.kestrune.example/a")
                     .send();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 302);
  // A stopped redirect hands back the reply's headers untouched, so Location is still the relative
  // "/b" and not the resolved URL.
  EXPECT_EQ(stopped->header("Location"), "/b");
  auto failed =
      RequestBuilder(client({.redirect = [](auto&, auto&) { return RedirectDecision::fail("too many redirects"); }}),
                     "GET", "https://api.kestrune.example/a")
          .send();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("too many redirects"), std::string::npos);
}

TEST_F(HttpClientTest, CookieStoreCarriesCookiesWithinOneHostAndCallerCookiesStayOnTheirHost) {
  backend.on("GET", "/set", [](const standin::Request&) {
    return Reply::redirect(302, "/echo").with_header("Set-Cookie", "session_id=abc; Path=/; HttpOnly");
  });
  backend.on("GET", "/echo", [](const standin::Request& r) {
    return Reply::json(200, {{"cookie", r.header("Cookie").value_or("")}});
  });
  backend.on("GET", "/away",
             [](const standin::Request&) { return Reply::redirect(302, "https://eu.kestrune.example/echo"); });
  auto follow = [](auto&, auto&) { return RedirectDecision::follow(); };
  auto c = client({.redirect = follow, .cookie_store = true});
  // The cookie arrives on the redirect reply itself, so it must be stored before the next hop is
  // sent for /echo to see it.
  auto r = RequestBuilder(c, "GET", "https://api.kestrune.example/set").send();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"cookie":"session_id=abc"})");
  // This client has no cookie store, so the empty echo can only mean that the caller's own Cookie
  // header was dropped when the redirect left its host.
  auto away = RequestBuilder(client({.redirect = follow}), "GET", "https://api.kestrune.example/away")
                  .header("Cookie", "session_id=x")
                  .send();
  ASSERT_TRUE(away);
  EXPECT_EQ(away->body, R"({"cookie":""})");
}

TEST_F(HttpClientTest, BodyCapsStopBeforeOrWhileReading) {
  // 65536 bytes is 64 KiB. A body of exactly this size passes; one byte more is too large.
  const std::size_t cap = 65536;
  backend.on("GET", "/exact", [&](const standin::Request&) { return Reply::text(200, std::string(cap, 'a')); });
  backend.on("GET", "/declared", [&](const standin::Request&) { return Reply::text(200, std::string(cap + 1, 'a')); });
  // Chunked replies carry no Content-Length, so the excess shows only while the body is being
  // read.
  backend.on("GET", "/chunked", [&](const standin::Request&) {
    auto r = Reply::text(200, std::string(cap + 1, 'a'));
    r.chunked = true;
    return r;
  });
  // Declares 100 bytes but sends 9, so the connection ends with the body incomplete.
  backend.on("GET", "/short", [](const standin::Request&) {
    auto r = Reply::text(200, "only part");
    r.declared_length = 100;
    return r;
  });
  auto c = client();
  auto get = [&](const char* path) {
    return RequestBuilder(c, "GET", std::string("https://api.kestrune.example") + path).body_limit(cap).send();
  };
  auto exact = get("/exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body_state, BodyState::Complete);
  EXPECT_EQ(exact->body.size(), cap);

  auto declared = get("/declared");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->body_state, BodyState::TooLarge);
  EXPECT_EQ(declared->content_length, cap + 1);
  // The declared 65537 is already above the cap, so the transfer ends before any of the body is
  // kept.
  EXPECT_TRUE(declared->body.empty());

  auto chunked = get("/chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body_state, BodyState::TooLarge);
  EXPECT_FALSE(chunked->content_length);

  // The client's own bound holds for each of its requests and says its size; a request's
  // own bound takes its place.
  auto bounded = client({.body_limit = cap});
  auto by_client = RequestBuilder(bounded, "GET", "https://api.kestrune.example/chunked").send();
  ASSERT_TRUE(by_client);
  EXPECT_EQ(by_client->body_state, BodyState::TooLarge);
  EXPECT_EQ(by_client->body_error, "body exceeds the limit of 64 KiB");
  // Only an upper bound is checked: how much was kept when reading stopped may vary, but it must
  // not pass the cap.
  EXPECT_LE(by_client->body.size(), cap);
  auto declared_by_client = RequestBuilder(bounded, "GET", "https://api.kestrune.example/declared").send();
  ASSERT_TRUE(declared_by_client);
  EXPECT_EQ(declared_by_client->body_error, "body exceeds the limit of 64 KiB");
  // The request's 65537 replaces the client's 65536 instead of the smaller one winning, so a
  // request can widen the bound as well as narrow it.
  auto wider = RequestBuilder(bounded, "GET", "https://api.kestrune.example/chunked").body_limit(cap + 1).send();
  ASSERT_TRUE(wider);
  EXPECT_EQ(wider->body_state, BodyState::Complete);
  EXPECT_EQ(wider->body.size(), cap + 1);
  // 1000 is not a whole number of KiB, so the text falls back to bytes.
  auto odd = RequestBuilder(c, "GET", "https://api.kestrune.example/declared").body_limit(1000).send();
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->body_error, "body exceeds the limit of 1000 bytes");
  EXPECT_EQ(size_text(3u << 20), "3 MiB");

  auto cut = get("/short");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body_state, BodyState::Failed);

  // A body cut short, by a close or a reset, at its start, within it, or with every byte but
  // the declared rest: never a complete body, always said so.
  const std::string whole = "version: 1.2.3\nurl: https://x.example/p\n";
  // The text is 40 bytes long, so the cuts fall after 0, 9, 39 and 40 bytes, each tried with a
  // plain close and with a reset.
  for (bool reset : {false, true})
    for (std::size_t at : {std::size_t{0}, std::size_t{9}, whole.size() - 1, whole.size()}) {
      // The declared length is 40 for the first three cuts and 41 for the last, because the
      // comparison adds one. The body thus always misses at least one byte, even when the whole
      // text was sent.
      backend.script("GET", "/cut", {Reply::cut(200, whole.substr(0, at), whole.size() + (at == whole.size()), reset)});
      auto r = get("/cut");
      ASSERT_TRUE(r) << at << reset;
      EXPECT_EQ(r->body_state, BodyState::Failed) << at << reset;
      EXPECT_TRUE(r->body_error.starts_with("error reading a body from connection: ")) << r->body_error;
      // The comparison with `reset` checks both directions: a reset must be named in the error,
      // and a plain close must not be reported as one.
      EXPECT_EQ(r->body_error.find("reset by peer") != std::string::npos, reset) << r->body_error;
    }
}

// One plain-HTTP connection on loopback that reads a request and answers with `reply` as
// given, then closes. For replies the stand-in's server never writes (no length, no chunks).
class RawReply {
 public:
  explicit RawReply(std::string reply) : reply_(std::move(reply)) {
    // The socket listens before the thread starts, so url() is valid once the constructor returns
    // and a client that connects before accept() runs waits in the backlog.
    fd_ = testing::listen_loopback(port_, 1);
    if (fd_ < 0 || port_ == 0) throw std::runtime_error("raw reply: no listener");
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // Reads up to the blank line that ends the request headers. Closing a socket with unread
      // input can send a reset, which could destroy the reply before the client has read it.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    });
  }
  // On Linux the shutdown wakes an accept() still waiting for a client that never came, so join()
  // can return. The descriptor is closed only after the thread has stopped using it.
  ~RawReply() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpClientEnds, OverPlainTcpABodyWithNeitherALengthNorChunksIsNeverTakenAsWhole) {
  ::unsetenv("KESTRUNE_CONNECT_TO");  // another test's stand-in would take the connection
  auto c = Client::build({});
  ASSERT_TRUE(c);
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  // A transfer coding other than chunked gives no end mark, chunks without the final zero-size one
  // are cut short, and a 204 has no body by definition, so it is complete without a length.
  const std::pair<std::string, BodyState> cases[] = {
      // Ended by the close alone: whole or cut, it cannot be told.
      {head + "\r\nversion: 1.2.", BodyState::Failed},
      {head + "\r\n", BodyState::Failed},
      {"HTTP/1.0 200 OK\r\n\r\n{\"status\":0}", BodyState::Failed},
      {head + "Transfer-Encoding: gzip\r\n\r\nabc", BodyState::Failed},
      // A length or chunks say where the body ends.
      {head + "Content-Length: 3\r\n\r\nabc", BodyState::Complete},
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", BodyState::Complete},
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", BodyState::Failed},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", BodyState::Complete},
  };
  for (const auto& [reply, state] : cases) {
    // Each RawReply serves one connection, so every case needs its own; the client is shared.
    RawReply server(reply);
    auto r = RequestBuilder(*c, "GET", server.url()).send();
    ASSERT_TRUE(r) << reply << r.error().message;
    EXPECT_EQ(r->body_state, state) << reply;
    if (state == BodyState::Failed) {
      EXPECT_TRUE(r->body_error.starts_with("error reading a body from connection: ")) << r->body_error;
    }
  }
}

// TLS announces its end with a close_notify alert, which a broken connection cannot produce. That
// makes a body without a length decidable here, unlike over plain TCP.
TEST(HttpClientEnds, OverTlsACloseDelimitedBodyIsWholeExactlyWhenTheCloseNotifyEndsIt) {
  ::unsetenv("KESTRUNE_CONNECT_TO");
  const std::string body = "DOMAIN-SUFFIX,example.org\nDOMAIN-SUFFIX,example.net\n";
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
  // HTTP/1.0 as old servers speak it: the body ends where the connection does.
  for (bool notify : {true, false}) {
    testing::TlsPeer server([&](testing::TlsPeer::Conn& conn) {
      conn.send(reply);
      // Without the notify the same bytes are sent in full, yet the body must count as failed,
      // since the client has no proof that nothing more was to come.
      conn.abrupt = !notify;
    });
    ::setenv("KESTRUNE_CA_FILE", server.ca_file().c_str(), 1);
    // Built inside the loop, after the variable names this round's CA file, because each peer is a
    // new server.
    auto c = Client::build({});
    ASSERT_TRUE(c);
    auto r = RequestBuilder(*c, "GET", server.url("/ruleset.list")).send();
    ::unsetenv("KESTRUNE_CA_FILE");
    ASSERT_TRUE(r) << notify << r.error().message;
    EXPECT_EQ(r->status, 200);
    if (notify) {
      EXPECT_EQ(r->body_state, BodyState::Complete) << r->body_error;
      EXPECT_EQ(r->body, body);
    } else {
      EXPECT_EQ(r->body_state, BodyState::Failed);
      EXPECT_TRUE(r->body_error.starts_with("error reading a body from connection: ")) << r->body_error;
    }
  }
}

TEST_F(HttpClientTest, TotalTimeoutAndRefusedConnectionsAreSendErrors) {
  // The reply is held back 1500 ms against a limit of 300 ms, a margin wide enough for a slow
  // machine.
  backend.on("GET", "/slow", [](const standin::Request&) { return Reply::json(200, {}).after(1500ms); });
  auto slow = RequestBuilder(client({.timeout = 300ms}), "GET", "https://api.kestrune.example/slow").send();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, kErrTimeout);

  // A port nobody listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind() picks a free one. getsockname() then tells which, and this
  // must happen before the socket is closed.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  setenv("KESTRUNE_CONNECT_TO", ("::127.0.0.1:" + std::to_string(port)).c_str(), 1);
  auto closed = RequestBuilder(client(), "GET", "https://api.kestrune.example/x").send();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, kErrConnect);
  // The message names the URL that was asked for, not the loopback address actually tried.
  EXPECT_NE(closed.error().message.find("https://api.kestrune.example/x"), std::string::npos);
}

TEST(HttpTexts, ReasonPhrasesAndLossyText) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // An unknown code has no phrase, and the result must then be the bare number without a trailing
  // space.
  EXPECT_EQ(status_text(299), "299");
  // The literals are split because a hex escape takes as many hex digits as follow: written in one
  // piece, the b would join \xFF. The lone FF becomes the three bytes of U+FFFD, while the valid
  // pair C3 A9 passes unchanged.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b\xC3\xA9"),
            "a\xEF\xBF\xBD"
            "b\xC3\xA9");
}

}  // namespace
}  // namespace kt::http

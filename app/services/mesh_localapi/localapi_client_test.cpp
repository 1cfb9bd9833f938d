/*
 * Checks the reply parser and chunk decoder on tables of literal bytes, and the client against a
 * scripted daemon on a real Unix socket. RawDaemon serves one connection at a time on its own
 * thread, so requests are recorded in the order the client made them. A test sets the replies,
 * calls the client, then compares the recorded bytes or the returned error. Recorded requests pile
 * up over a daemon's life, so later indexes in a test continue from earlier calls.
 */
#include "app/services/mesh_localapi/localapi_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::mesh_localapi {
namespace {

using K = LocalApiError::Kind;

// A one-reply-per-connection socket server: it records the request bytes it read (up to the
// end of the head plus Content-Length) and answers with the scripted bytes, or never answers.
class RawDaemon {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect
  // straight away.
  explicit RawDaemon(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The last byte is left out of the copy and stays zero from a{}, which keeps the path
    // terminated.
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~RawDaemon() {
    // Set before the shutdown wakes accept4, and also what lets a stalled connection leave its
    // sleep loop.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread uses the members, so it must end before they are destroyed.
    thread_.join();
  }
  // Replaces whatever is left of the earlier script; the recorded requests stay.
  void reply(std::vector<std::string> replies) {
    std::lock_guard lk(mu_);
    replies_ = std::move(replies);
  }
  // Cannot be undone: from here on connections are held open without an answer until the daemon is
  // destroyed.
  void stall() { stall_ = true; }
  // Hands out a copy, so a test can inspect it while the thread goes on recording.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The way out of a blocked accept when the destructor shuts the socket down.
      if (c < 0) return;
      std::string got;
      char buf[4096];
      for (;;) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t want = 0;
          // The position test ignores the same words inside a body. The number starts 16
          // characters on, just past "Content-Length: ", and stoul stops at the carriage return.
          if (auto cl = got.find("Content-Length: "); cl != std::string::npos && cl < end)
            want = std::stoul(got.substr(cl + 16));
          // The 4 is the blank line's length. With a 43-byte body, reading goes on until end + 47
          // bytes are there.
          if (got.size() >= end + 4 + want) break;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // A client that closes early still gets its partial request recorded.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      std::string out;
      {
        std::lock_guard lk(mu_);
        // Recorded before the reply goes out, so once a client call has its answer, requests()
        // already contains it.
        requests_.push_back(got);
        if (!replies_.empty()) {
          out = replies_.front();
          // The last reply is kept and repeats for further connections, so a script of one serves
          // any number of requests.
          if (replies_.size() > 1) replies_.erase(replies_.begin());
        }
      }
      if (stall_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::filesystem::path path_;
  int fd_ = -1;
  // Started in the constructor's body, when the members declared below, which loop() uses, already
  // exist.
  std::thread thread_;
  // Written by the test's thread and read by the daemon's, without the mutex.
  std::atomic<bool> stop_{false}, stall_{false};
  // Guards replies_ and requests_.
  std::mutex mu_;
  std::vector<std::string> replies_;
  std::vector<std::string> requests_;
};

// Gives no length and no chunking, so the body ends where the daemon closes the connection.
std::string ok(std::string body) { return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body; }

TEST(LocalApiParse, RepliesAndTheirFailures) {
  struct Case {
    std::string reply;
    std::optional<std::string> body;  // success
    std::string error;                // else the display text
  };
  // The rows mark the edges: 399 still succeeds while 400 fails, 70000 does not fit 16 bits, and a
  // missing space after "Transfer-Encoding:" leaves the chunk framing in the body. "OK\r" keeps
  // its carriage return because another header follows it.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", "hello", ""},  // the length is not read
      {"HTTP/1.1 399 Odd\r\n\r\nx", "x", ""},
      {"HTTP/1.1 +204 No Content\r\n\r\n", "", ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"x\"}", std::nullopt, "http status 404: json_object"},
      {"HTTP/1.1 500 Oops\r\n\r\nplain text", std::nullopt, "http status 500: non_json"},
      {"HTTP/1.1 502 Bad\r\n\r\n[1]", std::nullopt, "http status 502: json_array"},
      {"HTTP/1.1 400 Bad\r\n\r\n", std::nullopt, "http status 400: non_json"},
      {"HTTP/1.1 200 OK\r\n", std::nullopt, "malformed response: missing header terminator"},
      {"abc", std::nullopt, "malformed response: missing header terminator"},
      {"HTTP/1.1 OK\r\nX: y\r\n\r\n", std::nullopt, "malformed response: bad status line: HTTP/1.1 OK\r"},
      {"HTTP/1.1\r\n\r\n", std::nullopt, "malformed response: bad status line: HTTP/1.1"},
      {"HTTP/1.1 70000 Big\r\n\r\n", std::nullopt, "malformed response: bad status line: HTTP/1.1 70000 Big"},
      {"HTTP/1.1 \xff\xfe 200\r\n\r\n", std::nullopt, "malformed response: status line not utf8"},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", ""},
      // The body is decoded before the status is judged.
      {"HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", std::nullopt,
       "malformed response: bad chunk size: zz"},
  };
  for (const auto& c : cases) {
    auto r = parse_http_response(c.reply);
    if (c.body) {
      // The error text is printed on failure, so a broken row names both its input and the reason.
      ASSERT_TRUE(r.has_value()) << c.reply << " -> " << r.error().to_string();
      EXPECT_EQ(*r, *c.body) << c.reply;
    } else {
      ASSERT_FALSE(r.has_value()) << c.reply;
      EXPECT_EQ(r.error().to_string(), c.error) << c.reply;
    }
  }
}

TEST(LocalApiParse, ChunkedDecoderTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
    std::string error;
  };
  // "A" and "a" both mean 10 bytes. "10" means 16, more than the 7 bytes that follow its line,
  // hence truncated. After "5\r\nhello\r\n" a single X is too short to hold a size line, and
  // ";ext" leaves an empty size.
  const Case cases[] = {
      {"", "", ""},
      {"5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"5;x=1\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
      {"a\r\n0123456789\r\n0\r\n", "0123456789", ""},
      {"5\r\nhello\r\n", "hello", ""},  // no final zero chunk
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", ""},
      {" +5 \r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"zz\r\nhello\r\n", std::nullopt, "malformed response: bad chunk size: zz"},
      {";ext\r\n", std::nullopt, "malformed response: bad chunk size: "},
      {"10000000000000000\r\nx\r\n", std::nullopt, "malformed response: bad chunk size: 10000000000000000"},
      {"10\r\nhello\r\n", std::nullopt, "malformed response: chunk truncated"},
      {"5\r\nhello\r\nX", std::nullopt, "malformed response: chunk size missing CRLF"},
      {"5hello", std::nullopt, "malformed response: chunk size missing CRLF"},
      {"\xff\r\n", std::nullopt, "malformed response: chunk size not utf8"},
  };
  for (const auto& c : cases) {
    auto r = decode_chunked(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in << " -> " << r.error().to_string();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(LocalApiClient, SendsTheExactHeadAndBody) {
  testing::TempDir dir("kt-lapi");
  RawDaemon d(dir / "d.sock");
  // One scripted reply answers the three requests below.
  d.reply({ok("{}")});
  LocalApiClient c(dir / "d.sock");
  ASSERT_TRUE(c.request("GET", "/localapi/v0/status").has_value());
  // An empty view is still a body, unlike the missing argument above, so the type and a length of
  // 0 must appear.
  ASSERT_TRUE(c.request("POST", "/localapi/v0/x", std::string_view{}).has_value());
  ASSERT_TRUE(c.stop_without_logout().has_value());
  auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], "GET /localapi/v0/status HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reqs[1],
            "POST /localapi/v0/x HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n");
  // The length 43 is the byte count of the JSON on the last line.
  EXPECT_EQ(reqs[2],
            "PATCH /localapi/v0/prefs HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 43\r\n\r\n"
            "{\"WantRunning\":false,\"WantRunningSet\":true}");
}

TEST(LocalApiClient, BodiesOfStartServeAndPing) {
  testing::TempDir dir("kt-lapi");
  RawDaemon d(dir / "d.sock");
  // In order: the answer to start, the status that calls for a login, and the answer to the login
  // request.
  d.reply({ok("{}"), ok("{\"BackendState\":\"NeedsLogin\"}"), ok("")});
  LocalApiClient c(dir / "d.sock");
  ASSERT_TRUE(c.start("https://ctl.example", "my-host", true).has_value());
  auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Beginning the match at the blank line pins the whole body, including the order of its members.
  EXPECT_TRUE(reqs[0].ends_with(
      "\r\n\r\n{\"AuthKey\":\"\",\"UpdatePrefs\":{\"ControlURL\":\"https://ctl.example\",\"ControlURLSet\":true,"
      "\"Hostname\":\"my-host\",\"HostnameSet\":true,\"WantRunning\":true,\"WantRunningSet\":true,"
      "\"ForceDaemon\":true,\"ForceDaemonSet\":true}}"))
      << reqs[0];
  EXPECT_TRUE(reqs[0].starts_with("POST /localapi/v0/start HTTP/1.1\r\n"));
  EXPECT_TRUE(reqs[1].starts_with("GET /localapi/v0/status HTTP/1.1\r\n"));
  EXPECT_TRUE(reqs[2].starts_with("POST /localapi/v0/login-interactive HTTP/1.1\r\n"));
  // The login request is sent without a body and so without a length.
  EXPECT_EQ(reqs[2].find("Content-Length"), std::string::npos);

  // Without login_if_needed (or when the daemon already starts) no interactive login is asked.
  d.reply({ok("{}"), ok("{\"BackendState\":\"NeedsLogin\"}")});
  ASSERT_TRUE(c.start("https://ctl.example", "h", false).has_value());
  d.reply({ok("{}"), ok("{\"BackendState\":\"Starting\"}")});
  ASSERT_TRUE(c.start("https://ctl.example", "h", true).has_value());
  // Three requests before, then two for each of the two starts. A login in either would make it
  // eight.
  EXPECT_EQ(d.requests().size(), 7u);

  // An empty body is enough here, since both calls discard what they receive.
  d.reply({ok("")});
  ASSERT_TRUE(c.set_tcp_forward(22, "127.0.0.1:40001").has_value());
  ASSERT_TRUE(c.clear_serve_config().has_value());
  reqs = d.requests();
  EXPECT_TRUE(reqs[7].ends_with("{\"TCP\":{\"22\":{\"TCPForward\":\"127.0.0.1:40001\"}}}")) << reqs[7];
  EXPECT_TRUE(reqs[8].ends_with("\r\n\r\n{\"TCP\":{}}")) << reqs[8];

  // 0.0125 seconds must come back as 12.5 milliseconds, and an empty Err counts as no failure.
  d.reply({ok("{\"Err\":\"\",\"LatencySeconds\":0.0125}")});
  auto p = c.ping("100.64.1.2", "disco");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->failed);
  EXPECT_DOUBLE_EQ(p->latency_ms, 12.5);
  // An ampersand and a space must not break the query apart; they are expected as %26 and %20.
  ASSERT_TRUE(c.ping("a&b c", "disco").has_value());
  reqs = d.requests();
  EXPECT_TRUE(reqs[9].starts_with("POST /localapi/v0/ping?ip=100.64.1.2&type=disco HTTP/1.1\r\n"));
  EXPECT_TRUE(reqs[10].starts_with("POST /localapi/v0/ping?ip=a%26b%20c&type=disco HTTP/1.1\r\n"));
  // Colons pass through, so an IPv6 address is sent as written.
  EXPECT_EQ(query_escape("fd7a:115c:a1e0::1"), "fd7a:115c:a1e0::1");
}

TEST(LocalApiClient, TransportFailures) {
  testing::TempDir dir("kt-lapi");
  // Nothing exists at this path, so the call fails before a socket is opened.
  LocalApiClient missing(dir / "none.sock");
  auto r = missing.status();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::SocketMissing);
  EXPECT_EQ(r.error().to_string(),
            "LocalAPI socket not present at " + (dir / "none.sock").string() + " \u2014 tailscaled not running?");

  // A file that nobody listens on is an I/O failure.
  testing::write_file(dir / "plain", "x");
  // The file exists and belongs to this user, so it passes the checks on the path and the failure
  // comes from connecting.
  auto plain = LocalApiClient(dir / "plain").status();
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, K::Io);
  EXPECT_TRUE(plain.error().to_string().starts_with("io: ")) << plain.error().to_string();

  // An empty 200 body is no status; a daemon that stalls or floods is cut off.
  RawDaemon d(dir / "d.sock");
  // Valid as HTTP, so the failure has to come from the JSON reader.
  d.reply({"HTTP/1.1 200 OK\r\n\r\n"});
  auto empty = LocalApiClient(dir / "d.sock").status();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, K::Json);
  EXPECT_TRUE(empty.error().to_string().starts_with("json: ")) << empty.error().to_string();

  d.reply({ok(std::string(5000, 'x'))});
  // The 5000 body bytes alone exceed the 4096 allowed; the timeout is generous so that the size
  // limit is what ends the call.
  auto big = LocalApiClient(dir / "d.sock", {.request_timeout = std::chrono::seconds(5), .max_reply_bytes = 4096})
                 .request("GET", "/x");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().to_string(), "malformed response: response larger than 4096 bytes");

  // Comes last because this daemon will not answer again.
  d.stall();
  auto slow = LocalApiClient(dir / "d.sock", {.request_timeout = std::chrono::milliseconds(300)}).status();
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, K::Io);
  // Running out of time carries the system's own text for ETIMEDOUT.
  EXPECT_EQ(slow.error().to_string(), "io: " + std::string(std::strerror(ETIMEDOUT)));
}

TEST(LocalApiClient, WaitUntilRunningReturnsTheLastSnapshotAfterTheTimeout) {
  testing::TempDir dir("kt-lapi");
  testing::LogCapture logs;
  RawDaemon d(dir / "d.sock");
  // The repeated reply never reaches Running, so the wait can end only by its timeout.
  d.reply({ok("{\"BackendState\":\"NeedsLogin\"}")});
  LocalApiClient c(dir / "d.sock");
  auto st = c.wait_until_running(std::chrono::milliseconds(300));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->backend_state.kind, BackendState::Kind::NeedsLogin);
  // With 250 ms between polls and a 300 ms limit, the first check comes too early to give up, so a
  // second request must follow.
  EXPECT_GE(d.requests().size(), 2u);
  EXPECT_TRUE(logs.contains("WARN [MeshLocalAPI] wait_until_running timed out state:NeedsLogin"));

  // The first poll sees Starting and the second Running. The ten seconds below are an upper bound,
  // not a delay.
  d.reply({ok("{\"BackendState\":\"Starting\"}"), ok("{\"BackendState\":\"Running\",\"TailscaleIPs\":[\"100.64.0.2\"]}")});
  auto run = c.wait_until_running(std::chrono::seconds(10));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->tailscale_ips, std::vector<std::string>{"100.64.0.2"});

  LocalApiClient gone(dir / "gone.sock");
  // A missing socket is returned as an error at once instead of being polled for.
  auto g = gone.wait_until_running(std::chrono::seconds(1));
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind, K::SocketMissing);
}

TEST(LocalApiClient, AuthUrlIsReadLoosely) {
  testing::TempDir dir("kt-lapi");
  RawDaemon d(dir / "d.sock");
  LocalApiClient c(dir / "d.sock");
  struct Case {
    std::string body;
    // Empty where the body offers no usable URL: an empty string, a number, a missing key or a
    // body that is an array. The call itself must still succeed.
    std::optional<std::string> url;
  };
  // Keys that would make a status unreadable (Online null) do not matter here.
  const Case cases[] = {
      {R"({"AuthURL":"https://ctl/register/abc","Peer":{"k":{"Online":null}}})", "https://ctl/register/abc"},
      {R"({"AuthURL":""})", std::nullopt},
      {R"({"AuthURL":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& cs : cases) {
    // Replaces the previous row's reply, which would otherwise go on repeating.
    d.reply({ok(cs.body)});
    auto r = c.enrollment_auth_url();
    ASSERT_TRUE(r.has_value()) << cs.body;
    EXPECT_EQ(*r, cs.url) << cs.body;
  }
}

}  // namespace
}  // namespace kt::mesh_localapi

/*
 * Runs a real MCP server on a loopback port and checks what comes back over the wire. The Server
 * fixture puts a manual clock, a bridge, a scripted renderer and an HTTP client around it; its
 * helpers add the bearer token and session id, and read_events takes event-stream replies apart.
 * Where a test needs doubled headers, dripped bytes or unfinished requests, RawConn and
 * raw_status_line talk to the port through plain sockets. Connections come and go in the server
 * independently of the test thread, so such tests poll with eventually or read up to a deadline
 * before they count. Limits are set in McpServerOptions before the server starts.
 */
#include "app/services/mcp/mcp_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "mesh_ssh/descriptor_reserve.hpp"
#include "testing/support/descriptor_limit.hpp"
#include "testing/support/mcp_renderer.hpp"

namespace kt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The "data:" payloads of an event-stream body, and the ids that came with them.
struct Events {
  // The two lists grow independently, so an index in one need not belong to the same event in the
  // other.
  std::vector<json> data;
  std::vector<std::string> ids;
};
// Works line by line: a last line without a newline is taken whole, and lines with other prefixes,
// such as "retry:" or ": keep-alive", are skipped. A payload that is not JSON makes json::parse
// throw, which fails the calling test.
Events read_events(const std::string& body) {
  Events out;
  std::size_t at = 0;
  while (at < body.size()) {
    auto end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(at, end - at);
    if (line.starts_with("data: ")) out.data.push_back(json::parse(line.substr(6)));
    if (line.starts_with("id: ")) out.ids.push_back(line.substr(4));
    at = end + 1;
  }
  return out;
}

// Member order matters: the bridge is given the clock's address and the renderer is built from the
// bridge, so the clock must be declared first and is destroyed last. The token is a copy taken at
// start; a test that regenerates it has to assign the new one here before auth() can use it.
struct Server {
  ManualClock clock;
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>(&clock);
  testing::ScriptedRenderer renderer{bridge};
  std::shared_ptr<McpHttpServer> server;
  std::unique_ptr<httplib::Client> client;
  std::string token;

  // The port is known only once the server has started, so the client is made last. Port forwards
  // are answered with an empty list.
  explicit Server(McpServerOptions o = {}) {
    auto tools = std::make_shared<McpToolState>();
    tools->bridge = bridge;
    tools->emit = renderer.emit();
    tools->list_forwards = [] { return std::vector<PortForward>{}; };
    auto s = McpHttpServer::start(tools, o);
    EXPECT_TRUE(s) << s.error().message;
    server = *s;
    token = server->token();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // Bounds how long a reply that never comes can hold up a test, in real seconds and not on the
    // manual clock.
    client->set_read_timeout(10, 0);
  }
  // An empty session id leaves the Mcp-Session-Id header out altogether, which is how a request
  // outside a session is made.
  httplib::Headers auth(std::string session = {}) const {
    httplib::Headers h{{"Authorization", "Bearer " + token}, {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) h.emplace("Mcp-Session-Id", session);
    return h;
  }
  httplib::Result post(const json& body, const std::string& session = {}) {
    return client->Post("/mcp", auth(session), body.dump(), "application/json");
  }
  // The session id comes from the response header and not from the body. It is empty when there
  // was no response, so callers that go on with it should check its length.
  std::string initialize(const std::string& name = "test-client") {
    auto r = post({{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "initialize"},
                   {"params",
                    {{"protocolVersion", "2025-06-18"},
                     {"capabilities", json::object()},
                     {"clientInfo", {{"name", name}, {"version", "1"}}}}}});
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->get_header_value("Mcp-Session-Id") : "";
  }
  // Gives the last payload of the stream, which is where the answer to the call stands. A failed
  // transfer, a status other than 200 or a stream without data gives a null json, so the caller's
  // comparison fails instead of the helper crashing.
  json call(const std::string& session, const json& params, int id = 2) {
    auto r = post({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}, session);
    if (!r || r->status != 200) return json();
    auto ev = read_events(r->body);
    return ev.data.empty() ? json() : ev.data.back();
  }
};

// The characters are letters, digits, '-' and '_', so the token can stand in a header without
// quoting or escaping. Two tokens in a row must differ.
TEST(McpServer, AddressAndTokenHaveTheirFixedForm) {
  Server s;
  EXPECT_EQ(s.server->url(), "http://127.0.0.1:" + std::to_string(s.server->port()) + "/mcp");
  EXPECT_EQ(s.token.size(), 43u);
  EXPECT_EQ(s.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(generate_bearer_token(), generate_bearer_token());
}

// The refused headers are near misses: scheme case, spacing, length and header order each differ
// in one respect from the right one. The last case proves the check lets the exact header through,
// since its 400 comes from the transport behind it.
TEST(McpServer, OnlyTheExactBearerHeaderIsLetIn) {
  Server s;
  const std::string good = "Bearer " + s.token;
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"missing", {}, 401},
      {"lower-case scheme", {{"Authorization", "bearer " + s.token}}, 401},
      {"two spaces", {{"Authorization", "Bearer  " + s.token}}, 401},
      {"one character short", {{"Authorization", good.substr(0, good.size() - 1)}}, 401},
      {"a wrong header first", {{"Authorization", "Bearer nope"}, {"Authorization", good}}, 401},
      {"byte above 0x7E", {{"Authorization", good.substr(0, good.size() - 1) + "\xC3\xA9"}}, 401},
      {"another run's token", {{"Authorization", "Bearer " + generate_bearer_token()}}, 401},
      {"right", {{"Authorization", good}}, 400},  // reaches the transport: GET without a session
  };
  for (auto& c : cases) {
    c.headers.emplace("Accept", "text/event-stream");
    auto r = s.client->Get("/mcp", c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    // A refusal gives nothing away: no body and no header naming the expected scheme.
    if (c.status == 401) {
      EXPECT_EQ(r->body, "") << c.what;
      EXPECT_FALSE(r->has_header("WWW-Authenticate")) << c.what;
    }
  }
  EXPECT_EQ(s.server->sessions()->inner().size(), 0u) << "refused requests create no session";
}

// One raw request on a fresh connection; the response's status line.
std::string raw_status_line(std::uint16_t port, const std::string& request) {
  // Sends the text as it is, so a request may hold two Host headers or none. A failed connect or
  // send leaves the result empty, which equals no expected status line.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // One recv may bring only part of the line, so reading goes on until the first CRLF is in, or
    // the server closes or an error ends it.
    for (ssize_t n; got.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST(McpServer, HostHeaderMustNameThisServerWholeAndOnce) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {{"localhost:4000", true},
               {"127.0.0.1:4000", true},
               {"[::1]:4000", true},
               {"LocalHost:4000", true},
               {"localhost", true},
               {"127.0.0.1", true},
               {"[::1]", true},
               {"LOCALHOST", true},
               {"::1", false},
               {"localhost:", false},
               {"[::1]:", false},
               {"localhost.", false},
               {"127.0.0.1:4001", false},
               {"localhost:40000", false},
               {"127.0.0.1:04000", false},
               {"127.0.0.1:4000 ", false},
               {"evil.example:4000", false},
               {"127.0.0.1.nip.io:4000", false},
               {"[::2]:4000", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, 4000), c.ok) << c.host;

  Server s;
  httplib::Headers h = s.auth();
  h.emplace("Host", "attacker.example:80");
  auto r = s.client->Post("/mcp", h, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "Forbidden: Host header is not allowed");

  const std::string here = "127.0.0.1:" + std::to_string(s.server->port());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  // The caller passes complete Host lines, from none to two, while the rest of the request stays
  // valid. So the status depends on the Host lines alone.
  auto request = [&](const std::string& hosts) {
    return "POST /mcp HTTP/1.1\r\n" + hosts + "Authorization: Bearer " + s.token +
           "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // Two Host headers are refused even when both are right, and the header name is matched without
  // regard to case. The 200 answers further down are the counterpart: same token and body with a
  // single good Host.
  EXPECT_EQ(raw_status_line(s.server->port(), request("Host: " + here + "\r\nHost: " + here + "\r\n")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(raw_status_line(s.server->port(), request("Host: " + here + "\r\nhost: evil.example\r\n")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(raw_status_line(s.server->port(), request("")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(raw_status_line(s.server->port(), request("Host: " + here + "\r\n")), "HTTP/1.1 200 OK");
  for (const char* bare : {"localhost", "127.0.0.1", "[::1]"})
    EXPECT_EQ(raw_status_line(s.server->port(), request(std::string("Host: ") + bare + "\r\n")), "HTTP/1.1 200 OK")
        << bare;
}

// The bodies are posted as raw text because a json object cannot hold the same key twice; building
// them with the library would lose the very repetition under test. The jsonrpc member must be the
// string "2.0", so the number 2.0 is refused too.
TEST(McpServer, TheEnvelopeIsReadStrictlyAndAFaultyOneStartsNoSession) {
  Server s;
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"id":1,"method":"initialize","params":{}})", R"(Invalid Request: jsonrpc must be "2.0")"},
      {R"({"jsonrpc":"1.0","id":1,"method":"initialize"})", R"(Invalid Request: jsonrpc must be "2.0")"},
      {R"({"jsonrpc":2.0,"id":1,"method":"initialize"})", R"(Invalid Request: jsonrpc must be "2.0")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","method":"initialize"})",
       "Invalid Request: repeated member `method`"},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1,"method":"initialize"})",
       "Invalid Request: repeated member `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"initialize"})", "Invalid Request: repeated member `id`"},
  };
  for (const auto& c : cases) {
    auto r = s.client->Post("/mcp", s.auth(), c.body, "application/json");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 400) << c.body;
    // An envelope error comes as a plain JSON body with status 400, not as an event stream, so
    // read_events is not used here.
    auto j = json::parse(r->body, nullptr, false);
    EXPECT_EQ(j["error"]["code"], -32600) << c.body;
    EXPECT_EQ(j["error"]["message"], c.message) << c.body;
  }
  EXPECT_EQ(s.server->sessions()->inner().size(), 0u);
  // Within a session too.
  std::string sid = s.initialize();
  // The session is valid, so the 400 can come only from the absent jsonrpc member.
  auto r = s.client->Post("/mcp", s.auth(sid), R"({"id":5,"method":"tools/list"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

// Sixty first messages, twenty of each kind, open sixty sessions without a client name. They share
// the unnamed client's cap, so 44 are evicted and 16 stay; the store and the cap's own record must
// agree on that number.
TEST(McpServer, SessionsStartedByAnyMessageCountTowardTheCap) {
  Server s;
  const json firsts[] = {json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}},
                         json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                         json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}};
  for (int i = 0; i < 60; ++i) {
    auto r = s.post(firsts[i % 3]);
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(s.server->sessions()->inner().size(), 16u);
  EXPECT_EQ(s.server->sessions()->tracked_session_count(), 16u);
}

// Follows one session from initialize to DELETE. The scripted renderer echoes the tool's name,
// which proves that the call went through the bridge and back.
TEST(McpServer, SessionsCarryToolCallsAndEndOnDelete) {
  Server s;
  s.renderer.set_answer([](const json& req) { return RendererReply::ok({{"echo", req["tool"]}}); });
  std::string sid = s.initialize();
  // A version 4 UUID in text form: 32 hex digits and four hyphens.
  ASSERT_EQ(sid.size(), 36u);
  auto ack = s.post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, sid);
  ASSERT_TRUE(ack);
  // A notification has no id and gets no JSON-RPC answer, so it is acknowledged with 202.
  EXPECT_EQ(ack->status, 202);

  json answer = s.call(sid, {{"name", "list_hosts"}});
  EXPECT_EQ(answer["result"]["content"][0]["text"], R"({"echo":"list_hosts"})");
  // The argument is spelled hostId while the tool wants host_id. The misspelt name is not taken
  // for the right one, so the call ends in a missing-field error.
  json refused = s.call(sid, {{"name", "delete_host"}, {"arguments", {{"hostId", "h1"}}}});
  EXPECT_EQ(refused["error"],
            json::parse(R"({"code":-32602,"message":"failed to deserialize parameters: missing field `host_id`"})"));
  // Duplicate keys inside the arguments are refused as well.
  auto dup = s.client->Post(
      "/mcp", s.auth(sid),
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"delete_host","arguments":{"host_id":"a","host_id":"b"}}})",
      "application/json");
  ASSERT_TRUE(dup);
  EXPECT_EQ(read_events(dup->body).data.at(0)["error"]["message"],
            "failed to deserialize parameters: duplicate field `host_id`");

  auto del = s.client->Delete("/mcp", s.auth(sid));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  // The token is still right, so the request passes authorization and the 404 shows that the
  // session itself is gone.
  auto gone = s.post({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}}, sid);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "Not Found: Session not found");
}

// The call blocks until it is answered, so it runs on a second thread while this one moves the
// manual clock. The 25 seconds pass at once and do not run into the client's real read timeout of
// 10 seconds.
TEST(McpServer, AnUnansweredCallTimesOutThroughTheTransport) {
  Server s;
  std::string sid = s.initialize();
  auto pending = std::async(std::launch::async, [&] { return s.call(sid, {{"name", "list_terminals"}}); });
  // The clock may move only after the call has begun to sleep on it; advanced earlier, the wait
  // would start from the later time and not end. The loop gives this about a second.
  for (int i = 0; i < 500 && s.clock.sleepers() < 1; ++i) std::this_thread::sleep_for(2ms);
  s.clock.advance(25s);
  json answer = pending.get();
  EXPECT_EQ(answer["error"], json::parse(R"({"code":-32603,"message":"renderer did not reply within 25s"})"));
}

TEST(McpServer, StreamsKeepAliveAndResumeAfterTheLastEventId) {
  McpServerOptions o;
  // Short enough that several keep-alives fit into the 150 ms the standalone stream is left open
  // below.
  o.keep_alive = 30ms;
  Server s(o);
  s.renderer.set_answer([](const json&) { return RendererReply::ok(true); });
  std::string sid = s.initialize();
  auto r = s.post({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", "list_hosts"}}}}, sid);
  ASSERT_TRUE(r);
  // The reconnect hint comes ahead of the events; read_events skips it, so it does not show up in
  // the data.
  EXPECT_TRUE(r->body.starts_with("retry: 3000\n\n"));
  auto first = read_events(r->body);
  ASSERT_EQ(first.ids.size(), 1u);
  // A client that lost the stream asks again from before the answer and gets it once more.
  std::string stream = first.ids[0].substr(0, first.ids[0].find('_'));
  // An event id is the stream and the sequence number joined by '_'. Replay returns events
  // numbered above the one given, so 0 asks for the stream from its start.
  httplib::Headers h = s.auth(sid);
  h.emplace("Last-Event-ID", stream + "_0");
  auto again = s.client->Get("/mcp", h);
  ASSERT_TRUE(again);
  auto replay = read_events(again->body);
  ASSERT_EQ(replay.data.size(), 1u);
  EXPECT_EQ(replay.data[0]["id"], 7);

  // The standalone stream sends keep-alive comments until the session ends.
  std::string body;
  std::thread closer([&] {
    std::this_thread::sleep_for(150ms);
    (void)s.server->sessions()->close_session(sid);
  });
  // This Get returns only when the stream ends, which is why another thread closes the session.
  // Returning true from the receiver keeps the transfer going.
  auto standalone = s.client->Get("/mcp", s.auth(sid), [&](const char* data, std::size_t n) {
    body.append(data, n);
    return true;
  });
  closer.join();
  ASSERT_TRUE(standalone);
  EXPECT_NE(body.find(": keep-alive\n\n"), std::string::npos) << body;
}

// The order of the two pings separates the checks: the old token fails authorization with 401
// before the session is looked at, and the new token gets past that and finds the old session
// closed, hence 404.
TEST(McpServer, ARegeneratedTokenLocksOutTheOldOneAndItsSessions) {
  Server s;
  std::string sid = s.initialize();
  std::string old = s.token;
  std::string fresh = s.server->regenerate_token();
  EXPECT_NE(fresh, old);
  auto refused = s.post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}, sid);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  s.token = fresh;
  auto closed = s.post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}, sid);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 404);
}


// A raw loopback connection to the server, for what a client library would not send.
struct RawConn {
  // Owned by this object and closed in the destructor, which is why copying is deleted: two copies
  // would close the same descriptor twice.
  int fd = -1;
  explicit RawConn(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Limits a blocked send to 5 seconds, so a server that stops reading without closing cannot
    // hang the test.
    const timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  ~RawConn() { ::close(fd); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  // True only if the whole text was taken in one call; a partial send counts as a failure.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // process.
  bool send(std::string_view bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives within `wait` (until `enough` holds or the server closes), and whether it closed.
  std::pair<std::string, bool> read(std::chrono::milliseconds wait, std::string_view enough = {}) const {
    // The deadline is fixed once and each poll gets what is left of it, so bytes trickling in
    // cannot stretch the wait.
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return {got, false};
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A reset counts as closed just like an orderly end, since a server that closes with unread
      // input may cause either.
      if (n <= 0) return {got, true};
      got.append(buf, static_cast<std::size_t>(n));
      // The search runs over everything received so far, so a marker split between two recv calls
      // is still found. Text behind the marker may be in the result as well.
      if (!enough.empty() && got.find(enough) != std::string::npos) return {got, false};
    }
  }
};

// Tests the condition before the first sleep, so something already true costs no wait. It suits
// counters that the server updates on its own threads.
template <typename F>
bool eventually(F done, std::chrono::milliseconds within = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Most of these heads announce a body of 1073741824 bytes, 1 GiB, that is never delivered in full.
// A server that waited for the body before judging the head would not answer within the 5 seconds
// allowed.
TEST(McpServer, AHeadIsJudgedBeforeItsBodyAndARefusalReadsAlmostNothing) {
  Server s;
  const std::string here = "Host: 127.0.0.1:" + std::to_string(s.server->port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + s.token + "\r\n";
  const std::string kinds = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string answer;
  } cases[] = {
      {"no token", "POST /mcp HTTP/1.1\r\n" + here + kinds + "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"wrong token, chunked", "POST /mcp HTTP/1.1\r\n" + here + kinds +
                                   "Authorization: Bearer x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"foreign Host", "POST /mcp HTTP/1.1\r\nHost: evil.example\r\n" + auth + kinds + "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 37\r\nConnection: "
       "close\r\n\r\nForbidden: Host header is not allowed"},
      {"too big with the token", "POST /mcp HTTP/1.1\r\n" + here + auth + kinds + "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"another path", "POST /other HTTP/1.1\r\n" + here + auth + kinds + "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n"},
  };
  const std::string megabyte(1 << 20, 'x');
  for (const auto& c : cases) {
    RawConn conn(s.server->port());
    ASSERT_TRUE(conn.send(c.head)) << c.what;
    // The answer comes before a byte of the body has been sent.
    auto [got, closed] = conn.read(5000ms, "\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.answer)) << c.what << ": " << got;
    // What follows is read only up to a small bound, then the connection is closed: a body
    // sent on fails long before its end.
    std::size_t sent = 0;
    int error = 0;
    // Offers up to 64 MiB in 1 MiB pieces. The first sends may still succeed because socket
    // buffers take them; once the server has closed, a later one fails.
    while (sent < (64u << 20)) {
      const ssize_t n = ::send(conn.fd, megabyte.data(), megabyte.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        error = errno;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    EXPECT_LT(sent, 64u << 20) << c.what;
    // The kind of error matters: a send that ran into the socket's timeout would set EAGAIN,
    // meaning a connection still open but not read. EPIPE or ECONNRESET shows that it was closed.
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << c.what << ": " << std::strerror(error);
  }
  // The server drops its side of a connection a little after the client sees the end, so the count
  // is polled.
  EXPECT_TRUE(eventually([&] { return s.server->connections() == 0; })) << s.server->connections();
  EXPECT_EQ(s.server->sessions()->inner().size(), 0u);
}

// One byte each 20 ms is about 15 bytes within the 300 ms limit. A timer restarted by each byte
// would never run out, so the 408 proves that the deadline covers the head or body as a whole.
// With 100000 bytes announced, the drip cannot complete the body first.
TEST(McpServer, AHeadOrBodyDrippedPastItsDeadlineIsCut) {
  McpServerOptions o;
  o.http.head_timeout = 300ms;
  o.http.body_timeout = 300ms;
  Server s(o);
  const std::string here = "Host: 127.0.0.1:" + std::to_string(s.server->port()) + "\r\n";
  const std::string head = "POST /mcp HTTP/1.1\r\n" + here + "Authorization: Bearer " + s.token +
                           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                           "Content-Length: 100000\r\n\r\n";
  struct Case {
    const char* what;
    std::string first;  // then one byte each 20 ms
    std::string answer;
  } cases[] = {
      {"head", head.substr(0, 30),
       "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 56\r\nConnection: "
       "close\r\n\r\nRequest Timeout: the request head did not arrive in time"},
      {"body", head + "{", "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                           "56\r\nConnection: close\r\n\r\nRequest Timeout: the request body did not arrive in time"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.server->port());
    ASSERT_TRUE(conn.send(c.first));
    std::atomic<bool> done{false};
    std::thread drip([&] {
      while (!done && conn.send(" ")) std::this_thread::sleep_for(20ms);
    });
    auto [got, closed] = conn.read(3000ms);
    // The dripping thread uses conn by reference, so it has to be stopped and joined before conn
    // goes out of scope.
    done = true;
    drip.join();
    // Compares the complete answer, so extra bytes after the 408 would fail the test too.
    EXPECT_EQ(got, c.answer) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
  // A connection that never sends anything is let go without a word.
  RawConn silent(s.server->port());
  auto [got, closed] = silent.read(3000ms);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(closed);
}

// Twenty silent connections meet a budget of eight: the twelve oldest, 0 to 11, are sent away with
// a 503, and 12 to 19 stay until the head deadline.
TEST(McpServer, WaitingConnectionsHaveABudgetAndTheClientIsStillServed) {
  McpServerOptions o;
  o.http.max_waiting = 8;
  o.http.head_timeout = 500ms;
  Server s(o);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConn>(s.server->port()));
  // The total may stay above eight for a while, as connections being refused still count until
  // they are closed; the number waiting must come to exactly eight.
  ASSERT_TRUE(eventually([&] { return s.server->connections() >= 8 && s.server->waiting_connections() == 8; }));
  // The oldest were let go in words as the newer came; the client is served all the same.
  for (int i = 0; i < 12; ++i) {
    auto [got, closed] = idle[static_cast<std::size_t>(i)]->read(2000ms);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << i << ": " << got;
    EXPECT_NE(got.find("\r\n\r\nService Unavailable: too many connections are waiting to send their request"),
              std::string::npos)
        << got;
    EXPECT_TRUE(closed) << i;
  }
  EXPECT_EQ(s.initialize().size(), 36u);
  // The rest end at their deadline.
  for (std::size_t i = 12; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->read(3000ms).second) << i;
  // The loop before this asks only whether each connection closed, not what it said, because the
  // client's own connection may have pushed one of them out early.
  EXPECT_TRUE(eventually([&] { return s.server->connections() == 0; }));
}

// Both budgets are two, and three connections of each sort are opened, so one of each sort has to
// go: kept[0] among the idle ones and a among the waiting ones.
TEST(McpServer, IdleKeepAliveConnectionsOfTheClientHaveABudgetOfTheirOwn) {
  McpServerOptions o;
  o.http.max_idle = 2;
  o.http.max_waiting = 2;
  Server s(o);
  const std::string request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server->port()) +
                              "\r\nAuthorization: Bearer " + s.token + "\r\nAccept: text/event-stream\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> kept;
  // A GET without a session is a complete, authorized exchange that ends in a 400 and leaves the
  // connection open. That makes it an idle connection of the client and no longer a waiting one.
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<RawConn>(s.server->port()));
    ASSERT_TRUE(kept.back()->send(request));
    auto [got, closed] = kept.back()->read(3000ms, "Session ID is required");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_FALSE(closed);
  }
  // Waiting connections do not push the client's own out, nor the other way round.
  RawConn a(s.server->port()), b(s.server->port()), c(s.server->port());
  EXPECT_TRUE(kept[0]->read(2000ms).second) << "the oldest idle one is let go";
  // The two younger idle connections must still answer a second request, although three waiting
  // ones have arrived since.
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(kept[static_cast<std::size_t>(i)]->send(request));
    EXPECT_TRUE(kept[static_cast<std::size_t>(i)]->read(3000ms, "Session ID is required").first.starts_with(
        "HTTP/1.1 400 Bad Request\r\n"));
  }
  EXPECT_TRUE(a.read(2000ms).first.starts_with("HTTP/1.1 503 ")) << "the oldest waiting one is let go";
}

TEST(McpServer, AnIdIsEchoedAsItCame) {
  Server s;
  const std::string here = "Host: 127.0.0.1:" + std::to_string(s.server->port()) + "\r\n";
  // Connection: close lets the read run to the server's close instead of the full 5 seconds, and
  // so returns the whole response.
  auto exchange = [&](const std::string& body, const std::string& session) {
    RawConn conn(s.server->port());
    std::string req = "POST /mcp HTTP/1.1\r\n" + here + "Authorization: Bearer " + s.token +
                      "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
                      (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(conn.send(req));
    return conn.read(5000ms).first;
  };
  // The id is 2 to the power of 70, too large for a 64-bit integer. Kept as a double, it would be
  // written out in another form.
  const std::string init = exchange(
      R"({"jsonrpc":"2.0","id":1180591620717411303424,"method":"initialize","params":{"clientInfo":{"name":"n","version":"1"}}})",
      "");
  EXPECT_NE(init.find(R"(data: {"id":1180591620717411303424,"jsonrpc":"2.0","result":{)"), std::string::npos) << init;
  const std::string sid = s.initialize();
  for (const char* id : {"1180591620717411303424", "-0", "1.50", "1E2", "-12345678901234567890123", R"("a\u0041")",
                         "null", "7"}) {
    const std::string got =
        exchange(std::string(R"({"jsonrpc":"2.0","method":"ping", "id" : )") + id + R"( ,"params":{}})", sid);
    EXPECT_NE(got.find(std::string("data: {\"id\":") + id + R"(,"jsonrpc":"2.0","result":{}})"), std::string::npos)
        << id << ": " << got;
  }
  // An id given twice counts as the last (as the reader keeps it): the envelope refuses it.
  EXPECT_NE(exchange(R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", sid).find("repeated member `id`"),
            std::string::npos);
}

// With both ends in this process, 500 connections would take about 1000 descriptors, close to the
// lowered limit of 1024. The server must stop taking them in before the reserve is used up, and
// still serve a client.
TEST(McpServer, AFloodLeavesTheDescriptorsKeptForTheProgram) {
  kt::testing::DescriptorLimit lowered(1024);
  ASSERT_TRUE(lowered.ok());
  const std::size_t limit = lowered.limit(), reserve = mesh_ssh::descriptor_reserve();
  McpServerOptions o;
  o.http.max_waiting = 4096;  // only the descriptors bound them here
  Server s(o);
  // Each connection is two descriptors of this process: its own end and the server's.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<RawConn>(s.server->port()));
    ASSERT_GE(idle.back()->fd, 0) << i;
  }
  ASSERT_TRUE(eventually([&] { return s.server->connections() > 0; }));
  std::this_thread::sleep_for(200ms);  // let the loop take in what it will
  // The 16 allows for descriptors that are briefly open beyond the bound while connections are
  // taken in or let go.
  EXPECT_LE(mesh_ssh::open_descriptor_count(), limit - reserve + 16);
  EXPECT_LT(s.server->connections(), 500u);
  EXPECT_EQ(s.initialize().size(), 36u);
  EXPECT_TRUE(idle.front()->read(2000ms).first.starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
}

// The same bytes go over the same connection twice. The first time the token is valid and the 400
// keeps the connection open; after the token is replaced, the repeat gets a 401 and the connection
// is closed.
TEST(McpServer, EveryHeadOfAKeptConnectionIsCheckedAgain) {
  Server s;
  RawConn conn(s.server->port());
  auto request = [&] {
    return "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server->port()) + "\r\nAuthorization: Bearer " +
           s.token + "\r\nAccept: text/event-stream\r\n\r\n";
  };
  const std::string old = request();
  ASSERT_TRUE(conn.send(old));
  EXPECT_TRUE(conn.read(3000ms, "Session ID is required").first.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  s.server->regenerate_token();
  ASSERT_TRUE(conn.send(old));
  auto [got, closed] = conn.read(3000ms);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got;
  EXPECT_TRUE(closed);
}

TEST(McpServer, ABodyMayComeChunkedOrAfterAContinue) {
  McpServerOptions o;
  // Small, so that the oversized case can go one byte past it with little data.
  o.http.max_body = 4096;
  Server s(o);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server->port()) +
                           "\r\nAuthorization: Bearer " + s.token +
                           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                           "Connection: close\r\n";
  // Chunk sizes are written in hexadecimal. The body has 58 bytes; after a first chunk of 5, the
  // second has 53 and is announced as 35.
  auto hex = [](std::size_t n) { return fmt::format("{:x}", n); };
  struct Case {
    const char* what;
    std::vector<std::string> sends;  // each after the answer so far
    std::string status;
  } cases[] = {
      {"chunked", {head + "Transfer-Encoding: chunked\r\n\r\n" + "5;ext=1\r\n" + body.substr(0, 5) + "\r\n" +
                   hex(body.size() - 5) + "\r\n" + body.substr(5) + "\r\n0\r\nX-Trailer: 1\r\n\r\n"},
       "HTTP/1.1 200 OK\r\n"},
      {"chunked past the bound", {head + "Transfer-Encoding: chunked\r\n\r\nfff\r\n" + std::string(4095, ' ') +
                                  "\r\n2\r\n  \r\n0\r\n\r\n"},
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"a bad chunk size", {head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"}, "HTTP/1.1 400 Bad Request\r\n"},
      {"another coding", {head + "Transfer-Encoding: gzip\r\n\r\n"}, "HTTP/1.1 501 Not Implemented\r\n"},
      {"two lengths", {head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"}, "HTTP/1.1 400 Bad Request\r\n"},
      {"a continue first",
       {head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body},
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
  };
  // Each part waits for the answer to the one before. For the continue case the body is sent only
  // after the interim 100, and the joined text must show both status lines in order. In the case
  // past the bound, fff is 4095 bytes and 2 more make 4097, so the limit applies to the sum of the
  // chunks.
  for (const auto& c : cases) {
    RawConn conn(s.server->port());
    std::string got;
    for (const auto& part : c.sends) {
      ASSERT_TRUE(conn.send(part)) << c.what;
      got += conn.read(3000ms, "\r\n\r\n").first;
    }
    got += conn.read(3000ms).first;
    EXPECT_TRUE(got.starts_with(c.status)) << c.what << ": " << got;
  }
}

}  // namespace
}  // namespace kt

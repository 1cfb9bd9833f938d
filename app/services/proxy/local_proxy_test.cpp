#include "app/services/proxy/local_proxy.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/support/loopback_peers.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/silent_flood.hpp"

namespace kt {
namespace {

using testing::bytes;
using testing::Client;
using testing::EchoServer;
using namespace std::chrono_literals;

const std::string kOk = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

std::string connect_v4(std::uint16_t port, int cmd = 1) {
  return bytes({5, cmd, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
}

struct ProxyHarness {
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::unique_ptr<LocalProxy> proxy;

  explicit ProxyHarness(std::optional<ProxyAuth> auth = std::nullopt, ProxyOptions options = {},
                        std::shared_ptr<const RuleRouter> router = nullptr) {
    auto p = LocalProxy::start("127.0.0.1", 0, std::make_shared<Egress>(), std::move(auth), stats, std::move(router),
                               options);
    EXPECT_TRUE(p) << p.error().message;
    if (p) proxy = std::move(*p);
  }
  std::uint16_t port() const { return proxy->port(); }

  void wait_idle() {
    for (int i = 0; i < 300 && stats->active_connections.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  }
  bool active_becomes(std::uint64_t n, std::chrono::milliseconds limit = 3s) {
    for (auto end = std::chrono::steady_clock::now() + limit; stats->active_connections.load() != n;) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// For a client the proxy sends nothing more: whether it has closed it (within `wait_ms`).
bool closed_by_proxy(const Client& c, int wait_ms = 0) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, wait_ms) != 1) return false;
  char b;
  return ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Whether the peer of `fd` has closed, within `limit`.
bool peer_closes(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

TEST(LocalProxy, Socks5RepliesWithoutCredentials) {
  EchoServer echo;
  ProxyHarness h;
  struct Case {
    const char* name;
    std::string send;
    std::string reply;  // everything the client gets before the close
  } cases[] = {
      {"only user/pass offered", bytes({5, 1, 2}), bytes({5, 0xFF})},
      {"no methods", bytes({5, 0}), bytes({5, 0xFF})},
      {"BIND with a full address", bytes({5, 1, 0}) + connect_v4(echo.port(), 2),
       bytes({5, 0}) + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"UDP ASSOCIATE by name", bytes({5, 1, 0}) + bytes({5, 3, 0, 3, 1, 'a', 0, 80}),
       bytes({5, 0}) + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"unknown ATYP", bytes({5, 1, 0}) + bytes({5, 1, 0, 5}), bytes({5, 0}) + bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"refused destination", bytes({5, 1, 0}) + connect_v4(testing::refused_port()),
       bytes({5, 0}) + bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"bad domain bytes", bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 1, 0xFF, 0, 80}),
       bytes({5, 0}) + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    Client cl(h.port());
    cl.send(c.send);
    EXPECT_EQ(cl.recv_all(), c.reply) << c.name;
  }
  // SOCKS4 and lower-case text are closed without a byte.
  for (const auto& first : {bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), std::string("get / HTTP/1.1\r\n\r\n")}) {
    Client cl(h.port());
    cl.send(first);
    EXPECT_EQ(cl.recv_all(), "");
  }
  Client good(h.port());
  good.send(bytes({5, 2, 1, 0}) + connect_v4(echo.port()));
  EXPECT_EQ(good.recv(2 + 10), bytes({5, 0}) + kOk);
  good.send("ping");
  EXPECT_EQ(good.recv(4), "ping");
  // Bytes sent with the request, before its reply, reach the destination ahead of later ones.
  Client eager(h.port());
  eager.send(bytes({5, 1, 0}) + connect_v4(echo.port()) + "early");
  EXPECT_EQ(eager.recv(2 + 10), bytes({5, 0}) + kOk);
  eager.send("+late");
  EXPECT_EQ(eager.recv(10), "early+late");
}

TEST(LocalProxy, Socks5Credentials) {
  EchoServer echo;
  ProxyHarness h(ProxyAuth{"alice", "s3cret"});
  auto userpass = [](std::string u, std::string p) {
    return bytes({1, static_cast<int>(u.size())}) + u + bytes({static_cast<int>(p.size())}) + p;
  };
  {
    Client cl(h.port());
    cl.send(bytes({5, 1, 0}));
    EXPECT_EQ(cl.recv_all(), bytes({5, 0xFF}));
  }
  for (const auto& [u, p] : {std::pair{"alice", "s3creT"}, std::pair{"alic", "s3cret"}, std::pair{"alice", ""}}) {
    Client cl(h.port());
    cl.send(bytes({5, 2, 0, 2}) + userpass(u, p));
    EXPECT_EQ(cl.recv_all(), bytes({5, 2, 1, 1})) << u << "/" << p;
  }
  {
    Client cl(h.port());
    cl.send(bytes({5, 1, 2}) + bytes({2, 5}) + "alice");
    EXPECT_EQ(cl.recv_all(), bytes({5, 2})) << "wrong sub-negotiation version gets no reply";
  }
  Client cl(h.port());
  cl.send(bytes({5, 2, 2, 0}) + userpass("alice", "s3cret") + connect_v4(echo.port()));
  EXPECT_EQ(cl.recv(2 + 2 + 10), bytes({5, 2, 1, 0}) + kOk);
  cl.send("x");
  EXPECT_EQ(cl.recv(1), "x");
}

TEST(LocalProxy, Socks5ClientThatWaitsForEachAnswerGetsEachInTurn) {
  // An answer held back to go with the next one would leave such a client waiting for ever.
  EchoServer echo;
  struct Step {
    std::string send;
    std::string reply;
  };
  struct Case {
    const char* name;
    std::optional<ProxyAuth> auth;
    std::vector<Step> steps;
  } cases[] = {
      {"no credentials",
       std::nullopt,
       {{bytes({5, 1, 0}), bytes({5, 0})}, {connect_v4(echo.port()), kOk}, {"ping", "ping"}}},
      {"user/pass",
       ProxyAuth{"alice", "s3cret"},
       {{bytes({5, 1, 2}), bytes({5, 2})},
        {bytes({1, 5}) + "alice" + bytes({6}) + "s3cret", bytes({1, 0})},
        {connect_v4(echo.port()), kOk},
        {"ping", "ping"}}},
  };
  for (const auto& c : cases) {
    ProxyHarness h(c.auth);
    Client cl(h.port());
    for (const auto& step : c.steps) {
      cl.send(step.send);
      EXPECT_EQ(cl.recv(step.reply.size()), step.reply) << c.name << " after " << step.send.size() << " bytes";
    }
  }
}

TEST(LocalProxy, HttpConnectAndForward) {
  EchoServer echo;
  ProxyHarness h;
  {
    // Tunnel bytes sent with the head reach the upstream first.
    Client cl(h.port());
    cl.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n\r\nearly", echo.port()));
    EXPECT_EQ(cl.recv(39 + 5), "HTTP/1.1 200 Connection Established\r\n\r\nearly");
    cl.send("late");
    cl.shutdown_write();
    EXPECT_EQ(cl.recv_all(), "late");
  }
  {
    // The echo shows what the origin received: the rewritten head and the body that came with it.
    Client cl(h.port());
    cl.send(
        fmt::format("POST http://127.0.0.1:{}/a?b=1 HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\n"
                    "Content-Length: 6\r\n\r\nab",
                    echo.port()));
    cl.send("cdef");
    cl.shutdown_write();
    EXPECT_EQ(cl.recv_all(), "POST /a?b=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\nConnection: close\r\n\r\nabcdef");
  }
  struct Case {
    const char* name;
    std::string send;
    std::string reply;
  } cases[] = {
      {"origin form", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"port out of range", "CONNECT a:65536 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"refused upstream", fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", testing::refused_port()),
       "HTTP/1.1 502 Bad Gateway\r\n\r\n"},
      {"closed before the end of the head", "GET http://a/ HTTP/1.1\r\n", ""},
      // Answered at once: no more bytes can make these a head.
      {"bare line feeds", "GET http://a/ HTTP/1.1\nHost: a\n\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"CONNECT with bare line feeds", "CONNECT a:443 HTTP/1.1\n\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"malformed before its end", "GET http://a/ HTTP/1.1\r\nBad Header: x\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client cl(h.port(), 1000);  // well short of the handshake limit
    cl.send(c.send);
    if (c.reply.empty()) cl.shutdown_write();
    EXPECT_EQ(cl.recv_all(), c.reply) << c.name;
  }
}

TEST(LocalProxy, HttpHeadLimitAndCredentials) {
  EchoServer echo;
  ProxyHarness h(ProxyAuth{"u", "p"});
  {
    Client cl(h.port());
    std::string start = "GET http://a/ HTTP/1.1\r\nX: ";
    std::string filler = start + std::string(16383 - start.size(), 'a');
    cl.send(filler + "b");  // exactly 16384 bytes, no end: reading goes on
    std::this_thread::sleep_for(100ms);
    cl.send("c");  // 16385
    EXPECT_EQ(cl.recv_all(), "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n");
  }
  {
    Client cl(h.port());
    cl.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nProxy-Authorization: Basic dTpx\r\n\r\n", echo.port()));
    EXPECT_EQ(cl.recv_all(),
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"KesTerminal\"\r\n"
              "Connection: close\r\n\r\n");
  }
  Client cl(h.port());
  cl.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n", echo.port()));
  EXPECT_EQ(cl.recv(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
}

TEST(LocalProxy, CountersCoverSplicedBytesOnly) {
  EchoServer echo;
  ProxyHarness h;
  {
    Client cl(h.port());
    std::string head = fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: a\r\n\r\n", echo.port());
    cl.send(head + "12345");
    std::string rewritten = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(cl.recv(rewritten.size() + 5), rewritten + "12345");
    EXPECT_EQ(h.stats->active_connections.load(), 1u);
    cl.send("678");
    EXPECT_EQ(cl.recv(3), "678");
    cl.shutdown_write();
    EXPECT_EQ(cl.recv_all(), "");
    h.wait_idle();
    EXPECT_EQ(h.stats->bytes_up.load(), rewritten.size() + 5 + 3);
    EXPECT_EQ(h.stats->bytes_down.load(), rewritten.size() + 5 + 3);
  }
  // SOCKS5 handshakes are not counted.
  Client cl(h.port());
  cl.send(bytes({5, 1, 0}) + connect_v4(echo.port()));
  EXPECT_EQ(cl.recv(12), bytes({5, 0}) + kOk);
  auto up_before = h.stats->bytes_up.load();
  cl.send("zz");
  EXPECT_EQ(cl.recv(2), "zz");
  EXPECT_EQ(h.stats->bytes_up.load(), up_before + 2);
  // Stopping ends live splices and the count returns to zero.
  Client idle(h.port());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.stats->active_connections.load(), 2u);
  h.proxy->stop();
  EXPECT_EQ(h.stats->active_connections.load(), 0u);
  EXPECT_EQ(cl.recv_all(), "");
}

TEST(LocalProxy, NeverAnOpenRelay) {
  auto stats = std::make_shared<Stats>();
  auto open = LocalProxy::start("0.0.0.0", 0, std::make_shared<Egress>(), std::nullopt, stats, nullptr);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message,
            "the proxy would be open to the network on 0.0.0.0; set a proxy username and password to listen there");
  EXPECT_TRUE(LocalProxy::start("0.0.0.0", 0, std::make_shared<Egress>(), ProxyAuth{"u", "p"}, stats, nullptr));

  // A client that stalls in its handshake is dropped.
  ProxyHarness h(std::nullopt, ProxyOptions{.handshake_limit = 300ms});
  Client stalled(h.port());
  stalled.send(bytes({5, 1}));
  Client silent(h.port());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stalled.recv_all(), "");
  EXPECT_EQ(silent.recv_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  h.wait_idle();
  EXPECT_EQ(h.stats->active_connections.load(), 0u);
}

TEST(LocalProxy, HandshakesMakeRoomForNewcomersQuietestFirst) {
  // Two handshakes a source and four in all; each client's last bytes are answered, so the
  // order in which they spoke is known.
  EchoServer echo;
  ProxyHarness h(ProxyAuth{"u", "p"}, ProxyOptions{.max_handshakes_per_source = 2, .max_handshakes = 4});
  auto hello_from = [&](const char* source) {
    auto c = std::make_unique<Client>(h.port(), 3000, INADDR_LOOPBACK, source);
    c->send(bytes({5, 1, 2}));
    EXPECT_EQ(c->recv(2), bytes({5, 2})) << source;
    return c;
  };
  auto b1 = hello_from("127.0.0.2");
  auto a1 = hello_from("127.0.0.1");
  auto a2 = hello_from("127.0.0.1");
  // a1 goes on: a2 is now the quietest from 127.0.0.1.
  a1->send(bytes({1, 1, 'u', 1, 'p'}));
  EXPECT_EQ(a1->recv(2), bytes({1, 0}));
  // A third from there takes a2's place, not that of b1, quieter still but from elsewhere.
  auto a3 = hello_from("127.0.0.1");
  EXPECT_TRUE(closed_by_proxy(*a2, 2000));
  EXPECT_FALSE(closed_by_proxy(*b1));
  // One more has room in all; the next takes the place of the quietest of all.
  auto c1 = hello_from("127.0.0.3");
  EXPECT_FALSE(closed_by_proxy(*b1));
  auto c2 = hello_from("127.0.0.3");
  EXPECT_TRUE(closed_by_proxy(*b1, 2000));
  for (auto* c : {a1.get(), a3.get(), c1.get(), c2.get()}) EXPECT_FALSE(closed_by_proxy(*c));
  EXPECT_TRUE(h.active_becomes(4));
  a1->send(connect_v4(echo.port()));
  EXPECT_EQ(a1->recv(10), kOk);
  a1->send("ping");
  EXPECT_EQ(a1->recv(4), "ping");
}

TEST(LocalProxy, AtTheCapAHandshakeGivesWayButNoTunnelDoes) {
  EchoServer echo;
  ProxyHarness h(std::nullopt, ProxyOptions{.max_connections = 3});
  auto tunnel = [&](Client& c) {
    c.send(bytes({5, 1, 0}) + connect_v4(echo.port()));
    return c.recv(12) == bytes({5, 0}) + kOk;
  };
  Client t1(h.port()), t2(h.port());
  ASSERT_TRUE(tunnel(t1));
  ASSERT_TRUE(tunnel(t2));
  Client waiting(h.port());
  waiting.send(bytes({5, 1, 0}));
  EXPECT_EQ(waiting.recv(2), bytes({5, 0}));
  Client t3(h.port());
  EXPECT_TRUE(closed_by_proxy(waiting, 2000));
  ASSERT_TRUE(tunnel(t3));
  // Tunnels alone at the cap: a newcomer is closed at once.
  Client late(h.port());
  EXPECT_EQ(late.recv_all(), "");
  for (Client* t : {&t1, &t2, &t3}) {
    t->send("x");
    EXPECT_EQ(t->recv(1), "x");
  }
}

// Connections of this network namespace still waiting for 127.0.0.1:`port` to answer.
std::size_t connects_to(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  std::size_t n = 0;
  const std::string peer = fmt::format("0100007F:{:04X}", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == peer && state == "02") ++n;  // SYN_SENT
  }
  return n;
}

TEST(LocalProxy, RequestsTowardsATargetThatNeverAnswersCannotFillTheCap) {
  std::uint16_t stuck_port = 0;
  int stuck = testing::listen_loopback(stuck_port, 0);
  // One connection waiting in its accept queue: later ones are never answered.
  Client filler(stuck_port, 1000);
  EchoServer echo;
  ProxyHarness h(std::nullopt, ProxyOptions{.max_connections = 6, .max_handshakes_per_source = 4});
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<Client>(h.port()));
    waiting.back()->send(bytes({5, 1, 0}) + connect_v4(stuck_port));
  }
  Client real(h.port());
  real.send(bytes({5, 1, 0}) + connect_v4(echo.port()));
  EXPECT_EQ(real.recv(12), bytes({5, 0}) + kOk);
  real.send("ping");
  EXPECT_EQ(real.recv(4), "ping");
  // Four places for the source: the quietest three gave way, to the two later ones and the real one.
  auto closed = [&] {
    return std::count_if(waiting.begin(), waiting.end(), [](const auto& c) { return closed_by_proxy(*c); });
  };
  for (int i = 0; i < 200 && closed() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed(), 3);
  // Nor is their connect left behind, holding a descriptor for minutes. Read until five reads
  // in a row agree: a client sees its close before its connect is ended, and a later one's
  // connect may begin after that, so one read of 3 can fall between the two.
  std::size_t connects = connects_to(stuck_port);
  for (int i = 0, same = 0; i < 300 && (connects != 3 || same < 5); ++i) {
    std::this_thread::sleep_for(10ms);
    const std::size_t now = connects_to(stuck_port);
    same = now == connects ? same + 1 : 0;
    connects = now;
  }
  EXPECT_EQ(connects, 3u);
  h.proxy->stop();
  EXPECT_EQ(connects_to(stuck_port), 0u);
  ::close(stuck);
}

// Answers every request with "hello" and closes.
std::function<void(int)> hello_origin() {
  return [](int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    (void)!::write(fd, reply.data(), reply.size());
  };
}

std::string curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "5", "--noproxy", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::run_program(argv);
  return r.exit_code == 0 ? r.out : fmt::format("curl exit {}: {}", r.exit_code, r.err);
}

TEST(LocalProxy, RealClientsGetThroughAFloodOfStalledHandshakes) {
  testing::ScriptedServer origin(hello_origin());
  EchoServer echo;
  // The cap smaller than it is by default, so that a smaller flood reaches it; the budgets for
  // handshakes are the default ones.
  constexpr int kCap = 1024;
  ProxyHarness h(ProxyAuth{"u", "p"}, ProxyOptions{.max_connections = kCap});
  const std::string login = bytes({5, 1, 2}) + bytes({1, 1, 'u', 1, 'p'});
  std::vector<std::unique_ptr<Client>> tunnels;
  for (int i = 0; i < 3; ++i) {
    tunnels.push_back(std::make_unique<Client>(h.port()));
    tunnels.back()->send(login + connect_v4(echo.port()));
    ASSERT_EQ(tunnels.back()->recv(2 + 2 + 10), bytes({5, 2, 1, 0}) + kOk);
  }
  const std::string proxy = fmt::format("127.0.0.1:{}", h.port());
  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  struct Way {
    const char* name;
    std::vector<std::string> args;
  } ways[] = {
      {"SOCKS5", {"--proxy", "socks5h://u:p@" + proxy, url}},
      {"HTTP CONNECT", {"--proxytunnel", "--proxy", "http://u:p@" + proxy, url}},
      {"HTTP proxy", {"--proxy", "http://u:p@" + proxy, url}},
  };
  struct Flood {
    const char* source;
    std::string first_bytes;  // then nothing
  } floods[] = {
      {"127.0.0.1", ""},
      {"127.0.0.1", bytes({5})},
      {"127.0.0.1", bytes({5, 1, 2})},
      {"127.0.0.2", bytes({5, 1, 2})},
  };
  for (const auto& f : floods) {
    // As many as the proxy takes connections: it would be full without a budget for handshakes.
    testing::SilentFlood flood(h.port(), {f.source}, kCap, f.first_bytes);
    for (int i = 0; i < 300 && flood.renewed() == 0 && h.stats->active_connections.load() < kCap; ++i)
      std::this_thread::sleep_for(10ms);
    for (int round = 0; round < 2; ++round)
      for (const auto& w : ways)
        EXPECT_EQ(curl(w.args), "hello")
            << w.name << ", flood from " << f.source << " sending " << f.first_bytes.size() << " bytes";
    EXPECT_GT(flood.renewed(), 0u) << f.source;
  }
  for (auto& t : tunnels) {
    t->send("still");
    EXPECT_EQ(t->recv(5), "still");
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(LocalProxy, AHalfClosedTunnelClosesOnceTheOtherWayIsQuietForTheLinger) {
  testing::MuteServer mute;
  ProxyHarness h(std::nullopt, ProxyOptions{.half_close_linger = 300ms});
  auto open = [&](std::uint16_t port) {
    auto c = std::make_unique<Client>(h.port());
    c->send(bytes({5, 1, 0}) + connect_v4(port));
    EXPECT_EQ(c->recv(12), bytes({5, 0}) + kOk);
    return c;
  };
  // Both ways open and silent: no limit.
  auto live = open(mute.port());
  // The target's own descriptors are counted once it has them all.
  const auto target_holds = [&](int n) {
    for (int i = 0; i < 300 && mute.accepted() < n; ++i) std::this_thread::sleep_for(10ms);
    return mute.accepted() == n;
  };
  ASSERT_TRUE(target_holds(1));
  // Clients gone, towards a target that never reads nor answers: the proxy lets go of both
  // sides (the target still holds its own).
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    auto gone = open(mute.port());
    gone->send("request");
  }
  EXPECT_TRUE(h.active_becomes(1));
  ASSERT_TRUE(target_holds(21));
  EXPECT_LE(open_descriptors(), before + 20);  // the proxy held two for each
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(h.stats->active_connections.load(), 1u);
  EXPECT_FALSE(closed_by_proxy(*live));

  // The target ended first and the client stays, silent.
  testing::ScriptedServer ends_at_once([](int fd) {
    ::shutdown(fd, SHUT_WR);
    (void)peer_closes(fd, 5s);
  });
  auto stays = open(ends_at_once.port());
  EXPECT_EQ(stays->recv_all(), "");
  EXPECT_TRUE(h.active_becomes(1));
}

TEST(LocalProxy, AHalfClosedTunnelKeepsGoingWhileBytesMove) {
  // Each gap well inside the linger, the whole well beyond it, both ways.
  constexpr int kDrops = 10;
  ProxyHarness h(std::nullopt, ProxyOptions{.half_close_linger = 400ms});
  testing::ScriptedServer answers_slowly(testing::digits_after_end(kDrops, 100ms));
  std::atomic<int> read_after_end{0};
  testing::ScriptedServer ends_then_reads([&](int fd) {
    ::shutdown(fd, SHUT_WR);
    char b[64];
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) read_after_end += static_cast<int>(n);
  });
  {
    Client cl(h.port());
    cl.send(bytes({5, 1, 0}) + connect_v4(answers_slowly.port()));
    EXPECT_EQ(cl.recv(12), bytes({5, 0}) + kOk);
    cl.send("request");
    cl.shutdown_write();
    EXPECT_EQ(cl.recv_all(), "0123456789");
  }
  {
    Client cl(h.port());
    cl.send(bytes({5, 1, 0}) + connect_v4(ends_then_reads.port()));
    EXPECT_EQ(cl.recv(12), bytes({5, 0}) + kOk);
    EXPECT_EQ(cl.recv_all(), "");
    for (int i = 0; i < kDrops; ++i) {
      std::this_thread::sleep_for(100ms);
      cl.send("x");
    }
  }
  for (int i = 0; i < 100 && read_after_end.load() < kDrops; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_after_end.load(), kDrops);
  h.wait_idle();
}

TEST(LocalProxy, AHandshakeLimitEndsOnlyHandshakesStillRunning) {
  // One timer keeps every limit: a client that finished in time keeps its connection past the
  // limit, and one that stalls after it is still dropped at its own.
  EchoServer echo;
  ProxyHarness h(std::nullopt, ProxyOptions{.handshake_limit = 300ms});
  Client finished(h.port());
  finished.send(bytes({5, 1, 0}) + connect_v4(echo.port()));
  EXPECT_EQ(finished.recv(12), bytes({5, 0}) + kOk);
  std::this_thread::sleep_for(150ms);
  Client stalled(h.port());
  stalled.send(bytes({5, 1}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stalled.recv_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  finished.send("late");
  EXPECT_EQ(finished.recv(4), "late");
}

// One of this machine's IPv4 addresses that is not loopback (host order), if it has one.
std::optional<std::uint32_t> non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::uint32_t> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    std::uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (a >> 24 != 127) found = a;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(LocalProxy, ClientsFromAnotherAddressNeverReachThisMachinesLoopback) {
  auto outside = non_loopback_address();
  if (!outside) GTEST_SKIP() << "no address beside loopback";
  EchoServer echo;
  auto stats = std::make_shared<Stats>();
  auto proxy = *LocalProxy::start("0.0.0.0", 0, std::make_shared<Egress>(), ProxyAuth{"u", "p"}, stats, nullptr);
  const std::string login = bytes({5, 1, 2}) + bytes({1, 1, 'u', 1, 'p'});
  const std::string accepted = bytes({5, 2, 1, 0});
  auto by_name = [](const std::string& name, std::uint16_t port) {
    return bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes({port >> 8, port & 0xff});
  };
  const std::uint16_t p = echo.port();
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"127.0.0.1", connect_v4(p)},
      {"127.1.2.3", bytes({5, 1, 0, 1, 127, 1, 2, 3, p >> 8, p & 0xff})},
      {"0.0.0.0", bytes({5, 1, 0, 1, 0, 0, 0, 0, p >> 8, p & 0xff})},
      {"localhost", by_name("localhost", p)},
      {"::1", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, p >> 8, p & 0xff})},
      {"::ffff:127.0.0.1",
       bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, p >> 8, p & 0xff})},
  };
  for (const auto& c : cases) {
    Client cl(proxy->port(), 3000, *outside);
    ASSERT_TRUE(cl.connected());
    cl.send(login + c.request);
    EXPECT_EQ(cl.recv_all(), accepted + bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})) << c.name;
  }
  {
    Client cl(proxy->port(), 3000, *outside);
    cl.send(fmt::format("CONNECT localhost:{} HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n", p));
    EXPECT_EQ(cl.recv_all(), "HTTP/1.1 403 Forbidden\r\n\r\n");
  }
  EXPECT_EQ(echo.accepted(), 0);
  // The same proxy serves its own machine's clients there.
  Client local(proxy->port());
  local.send(login + connect_v4(p));
  EXPECT_EQ(local.recv(4 + 10), accepted + kOk);
  local.send("ping");
  EXPECT_EQ(local.recv(4), "ping");
}

TEST(LocalProxy, ConnectionsStopShortOfTheDescriptorLimit) {
  // A low limit for this process, so that the flood reaches it quickly; the clients share the
  // table with the proxy, so each held connection takes two.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 3000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};
  {
    // Handshakes may hold every place here, so that silent clients reach the limit.
    ProxyHarness h(std::nullopt, ProxyOptions{.handshake_limit = 60s,
                                              .max_handshakes_per_source = 4096,
                                              .max_handshakes = 4096,
                                              .descriptor_reserve = 500});
    std::vector<std::unique_ptr<Client>> held;
    std::size_t refused = 0;
    // Batches of clients until the proxy starts closing new ones; those are let go at once.
    for (int batch = 0; batch < 30 && refused == 0; ++batch) {
      std::vector<std::unique_ptr<Client>> fresh;
      for (int i = 0; i < 100; ++i) {
        auto c = std::make_unique<Client>(h.port(), 200);
        ASSERT_TRUE(c->connected()) << "the process ran out of descriptors after " << held.size() + fresh.size();
        fresh.push_back(std::move(c));
      }
      // Let the proxy take the batch in (or close it) before the next one, so that the process
      // never runs out of descriptors on the clients' side of a loaded machine.
      for (int i = 0; i < 100; ++i) {
        std::size_t open = 0;
        for (auto& c : fresh) open += closed_by_proxy(*c) ? 0 : 1;
        if (h.stats->active_connections.load() == held.size() + open)
          break;
        std::this_thread::sleep_for(50ms);
      }
      for (auto& c : fresh) {
        if (closed_by_proxy(*c))
          ++refused;
        else
          held.push_back(std::move(c));
      }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(held.size(), 1000u);
    // The proxy may still be taking the last batch in on a loaded machine.
    for (int i = 0; i < 100 && h.stats->active_connections.load() != held.size(); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(h.stats->active_connections.load(), held.size());
    // What was kept back is there for the rest of the process.
    std::vector<int> files;
    for (int i = 0; i < 400; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(std::count(files.begin(), files.end(), -1), 0);
    for (int f : files) ::close(f);
    // Connections that end make room again.
    held.resize(held.size() - 10);
    std::this_thread::sleep_for(200ms);
    Client again(h.port(), 200);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(closed_by_proxy(again));
  }
}

TEST(LocalProxy, RulesSendDirectHostsAroundTheEgress) {
  EchoServer echo;
  // An egress that must never be asked.
  struct Refusing : ExitEgress {
    std::atomic<int> asked{0};
    asio::awaitable<Result<EgressStream>> open_stream(std::string, std::uint16_t,
                                                      std::shared_ptr<OpenReply>) override {
      ++asked;
      co_return fail("VPN egress is reconnecting");
    }
    EgressState state() const override { return {EgressState::Reconnecting{0}}; }
  };
  auto exit = std::make_shared<Refusing>();
  auto egress = std::make_shared<Egress>(Egress{exit});
  auto rules = std::make_shared<VpnRuleSet>(*VpnRuleSet::parse("IP-CIDR,127.0.0.0/8,DIRECT\nMATCH,PROXY\n"));
  auto router = std::make_shared<RuleRouter>(RuleRouter{rules, nullptr});
  auto stats = std::make_shared<Stats>();
  auto proxy = *LocalProxy::start("127.0.0.1", 0, egress, std::nullopt, stats, router);
  {
    Client cl(proxy->port());
    cl.send(bytes({5, 1, 0}) + connect_v4(echo.port()));
    EXPECT_EQ(cl.recv(12), bytes({5, 0}) + kOk);
  }
  Client cl(proxy->port());
  cl.send(fmt::format("CONNECT localhost:{} HTTP/1.1\r\n\r\n", echo.port()));
  EXPECT_EQ(cl.recv_all(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_EQ(exit->asked.load(), 1);
}

}  // namespace
}  // namespace kt

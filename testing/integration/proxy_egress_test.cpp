// The local proxy over the SSH egress against a real sshd on loopback: curl through both
// fronts, the exit reached through microsocks, key-before-password, refused channels, a
// killed session with its reconnect and back-off, a swapped host key, and many connections
// carrying bulk both ways at once on the loop the proxy shares with the exit's session.
#include <fmt/ranges.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/services/proxy/local_proxy.hpp"
#include "app/services/proxy/ssh_egress.hpp"
#include "testing/integration/ssh_env.hpp"
#include "testing/support/loopback_peers.hpp"
#include "testing/support/run_program.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::Client;

// A small origin server on 127.0.0.1.
struct Origin {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Origin() {
    server.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello from origin " + req.get_header_value("Host"), "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~Origin() {
    server.stop();
    thread.join();
  }
};

template <typename T>
asio::awaitable<void> store_in(asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

template <typename T>
T run_on_loop(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_in(std::move(a), &out), asio::detached);
  io.run();
  return std::move(*out);
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct EgressRun {
  testing::SshEnv env;
  std::shared_ptr<SshEgress> egress;
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::unique_ptr<LocalProxy> proxy;
  std::mutex mu;
  std::vector<std::string> kinds;

  Status start(const SshConnectParams& p, EgressTiming timing = {}, std::shared_ptr<const RuleRouter> router = nullptr,
               std::optional<ProxyAuth> auth = std::nullopt, ProxyOptions options = {}) {
    egress = TRY(SshEgress::connect_verified(p, env.known_hosts, nullptr, {}, timing));
    egress->subscribe([this](const EgressState& s) {
      std::lock_guard lk(mu);
      kinds.push_back(s.to_json().dump());
    });
    auto e = std::make_shared<Egress>(Egress{egress});
    proxy = TRY(LocalProxy::start("127.0.0.1", 0, e, std::move(auth), stats, std::move(router), options));
    return ok();
  }
  ~EgressRun() {
    if (proxy) proxy->stop();
    if (egress) egress->stop();
  }
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::run_program(argv, std::string(), std::map<std::string, std::string>{});
    return r.exit_code == 0 ? r.out : fmt::format("curl exit {}: {}", r.exit_code, r.err);
  }
  std::vector<std::string> states() {
    std::lock_guard lk(mu);
    return kinds;
  }
};

TEST(ProxyEgress, CurlThroughBothFrontsOverTheExit) {
  testing::SshdFixture sshd;
  Origin origin;
  EgressRun run;
  ASSERT_TRUE(run.start(run.env.key_params(sshd), {}, nullptr, ProxyAuth{"me", "pw"})) << sshd.log();
  auto proxy = fmt::format("127.0.0.1:{}", run.proxy->port());
  auto url = fmt::format("http://127.0.0.1:{}/hello", origin.port);
  EXPECT_EQ(run.curl({"--socks5-hostname", proxy, "--proxy-user", "me:pw", url}),
            fmt::format("hello from origin 127.0.0.1:{}", origin.port));
  EXPECT_EQ(run.curl({"-x", "http://me:pw@" + proxy, url}), fmt::format("hello from origin 127.0.0.1:{}", origin.port));
  EXPECT_EQ(run.curl({"-p", "-x", "http://me:pw@" + proxy, url}),
            fmt::format("hello from origin 127.0.0.1:{}", origin.port));
  // The exit host's sshd opened the connections (curl's name is resolved at the exit).
  EXPECT_EQ(run.curl({"--socks5-hostname", proxy, "--proxy-user", "me:pw",
                      fmt::format("http://localhost:{}/hello", origin.port)}),
            fmt::format("hello from origin localhost:{}", origin.port));
  EXPECT_GT(run.stats->bytes_down.load(), 0u);
  EXPECT_TRUE(eventually([&] { return run.stats->active_connections.load() == 0; }));

  // A refused channel is reported as such and leaves the session standing.
  Client cl(run.proxy->port());
  std::uint16_t closed = testing::refused_port();
  cl.send(bytes({5, 1, 2}) + bytes({1, 2, 'm', 'e', 2, 'p', 'w'}) +
          bytes({5, 1, 0, 1, 127, 0, 0, 1, closed >> 8, closed & 0xff}));
  EXPECT_EQ(cl.recv_all(), bytes({5, 2, 1, 0}) + bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
  auto refused = run_on_loop(run.egress->open_stream("127.0.0.1", closed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            fmt::format("VPN egress target 127.0.0.1:{} refused by exit host: ConnectFailed", closed));
  EXPECT_EQ(run.egress->state().to_json().dump(), R"({"kind":"connected"})");
}

// Each client's bytes differ from every other's, so that crossed streams show.
TEST(ProxyEgress, ManyConnectionsCarryBulkBothWaysAtOnce) {
  testing::SshdFixture sshd;
  testing::EchoServer echo;
  EgressRun run;
  ASSERT_TRUE(run.start(run.env.key_params(sshd))) << sshd.log();
  constexpr int kClients = 16;
  constexpr std::size_t kBytes = 3 << 20;  // past the queue limits on both sides
  std::vector<std::string> got(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(run.proxy->port(), 30000);
      c.send(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xff}));
      if (c.recv(12) != bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0})) return;
      std::string payload(kBytes, '\0');
      for (std::size_t k = 0; k < kBytes; ++k) payload[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i)) & 0xff);
      std::thread writer([&c, &payload] { c.send(payload); });
      got[static_cast<std::size_t>(i)] = c.recv(kBytes);
      writer.join();
      got[static_cast<std::size_t>(i)] = got[static_cast<std::size_t>(i)] == payload ? "same" : "differs";
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "same") << "client " << i;
  EXPECT_GE(run.stats->bytes_up.load(), kClients * kBytes);
  EXPECT_GE(run.stats->bytes_down.load(), kClients * kBytes);
  EXPECT_TRUE(eventually([&] { return run.stats->active_connections.load() == 0; }));
  EXPECT_EQ(run.egress->state().to_json().dump(), R"({"kind":"connected"})");

  // Stopping ends the session on the loop as well.
  auto handle = run.egress->live_handle();
  ASSERT_TRUE(handle);
  run.proxy->stop();
  run.egress->stop();
  EXPECT_TRUE(handle->connection()->wait_ended(5s));
}

// Bytes coming back while the client reads nothing fill its socket: what the loop could not
// hand over at once waits behind what it did, and the whole comes through in order.
TEST(ProxyEgress, AClientThatStopsReadingGetsEveryByteInOrder) {
  testing::SshdFixture sshd;
  testing::EchoServer echo;
  EgressRun run;
  ASSERT_TRUE(run.start(run.env.key_params(sshd))) << sshd.log();
  Client c(run.proxy->port(), 30000);
  c.send(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xff}));
  ASSERT_EQ(c.recv(12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  // A byte alone first: it goes out while nothing is held.
  c.send("!");
  ASSERT_EQ(c.recv(1), "!");
  constexpr std::size_t kBytes = 5 << 20;
  std::string payload(kBytes, '\0');
  for (std::size_t k = 0; k < kBytes; ++k) payload[k] = static_cast<char>((k * 131 + k / 4093) & 0xff);
  std::thread writer([&c, &payload] {
    for (std::size_t off = 0; off < payload.size(); off += 1000) c.send(payload.substr(off, 1000));
  });
  std::this_thread::sleep_for(500ms);
  std::string got;
  while (got.size() < kBytes) {
    auto part = c.recv(std::min<std::size_t>(7919, kBytes - got.size()));
    if (part.empty()) break;
    got += part;
  }
  writer.join();
  ASSERT_EQ(got.size(), kBytes);
  EXPECT_TRUE(got == payload);
  EXPECT_GE(run.stats->bytes_down.load(), kBytes + 1);
}

// Over the exit the bytes back may skip the loop; once the client has ended its side they pass
// through it, so that a quiet tunnel is seen and a slow answer still arrives whole.
TEST(ProxyEgress, AHalfClosedTunnelOverTheExitClosesOnlyOnceQuiet) {
  testing::SshdFixture sshd;
  testing::MuteServer mute;
  testing::ScriptedServer answers_slowly(testing::digits_after_end(10, 100ms));
  EgressRun run;
  ASSERT_TRUE(run.start(run.env.key_params(sshd), {}, nullptr, std::nullopt, ProxyOptions{.half_close_linger = 400ms}))
      << sshd.log();
  auto socks_to = [](std::uint16_t port) { return bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}); };
  const std::string ok = bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 5; ++i) {
    Client gone(run.proxy->port());
    gone.send(socks_to(mute.port()));
    ASSERT_EQ(gone.recv(12), ok);
    gone.send("request");
  }
  EXPECT_TRUE(eventually([&] { return run.stats->active_connections.load() == 0; }, 5s));
  Client cl(run.proxy->port());
  cl.send(socks_to(answers_slowly.port()));
  ASSERT_EQ(cl.recv(12), ok);
  cl.send("request");
  cl.shutdown_write();
  EXPECT_EQ(cl.recv_all(), "0123456789");
  EXPECT_EQ(run.egress->state().to_json().dump(), R"({"kind":"connected"})");
}

TEST(ProxyEgress, ExitReachedThroughSocks5) {
  testing::SshdFixture sshd;
  testing::MicrosocksFixture socks;
  Origin origin;
  EgressRun run;
  auto p = run.env.key_params(sshd);
  p.socks5_proxy = socks.address();
  ASSERT_TRUE(run.start(p)) << sshd.log();
  EXPECT_EQ(run.curl({"--socks5", fmt::format("127.0.0.1:{}", run.proxy->port()),
                      fmt::format("http://127.0.0.1:{}/hello", origin.port)}),
            fmt::format("hello from origin 127.0.0.1:{}", origin.port));
  socks.stop();
  auto r = dial_and_auth(p, run.env.known_hosts, nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with(
      fmt::format("VPN egress SOCKS5 dial via {} to 127.0.0.1:{} failed: ", socks.address(), sshd.port())))
      << r.error().message;
}

TEST(ProxyEgress, AuthenticationTextsAndKeyBeforePassword) {
  testing::SshdFixture sshd;
  testing::SshEnv env;
  auto p = env.key_params(sshd);
  auto user = sshd.password_user();
  if (user) p.username = user->name;
  p.private_key_pem = sshd.unauthorized_key().private_pem;
  p.password = user ? user->password : "never-sent";
  auto r = dial_and_auth(p, env.known_hosts, nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "VPN egress key auth failed");
  EXPECT_EQ(sshd.log().find("password for"), std::string::npos) << "the password was never sent";

  p.private_key_pem = "";
  EXPECT_TRUE(dial_and_auth(p, env.known_hosts, nullptr, {})
                  .error()
                  .message.starts_with("VPN egress failed to read key file '': "));
  p.private_key_pem = "  -----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_TRUE(dial_and_auth(p, env.known_hosts, nullptr, {})
                  .error()
                  .message.starts_with("VPN egress failed to parse private key: "));
  p.private_key_pem.reset();
  p.password.reset();
  EXPECT_EQ(dial_and_auth(p, env.known_hosts, nullptr, {}).error().message,
            "VPN egress: no auth credentials available");
  if (user) {
    p.password = user->password;
    EXPECT_TRUE(dial_and_auth(p, env.known_hosts, nullptr, {})) << sshd.log();
    p.password = user->password + "x";
    EXPECT_EQ(dial_and_auth(p, env.known_hosts, nullptr, {}).error().message, "VPN egress password auth failed");
  }
  auto closed = testing::refused_port();
  p.port = closed;
  EXPECT_EQ(dial_and_auth(p, env.known_hosts, nullptr, {}).error().message,
            fmt::format("VPN egress connect to 127.0.0.1:{} failed: Connection refused (os error 111)", closed));
}

TEST(ProxyEgress, KilledSessionReconnectsWhileDirectTrafficFlows) {
  testing::SshdFixture sshd;
  Origin origin;
  EgressRun run;
  auto rules = std::make_shared<VpnRuleSet>(*VpnRuleSet::parse("DOMAIN,localhost,DIRECT\nMATCH,PROXY\n"));
  auto router = std::make_shared<RuleRouter>(RuleRouter{rules, nullptr});
  ASSERT_TRUE(run.start(run.env.key_params(sshd), EgressTiming{.second = 10ms}, router)) << sshd.log();
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, long>> waits;
  run.egress->on_backoff_wait([&](std::uint32_t attempt, std::chrono::milliseconds w) {
    std::lock_guard lk(mu);
    waits.emplace_back(attempt, static_cast<long>(w.count()));
  });
  auto proxy = fmt::format("127.0.0.1:{}", run.proxy->port());
  auto via_exit = fmt::format("http://127.0.0.1:{}/hello", origin.port);
  auto direct = fmt::format("http://localhost:{}/hello", origin.port);
  ASSERT_EQ(run.curl({"--socks5-hostname", proxy, via_exit}),
            fmt::format("hello from origin 127.0.0.1:{}", origin.port));

  // The exit goes away: the daemon stops (re-dials fail) and the live session's connection
  // breaks under it (the daemon's session process would outlive the daemon).
  sshd.stop();
  run.egress->live_handle()->shutdown_socket();
  ASSERT_TRUE(eventually([&] { return run.egress->live_handle() == nullptr; }));
  EXPECT_EQ(run.curl({"--socks5-hostname", proxy, direct}), fmt::format("hello from origin localhost:{}", origin.port));
  Client cl(run.proxy->port());
  cl.send(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, origin.port >> 8, origin.port & 0xff}));
  EXPECT_EQ(cl.recv_all(), bytes({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return waits.size() >= 7;
  })) << waits.size()
      << " waits; states: " << fmt::format("{}", fmt::join(run.states(), " "));
  {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::uint32_t, long>> want{{0, 10}, {1, 20}, {2, 40}, {3, 80}, {4, 160}, {5, 300}, {6, 300}};
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 7), want);
  }
  auto seen = run.states();
  EXPECT_NE(std::find(seen.begin(), seen.end(), R"({"kind":"reconnecting","attempt":3})"), seen.end());
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& s) {
    return s.starts_with(R"({"kind":"failed","error":"VPN egress connect to)");
  }));

  // Back on the same port; a request restarts the back-off at its first step.
  sshd.start();
  run.egress->request_reconnect("test");
  ASSERT_TRUE(eventually([&] { return run.egress->state().is<EgressState::Connected>(); }, 5s)) << sshd.log();
  EXPECT_EQ(run.curl({"--socks5-hostname", proxy, via_exit}),
            fmt::format("hello from origin 127.0.0.1:{}", origin.port));
}

TEST(ProxyEgress, SwappedHostKeyIsFinalForTheRun) {
  testing::SshdFixture sshd;
  EgressRun run;
  ASSERT_TRUE(run.start(run.env.key_params(sshd), EgressTiming{.second = 10ms})) << sshd.log();
  sshd.swap_host_key();
  run.egress->request_reconnect("test");
  ASSERT_TRUE(eventually([&] { return run.egress->state().is<EgressState::HostKeyChanged>(); })) << sshd.log();
  auto j = run.egress->state().to_json();
  EXPECT_EQ(j.begin().key(), "kind");
  EXPECT_EQ(j["change"]["offered"]["fingerprint"], sshd.host_key_fingerprint());
  auto gen = run.egress->generation();
  run.egress->check_recovery(30s, false);
  run.egress->request_reconnect("again");
  EXPECT_EQ(run.egress->generation(), gen);
  EXPECT_TRUE(run.egress->state().is<EgressState::HostKeyChanged>());
  Client cl(run.proxy->port());
  cl.send(bytes({5, 1, 0, 5, 1, 0, 3, 1, 'a', 0, 80}));
  EXPECT_EQ(cl.recv_all(), bytes({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kt

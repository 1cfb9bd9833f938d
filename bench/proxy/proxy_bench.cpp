// Our SOCKS5 proxy over the SSH egress against OpenSSH's `ssh -D` on the same loopback sshd
// and cipher: bytes pushed through one SOCKS5 connection to a sink (MiB/s), and short
// connections per second (SOCKS5 handshake, one byte each way, close). Each line prints both
// figures and ours/OpenSSH (above 1 is faster than OpenSSH); the connection rate is taken in
// rounds turn about, with the latency of one connection.
// Usage: proxy_bench [MiB=1024] [connections=500]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/services/proxy/local_proxy.hpp"
#include "app/services/proxy/ssh_egress.hpp"
#include "app/services/ssh/known_hosts_service.hpp"
#include "bench/support/echo_child.hpp"
#include "bench/support/server_busy.hpp"
#include "testing/support/loopback_peers.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void ratio(const char* what, double ours, double theirs, const char* unit) {
  std::printf("%-34s ours %9.1f %s  ssh -D %9.1f %s  ratio %.2f\n", what, ours, unit, theirs, unit, ours / theirs);
}

// A server that reads and drops everything; counts bytes per connection.
struct Sink {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread t;
  std::atomic<std::uint64_t> got{0};
  Sink() {
    fd = kt::testing::listen_loopback(port);
    t = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<char> buf(1 << 16);
          for (;;) {
            ssize_t n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
          }
          ::write(c, "k", 1);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
};

bool socks_connect(kt::testing::Client& c, std::uint16_t port) {
  c.send(kt::testing::bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}));
  auto r = c.recv(12);
  return r.size() == 12 && r[1] == 0 && r[3] == 0;
}

// Seconds to push n bytes through the SOCKS5 proxy on proxy_port to the sink.
double push(std::uint16_t proxy_port, Sink& sink, std::size_t n) {
  kt::testing::Client c(proxy_port, 60000);
  if (!socks_connect(c, sink.port)) return -1;
  std::vector<char> chunk(1 << 16, 'x');
  auto t = Clock::now();
  std::size_t sent = 0;
  while (sent < n) {
    ssize_t w = ::send(c.fd(), chunk.data(), std::min(chunk.size(), n - sent), MSG_NOSIGNAL);
    if (w <= 0) return -1;
    sent += static_cast<std::size_t>(w);
  }
  c.shutdown_write();
  if (c.recv(1) != "k") return -1;  // the sink saw the end of all bytes
  return secs_since(t);
}

struct ConnRate {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;  // one connection, from connect to its byte back
};

ConnRate conns_per_second(std::uint16_t proxy_port, std::uint16_t echo_port, int n) {
  std::vector<double> each;
  each.reserve(static_cast<std::size_t>(n));
  auto t = Clock::now();
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    kt::testing::Client c(proxy_port, 10000);
    if (!socks_connect(c, echo_port)) continue;
    c.send("p");
    if (c.recv(1) == "p") ++ok;
    each.push_back(secs_since(t0) * 1000);
  }
  if (ok != n) std::printf("WARNING: %d of %d connections completed\n", ok, n);
  ConnRate r;
  r.per_second = ok / secs_since(t);
  if (each.empty()) return r;
  std::sort(each.begin(), each.end());
  r.p50_ms = each[each.size() / 2];
  r.p99_ms = each[std::min(each.size() - 1, each.size() * 99 / 100)];
  r.max_ms = each.back();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int conns = argc > 2 ? std::atoi(argv[2]) : 500;
  ::signal(SIGPIPE, SIG_IGN);
  // The echo peer of the short connections lives in a process of its own, as `ssh -D` does: a
  // thread per connection in ours would share the proxy's address space (and its stack
  // mappings, with their TLB shootdowns) while the baseline's stays apart.
  kt::bench::EchoChild echo;
  kt::testing::SshdFixture sshd({.extra_config = {"Ciphers chacha20-poly1305@openssh.com", "MaxStartups 100:30:200"}});
  kt::testing::TempDir dir{"kt-proxy-bench"};
  auto store = dir / "known-hosts.json";
  auto known =
      std::make_shared<kt::KnownHostsService>([store]() -> std::optional<std::filesystem::path> { return store; });
  kt::SshConnectParams p;
  p.host = sshd.host();
  p.port = sshd.port();
  p.username = sshd.user();
  p.private_key_pem = sshd.client_key().private_pem;
  auto egress = kt::SshEgress::connect_verified(p, known, nullptr, {});
  if (!egress) {
    std::fprintf(stderr, "egress failed: %s\n%s\n", egress.error().message.c_str(), sshd.log().c_str());
    return 1;
  }
  auto stats = std::make_shared<kt::Stats>();
  auto proxy = kt::LocalProxy::start("127.0.0.1", 0, std::make_shared<kt::Egress>(kt::Egress{*egress}), std::nullopt,
                                     stats, nullptr);
  if (!proxy) return 1;

  std::uint16_t their_port = 0;
  ::close(kt::testing::listen_loopback(their_port));
  const std::string key = sshd.client_key().private_path.string();
  std::vector<std::string> ssh_d = {"ssh",
                                    "-q",
                                    "-o",
                                    "BatchMode=yes",
                                    "-o",
                                    "StrictHostKeyChecking=no",
                                    "-o",
                                    "UserKnownHostsFile=/dev/null",
                                    "-i",
                                    key,
                                    "-c",
                                    "chacha20-poly1305@openssh.com",
                                    "-N",
                                    "-D",
                                    "127.0.0.1:" + std::to_string(their_port),
                                    "-p",
                                    std::to_string(sshd.port()),
                                    sshd.user() + "@" + sshd.host()};
  pid_t tunnel = ::fork();
  if (tunnel == 0) {
    std::vector<char*> args;
    for (const auto& a : ssh_d) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    kt::testing::Client probe(their_port);
    if (probe.connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  Sink sink;
  const std::size_t bytes = mib << 20;
  // Turn about as well: one load spike on a shared machine moves a single pair.
  double ours = 1e18, theirs = 1e18;
  std::vector<double> push_ratios, ours_busy, theirs_busy;
  kt::bench::ServerBusy busy(sshd);
  auto watched = [&](std::uint16_t port, std::vector<double>& shares) {
    busy.start();
    const double s = push(port, sink, bytes);
    shares.push_back(busy.stop());
    return s;
  };
  for (int round = 0; round < 3; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = watched((*proxy)->port(), ours_busy);
      b = watched(their_port, theirs_busy);
    } else {
      b = watched(their_port, theirs_busy);
      a = watched((*proxy)->port(), ours_busy);
    }
    if (a > 0) ours = std::min(ours, a);
    if (b > 0) theirs = std::min(theirs, b);
    if (a > 0 && b > 0) push_ratios.push_back(b / a);
  }
  std::sort(push_ratios.begin(), push_ratios.end());
  std::printf("%zu MiB through one SOCKS5 connection, loopback sshd, chacha20-poly1305\n", mib);
  ratio("throughput (MiB/s)", static_cast<double>(mib) / ours, static_cast<double>(mib) / theirs, "MiB/s");
  if (!push_ratios.empty())
    std::printf("  3 rounds turn about: median ratio %.2f (%.2f..%.2f)\n", push_ratios[push_ratios.size() / 2],
                push_ratios.front(), push_ratios.back());
  {
    // Where the server's busiest process ran flat out for both, the server set the pace.
    std::sort(ours_busy.begin(), ours_busy.end());
    std::sort(theirs_busy.begin(), theirs_busy.end());
    const double ob = ours_busy[ours_busy.size() / 2], tb = theirs_busy[theirs_busy.size() / 2];
    std::printf("  server's busiest process while the bytes ran (median): ours %.0f %%, ssh -D %.0f %%%s\n", 100 * ob,
                100 * tb, ob >= 0.95 && tb >= 0.95 ? ": server-bound (>= 95 % for both)" : "");
  }
  // Turn about, a different side first each round; the median round's ratio with the spread.
  std::vector<double> ratios;
  ConnRate ours_c, theirs_c;
  for (int round = 0; round < 5; ++round) {
    ConnRate a, b;
    if (round % 2 == 0) {
      a = conns_per_second((*proxy)->port(), echo.port(), conns);
      b = conns_per_second(their_port, echo.port(), conns);
    } else {
      b = conns_per_second(their_port, echo.port(), conns);
      a = conns_per_second((*proxy)->port(), echo.port(), conns);
    }
    ratios.push_back(a.per_second / b.per_second);
    if (a.per_second > ours_c.per_second) ours_c = a;
    if (b.per_second > theirs_c.per_second) theirs_c = b;
  }
  std::sort(ratios.begin(), ratios.end());
  ratio("short connections (per second)", ours_c.per_second, theirs_c.per_second, "/s");
  std::printf("  %d connections a round, 5 rounds turn about: median ratio %.2f (%.2f..%.2f), aim >= 1.0\n", conns,
              ratios[ratios.size() / 2], ratios.front(), ratios.back());
  std::printf("  one connection, best round: ours p50 %.2f p99 %.2f max %.2f ms; ssh -D p50 %.2f p99 %.2f max %.2f ms\n",
              ours_c.p50_ms, ours_c.p99_ms, ours_c.max_ms, theirs_c.p50_ms, theirs_c.p99_ms, theirs_c.max_ms);
  ::kill(tunnel, SIGTERM);
  ::waitpid(tunnel, nullptr, 0);
  (*proxy)->stop();
  (*egress)->stop();
  return 0;
}

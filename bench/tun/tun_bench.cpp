// One TCP transfer through the full-VPN path (a program's connection routed into the TUN device,
// taken by kt-tun-helper's engine and sent on through SOCKS5) beside the same transfer made
// straight through the same SOCKS5 proxy (microsocks), to the same server. Everything runs in two
// network namespaces made here: "client" (helper, proxy, the program) and "server" behind a veth
// pair. Download and upload, five rounds turn about; prints the best MB/s of both and tun/direct
// (aim >= 0.9 down, >= 0.7 up) with the median of the rounds' ratios, then each round's ratio and the CPU per MiB of
// the helper and of the proxy on each path (the proxy is the limit of both; a round that shares its core loses). Needs
// root. Usage: tun_bench [MiB=256]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/proc_tree.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kServer = "203.0.113.10";
constexpr std::uint16_t kPort = 9100;
constexpr int kRounds = 5;

void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kt::testing::run_program(argv, std::string{}, {});
  if (r.exit_code != 0) {
    std::fprintf(stderr, "ip failed: %s\n", r.err.c_str());
    std::exit(1);
  }
}

void enter(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
  ::close(fd);
}

sockaddr_in v4(const char* addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// The server: sends `bytes` to each connection on kPort, then closes; drains what comes on
// kPort + 1 until the client closes.
class Server {
 public:
  Server(const std::string& ns, std::size_t bytes, bool drain) : bytes_(bytes), drain_(drain) {
    std::thread([&] {
      enter(ns);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto a = v4("0.0.0.0", static_cast<std::uint16_t>(kPort + (drain_ ? 1 : 0)));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    }).join();
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 16, 'x');
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (drain_) {
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          ::close(c);
          continue;
        }
        for (std::size_t left = bytes_; left > 0;) {
          ssize_t n = ::send(c, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= static_cast<std::size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::size_t bytes_;
  bool drain_;
  int fd_ = -1;
  std::thread thread_;
};

// Connects from the client namespace (through SOCKS5 when asked) and reads to the end, or sends
// `bytes` and waits for the server to close: MB/s.
double transfer(const std::string& ns, bool via_socks, bool upload, std::size_t bytes) {
  double mbps = 0;
  std::thread([&] {
    enter(ns);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto t0 = Clock::now();
    const auto port = static_cast<std::uint16_t>(kPort + (upload ? 1 : 0));
    auto a = via_socks ? v4("127.0.0.1", 1080) : v4(kServer, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    if (via_socks) {
      const unsigned char hello[] = {5, 1, 0};
      const unsigned char req[] = {
          5, 1, 0, 1, 203, 0, 113, 10, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
      unsigned char r[10];
      if (::send(fd, hello, sizeof hello, 0) != 3 || ::recv(fd, r, 2, MSG_WAITALL) != 2 ||
          ::send(fd, req, sizeof req, 0) != 10 || ::recv(fd, r, 10, MSG_WAITALL) != 10 || r[1] != 0)
        std::abort();
    }
    std::vector<char> buf(1 << 16, 'u');
    std::size_t got = 0;
    if (upload) {
      for (std::size_t left = bytes; left > 0;) {
        ssize_t n = ::send(fd, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
        got += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    }
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (!upload) got += static_cast<std::size_t>(n);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    if (got != bytes) {
      std::fprintf(stderr, "short transfer: %zu of %zu bytes\n", got, bytes);
      std::exit(1);
    }
    mbps = static_cast<double>(got) / s / 1e6;
  }).join();
  return mbps;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tun_bench needs root (network namespaces, a TUN device)\n");
    return 1;
  }
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t bytes = mib << 20;
  const std::string tag = std::to_string(::getpid());
  const std::string client = "kt-tunbench-c" + tag, server = "kt-tunbench-s" + tag;
  ip({"netns", "add", client});
  ip({"netns", "add", server});
  int status = 0;
  {
    ip({"-n", client, "link", "set", "lo", "up"});
    ip({"-n", server, "link", "set", "lo", "up"});
    ip({"-n", client, "link", "add", "veth-c", "type", "veth", "peer", "name", "veth-s", "netns", server});
    ip({"-n", client, "addr", "add", "192.0.2.1/24", "dev", "veth-c"});
    ip({"-n", client, "addr", "add", "192.0.2.3/24", "dev", "veth-c"});
    ip({"-n", client, "link", "set", "veth-c", "up"});
    ip({"-n", server, "addr", "add", "192.0.2.2/24", "dev", "veth-s"});
    ip({"-n", server, "link", "set", "veth-s", "up"});
    ip({"-n", server, "addr", "add", std::string(kServer) + "/32", "dev", "lo"});
    ip({"-n", client, "route", "add", "default", "via", "192.0.2.2"});
    // The proxy's own connections leave from 192.0.2.3, which keeps the real gateway.
    ip({"-n", client, "rule", "add", "from", "192.0.2.3", "lookup", "100"});
    ip({"-n", client, "route", "add", "default", "via", "192.0.2.2", "dev", "veth-c", "table", "100"});

    kt::testing::TempDir dir("kt-tunbench");
    auto socks = kt::testing::TestProcess::start(
        {"/usr/bin/ip", "netns", "exec", client, "microsocks", "-i", "127.0.0.1", "-p", "1080", "-b", "192.0.2.3"},
        dir / "microsocks.log");
    auto helper = kt::testing::TestProcess::start(
        {"/usr/bin/ip", "netns", "exec", client, KT_TUN_HELPER_REAL_BIN, "--proxy", "socks5://127.0.0.1:1080",
         "--ready-file", (dir / "ready").string(), "--log-file", (dir / "helper.log").string()},
        dir / "helper.out");
    for (int i = 0; i < 50 && !std::filesystem::exists(dir / "ready"); ++i) std::this_thread::sleep_for(100ms);
    if (!std::filesystem::exists(dir / "ready")) {
      std::fprintf(stderr, "the helper did not come up:\n%s\n", kt::testing::read_file(dir / "helper.log").c_str());
      status = 1;
    } else {
      Server source(server, bytes, false), sink(server, bytes, true);
      // One transfer with the CPU the helper and the proxy spent on it, in ms per MiB.
      struct Round {
        double mbps = 0, helper = 0, proxy = 0;
      };
      auto timed = [&](bool via_socks, bool upload) {
        const double h0 = kt::bench::cpu_ms(helper.pid()), p0 = kt::bench::cpu_ms(socks.pid());
        Round r;
        r.mbps = transfer(client, via_socks, upload, bytes);
        r.helper = (kt::bench::cpu_ms(helper.pid()) - h0) / static_cast<double>(mib);
        r.proxy = (kt::bench::cpu_ms(socks.pid()) - p0) / static_cast<double>(mib);
        return r;
      };
      for (const bool upload : {false, true}) {
        std::vector<Round> tun, direct;
        for (int round = 0; round < kRounds; ++round) {
          tun.push_back(timed(false, upload));
          direct.push_back(timed(true, upload));
        }
        auto best = [](const std::vector<Round>& v) {
          double b = 0;
          for (const auto& r : v) b = std::max(b, r.mbps);
          return b;
        };
        std::vector<double> ratios;
        for (std::size_t i = 0; i < tun.size(); ++i) ratios.push_back(tun[i].mbps / direct[i].mbps);
        std::sort(ratios.begin(), ratios.end());
        std::printf(
            "%-8s %zu MiB    tun+engine %8.1f MB/s   socks5 direct %8.1f MB/s   ratio %.2f (aim >= %.1f); "
            "by round %.2f (%.2f..%.2f)\n",
            upload ? "upload" : "download", mib, best(tun), best(direct), best(tun) / best(direct), upload ? 0.7 : 0.9,
            ratios[ratios.size() / 2], ratios.front(), ratios.back());
        for (std::size_t i = 0; i < tun.size(); ++i)
          std::printf("  round %zu: ratio %.2f; CPU per MiB: helper %.2f ms, proxy %.2f ms (tun) / %.2f ms (direct)\n",
                      i + 1, tun[i].mbps / direct[i].mbps, tun[i].helper, tun[i].proxy, direct[i].proxy);
      }
    }
    helper.stop();
    socks.stop();
  }
  ip({"netns", "del", client});
  ip({"netns", "del", server});
  return status;
}

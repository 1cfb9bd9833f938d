// Full-VPN mode end to end with the real kt-tun-helper: the VPN service starts with an SSH exit
// on a loopback sshd and launches the helper through a pkexec stand-in into a network namespace
// the test creates. That namespace has nothing but loopback and the helper's tunnel; its
// 127.0.0.1:<listener port> is relayed to the service's listener. A program there asks DNS for
// "localhost", connects to the virtual address it gets and reaches an echo server on this
// host's loopback, by way of the engine, the service's proxy, the SSH exit and sshd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/services/vpn/vpn_service.hpp"
#include "ssh_env.hpp"
#include "testing/support/loopback_peers.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

#ifdef KT_TUN_HELPER_REAL_BIN

namespace kt {
namespace {

using namespace std::chrono_literals;
using kt::testing::read_file;
using kt::testing::TempDir;
using kt::testing::write_file;

template <typename F>
auto in_netns(const std::string& ns, F fn) {
  decltype(fn()) out{};
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    out = fn();
  }).join();
  return out;
}

sockaddr_in v4(std::uint32_t host_order, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host_order);
  return a;
}

void pipe_bytes(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(to, SHUT_WR);
}

// Listens on 127.0.0.1:port inside the namespace and relays each connection to 127.0.0.1:port
// of this host.
class LoopbackRelay {
 public:
  LoopbackRelay(const std::string& ns, std::uint16_t port) : port_(port) {
    fd_ = in_netns(ns, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = v4(INADDR_LOOPBACK, port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) std::abort();
      return fd;
    });
    thread_ = std::thread([this] {
      for (;;) {
        int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) return;
        int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = v4(INADDR_LOOPBACK, port_);
        if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(in);
          ::close(out);
          continue;
        }
        std::thread([in, out] {
          std::thread back([in, out] { pipe_bytes(out, in); });
          pipe_bytes(in, out);
          back.join();
          ::close(in);
          ::close(out);
        }).detach();
      }
    });
  }
  ~LoopbackRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  std::thread thread_;
};

std::string physical_ip() {
  auto net = capture_physical_net();
  return net ? ipv4_text(net->local) : std::string("127.0.0.1");
}

class VpnTunEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for its network namespace";
    static std::atomic<int> n{0};
    ns_ = "kt-vpneng-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    kt::testing::run_program({"ip", "netns", "add", ns_}, "", {});
    kt::testing::run_program({"ip", "-n", ns_, "link", "set", "lo", "up"}, "", {});
    // A copy, not a link: the launcher refuses a helper reached through a link.
    std::filesystem::copy_file(KT_TUN_HELPER_REAL_BIN, bin_ / "kt-tun-helper");
    write_file(bin_ / "pkexec", "#!/bin/sh\nexec ip netns exec " + ns_ + " \"$@\"\n");
    ::chmod((bin_ / "pkexec").c_str(), 0755);
  }
  void TearDown() override { kt::testing::run_program({"ip", "netns", "del", ns_}, "", {}); }

  std::string ns_;
  TempDir data_{"kt-vpneng-data"};
  TempDir bin_{"kt-vpneng-bin"};
  std::string ip_ = physical_ip();
  testing::SshdFixture sshd_{testing::SshdOptions{.extra_config = {"ListenAddress " + ip_}}};
  testing::SshEnv env_;
};

TEST_F(VpnTunEngine, AProgramInsideTheTunnelReachesTheExitsSideByName) {
  testing::EchoServer echo;
  const std::uint16_t port = testing::free_loopback_port();
  LoopbackRelay relay(ns_, port);
  VpnService::Options o;
  o.tun.helper_dir = bin_.path();
  o.tun.pkexec = (bin_ / "pkexec").string();
  o.helper_poll = 200ms;
  VpnService vpn(data_.path(), o);
  vpn.with_known_hosts(env_.known_hosts);
  ProxyConfig c;
  c.listen_host = "127.0.0.1";
  c.port = port;
  c.egress.type = "ssh";
  c.egress.host_id = "h1";
  c.egress.host_label = "exit";
  c.egress.params = env_.key_params(sshd_);
  c.egress.params->host = ip_;
  c.tun_dns_mode = "virtual";
  auto s = vpn.start(c, "tun");
  ASSERT_TRUE(s) << s.error().message << read_file(data_ / "logs" / "kt-tun-helper.log");
  ASSERT_EQ(s->state, "running");

  const std::uint16_t echo_port = echo.port();
  const std::string reply = in_netns(ns_, [&] {
    // DNS for "localhost" to any server: a virtual address.
    std::vector<std::uint8_t> q = {0x77, 0x01, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 9};
    const std::string name = "localhost";
    q.insert(q.end(), name.begin(), name.end());
    q.insert(q.end(), {0, 0, 1, 0, 1});
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto dns = v4(0x08080808, 53);
    ::sendto(u, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&dns), sizeof dns);
    pollfd p{u, POLLIN, 0};
    std::uint8_t a[512];
    ssize_t n = ::poll(&p, 1, 3000) == 1 ? ::recv(u, a, sizeof a, 0) : -1;
    ::close(u);
    if (n < 16) return std::string("no DNS answer");
    const std::uint32_t fake =
        (std::uint32_t{a[n - 4]} << 24) | (std::uint32_t{a[n - 3]} << 16) | (std::uint32_t{a[n - 2]} << 8) | a[n - 1];
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{5, 0};
    ::setsockopt(t, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto to = v4(fake, echo_port);
    if (::connect(t, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::string("no connection");
    ::send(t, "through the tunnel", 18, MSG_NOSIGNAL);
    ::shutdown(t, SHUT_WR);
    std::string got;
    char buf[64];
    for (ssize_t r; (r = ::recv(t, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(r));
    ::close(t);
    return got;
  });
  EXPECT_EQ(reply, "through the tunnel") << read_file(data_ / "logs" / "kt-tun-helper.log");

  vpn.stop();
  EXPECT_TRUE(vpn.tun().wait_stopped());
  const auto links = kt::testing::run_program({"ip", "-n", ns_, "link", "show"}, "", {});
  EXPECT_EQ(links.out.find("kttun0"), std::string::npos);
  EXPECT_NE(read_file(data_ / "logs" / "kt-tun-helper.log").find("[kt-tun-helper] stopped cleanly (sessions:2)"),
            std::string::npos)
      << read_file(data_ / "logs" / "kt-tun-helper.log");
}

}  // namespace
}  // namespace kt

#endif

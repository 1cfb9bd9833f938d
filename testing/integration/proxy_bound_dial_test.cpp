// Dialing bound to the uplink with SO_BINDTODEVICE, in network namespaces the test makes: the
// namespace's routing sends the target into a black hole, and only a socket bound to the veth
// uplink reaches it. Skips when the kernel or the user may not make namespaces.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/services/proxy/tun_direct.hpp"
#include "testing/support/run_program.hpp"

namespace kt {
namespace {

struct Netns {
  std::string name;
  explicit Netns(std::string n) : name(std::move(n)) {}
  ~Netns() { testing::run_program({"ip", "netns", "del", name}); }
};

bool sh(const std::vector<std::string>& argv) { return testing::run_program(argv).exit_code == 0; }

// Runs fn on a thread that has entered the namespace (only that thread moves).
template <typename F>
auto in_netns(const std::string& ns, F fn) {
  return std::async(std::launch::async,
                    [ns, fn]() {
                      int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
                      ::close(fd);
                      return fn();
                    })
      .get();
}

TEST(ProxyBoundDial, OnlyTheBoundSocketLeavesThroughTheUplink) {
  const std::string tag = std::to_string(::getpid());
  Netns client("ktpx-c" + tag), server("ktpx-s" + tag);
  if (!sh({"ip", "netns", "add", client.name}) || !sh({"ip", "netns", "add", server.name}))
    GTEST_SKIP() << "cannot create network namespaces here";
  auto in_c = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {"ip", "netns", "exec", client.name});
    return sh(a);
  };
  auto in_s = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {"ip", "netns", "exec", server.name});
    return sh(a);
  };
  ASSERT_TRUE(sh({"ip", "link", "add", "ktup" + tag.substr(0, 4), "netns", client.name, "type", "veth", "peer", "name",
                  "ktpeer", "netns", server.name}));
  const std::string up = "ktup" + tag.substr(0, 4);
  ASSERT_TRUE(in_c({"ip", "addr", "add", "192.168.77.1/24", "dev", up}));
  ASSERT_TRUE(in_c({"ip", "link", "set", up, "up"}));
  ASSERT_TRUE(in_c({"ip", "link", "set", "lo", "up"}));
  // What the default route would do in full-TUN mode: the target goes elsewhere.
  ASSERT_TRUE(in_c({"ip", "route", "add", "blackhole", "192.168.77.2/32"}));
  ASSERT_TRUE(in_s({"ip", "addr", "add", "192.168.77.2/24", "dev", "ktpeer"}));
  ASSERT_TRUE(in_s({"ip", "link", "set", "ktpeer", "up"}));

  std::uint16_t port = 0;
  int listener = in_netns(server.name, [&port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0xC0A84D02);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 4);
    return fd;
  });
  ASSERT_GT(port, 0);

  TunNetSnapshot snap(TunDirectNet{up, {}, 0, 0xC0A84D01, std::nullopt}, std::chrono::milliseconds(2000));
  auto bound = in_netns(client.name, [&] { return snap.bound_tcp_connect_blocking(0xC0A84D02, port); });
  EXPECT_TRUE(bound) << bound.error().message;
  // The same connect without the binding follows the routing into the black hole.
  TunNetSnapshot unbound(TunDirectNet{"", {}, 0, 0, std::nullopt}, std::chrono::milliseconds(2000));
  auto plain = in_netns(client.name, [&] { return unbound.bound_tcp_connect_blocking(0xC0A84D02, port); });
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message.starts_with(fmt::format("direct connect to 192.168.77.2:{} failed: ", port)))
      << plain.error().message;
  ::close(listener);
}

}  // namespace
}  // namespace kt

// kt-tun-helper with its real engine, inside two network namespaces the test makes: "client"
// holds the helper, microsocks on 127.0.0.1 (its outgoing connections leave by a source address
// of their own, which a rule keeps off the tunnel, as the application's exit does) and the
// programs whose traffic the tunnel takes; "server" is the rest of the world, 203.0.113.0/24
// behind a veth pair. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/support/run_program.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace {

using namespace std::chrono_literals;
using kt::testing::read_file;
using kt::testing::TempDir;
using kt::testing::TestProcess;
using kt::testing::write_file;

// Held by the server's loopback device and reached through the veth pair. The hosts file given to
// microsocks maps web.kt-tun.test to it.
constexpr const char* kServer = "203.0.113.10";
// Also on the server's loopback device; the over-tcp test puts its DNS server on port 53 here.
constexpr const char* kDnsServer = "203.0.113.53";
// The source address microsocks binds its outgoing connections to. Tests compare it with the peer
// a server saw, to prove that a connection went through the proxy.
constexpr const char* kProxySource = "192.0.2.3";

// Runs the ip tool and returns its stdout. A failure is recorded in the test but does not stop it,
// so the steps that follow still run.
std::string ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kt::testing::run_program(argv, std::string{}, {});
  if (r.exit_code != 0) ADD_FAILURE() << "ip command failed: " << r.err;
  return r.out;
}

// Runs fn on a thread that has entered the namespace: sockets it makes live there.
template <typename F>
auto in_netns(const std::string& ns, F fn) {
  // Filled in by the thread, so the result type of fn must be default-constructible and
  // assignable.
  decltype(fn()) out{};
  // setns moves just the calling thread, so the test's own thread stays where it was. A socket
  // keeps the namespace it was created in, so a descriptor returned by fn can be used from other
  // threads later. The immediate join keeps the captured references valid.
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // Going on after a failure would run fn against the wrong network, so the test binary ends
    // here.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    out = fn();
  }).join();
  return out;
}

sockaddr_in v4(const std::string& addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

// Appends to got until it contains end; bytes that came after the marker stay in got too. False
// means that the peer closed or the read failed first.
bool read_until(int fd, std::string& got, const std::string& end) {
  char buf[4096];
  // The whole text is searched again after a read, so a marker split over two reads is found.
  while (got.find(end) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A TCP server on its own thread inside a namespace; each connection gets its own thread.
class NsServer {
 public:
  NsServer(const std::string& ns, const std::string& addr, std::uint16_t port, std::function<void(int)> serve)
      : serve_(std::move(serve)) {
    // A colon in the address marks IPv6; the choice also decides how the peer's address is printed
    // later.
    const bool six = addr.find(':') != std::string::npos;
    fd_ = in_netns(ns, [&] {
      int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_storage st{};
      socklen_t len = sizeof(sockaddr_in);
      if (six) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&st);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr);
        len = sizeof(sockaddr_in6);
      } else {
        *reinterpret_cast<sockaddr_in*>(&st) = v4(addr, port);
      }
      // The socket listens before the constructor returns, so a test may connect at once without
      // waiting for the accept thread to run.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&st), len) != 0 || ::listen(fd, 64) != 0) std::abort();
      return fd;
    });
    thread_ = std::thread([this, six] {
      for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        // The destructor's shutdown of the listener makes the blocked accept fail, and that ends
        // this thread.
        if (c < 0) return;
        char buf[INET6_ADDRSTRLEN] = {};
        if (six)
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, buf, sizeof buf);
        else
          ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, buf, sizeof buf);
        {
          // The peer is recorded before its serve thread starts, so a client that has received a
          // reply can rely on finding its connection in peers().
          std::lock_guard lk(mu_);
          peers_.push_back(buf);
        }
        std::thread([this, c] {
          serve_(c);
          ::close(c);
        }).detach();
      }
    });
  }
  ~NsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the close, so that the accept thread cannot use a descriptor number that has
    // been reused.
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy made under the lock, because the accept thread may append at the same moment.
  std::vector<std::string> peers() {
    std::lock_guard lk(mu_);
    return peers_;
  }

 private:
  // Runs on several threads at once when connections overlap, so state that it shares must be
  // guarded or atomic.
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  // Source addresses in the order of acceptance, as text; guarded by mu_.
  std::vector<std::string> peers_;
};

void serve_http(int c) {
  std::string req;
  if (!read_until(c, req, "\r\n\r\n")) return;
  const std::string body = "hello through the tunnel\n";
  const std::string resp =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
}

// Byte i of a bulk transfer: a lost, doubled or misplaced segment shows.
char bulk_byte(std::size_t i) { return static_cast<char>((i * 7) ^ (i >> 9)); }

// Sends `bytes` of the bulk pattern, then closes.
std::function<void(int)> serve_bulk(std::size_t bytes) {
  return [bytes](int c) {
    std::vector<char> buf(1 << 16);
    for (std::size_t off = 0; off < bytes;) {
      const std::size_t n = std::min(buf.size(), bytes - off);
      // The pattern follows the offset in the whole transfer, not the place in buf. i * 7 alone
      // repeats after 256 bytes; i >> 9 changes it from one 512-byte block to the next, so byte 0
      // is 0 while byte 512 is 0 ^ 1 = 1.
      for (std::size_t i = 0; i < n; ++i) buf[i] = bulk_byte(off + i);
      const ssize_t sent = ::send(c, buf.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) return;
      // send may take less than it was offered; the next round rebuilds buf from the new offset.
      off += static_cast<std::size_t>(sent);
    }
  };
}

// Reads to the end: how many bytes of the bulk pattern came in order before anything else did.
std::size_t read_bulk(int fd) {
  std::vector<char> buf(1 << 16);
  std::size_t good = 0;
  // Once a byte differs the count stops for good, but reading goes on to the end, so the sender is
  // not left blocked on a full socket.
  bool in_order = true;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
    for (ssize_t i = 0; i < n && in_order; ++i) {
      in_order = buf[static_cast<std::size_t>(i)] == bulk_byte(good);
      good += in_order ? 1 : 0;
    }
  return good;
}

// Holds the connection until the other side closes it.
void serve_hold(int c) {
  char buf[256];
  while (::recv(c, buf, sizeof buf, 0) > 0) {
  }
}

// Builds a query with RD set and one question of class IN. Labels get a length byte, so "a.bc"
// becomes 1 a 2 b c 0. The name must not be empty or end in a dot: either would put an extra zero
// before the final one.
std::vector<std::uint8_t> dns_query(std::uint16_t id, const std::string& name, std::uint16_t qtype) {
  std::vector<std::uint8_t> q = {
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    // The last label runs to the end of the name; start then becomes size + 1, which ends the
    // loop.
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype & 0xff), 0, 1});
  return q;
}

// A DNS server over TCP that answers every A question with 192.0.2.77, TTL 300.
void serve_dns_tcp(int c) {
  // Over TCP a DNS message is preceded by its length in two bytes, high byte first.
  std::uint8_t len[2];
  if (::recv(c, len, 2, MSG_WAITALL) != 2) return;
  std::vector<std::uint8_t> q((len[0] << 8) | len[1]);
  if (::recv(c, q.data(), q.size(), MSG_WAITALL) != static_cast<ssize_t>(q.size())) return;
  // The answer starts as a copy of the query, which carries over the id and the question; the
  // header is then changed in place.
  std::vector<std::uint8_t> a(q);
  // Flags 0x8180: a reply, recursion desired and available, no error.
  a[2] = 0x81;
  a[3] = 0x80;
  a[7] = 1;  // one answer
  // The record in order: a pointer to the name at offset 12, type A, class IN, TTL 0x012c = 300,
  // length 4 and the address.
  a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4, 192, 0, 2, 77});
  std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(a.size() >> 8), static_cast<std::uint8_t>(a.size())};
  framed.insert(framed.end(), a.begin(), a.end());
  ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
}

// Builds two namespaces, the link between them, the routes and the SOCKS proxy for a test, and
// removes them afterwards. Tests start the helper themselves, because its options differ from one
// to the next.
class TunEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for its network namespaces";
    // Namespace names are shared by the whole machine: the pid keeps test processes apart, and the
    // counter keeps the tests of one process apart.
    static std::atomic<int> n{0};
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(n++);
    client_ = "kt-tunc-" + tag;
    server_ = "kt-tuns-" + tag;
    ip({"netns", "add", client_});
    ip({"netns", "add", server_});
    ip({"-n", client_, "link", "set", "lo", "up"});
    ip({"-n", server_, "link", "set", "lo", "up"});
    // Creates both ends in one step, with the peer placed directly in the server namespace.
    ip({"-n", client_, "link", "add", "veth-c", "type", "veth", "peer", "name", "veth-s", "netns", server_});
    ip({"-n", client_, "addr", "add", "192.0.2.1/24", "dev", "veth-c"});
    ip({"-n", client_, "addr", "add", std::string(kProxySource) + "/24", "dev", "veth-c"});
    ip({"-n", client_, "link", "set", "veth-c", "up"});
    ip({"-n", server_, "addr", "add", "192.0.2.2/24", "dev", "veth-s"});
    ip({"-n", server_, "link", "set", "veth-s", "up"});
    // A /32 on lo makes the server's kernel accept packets for an address outside the link's own
    // subnet; the client reaches it by its default route.
    ip({"-n", server_, "addr", "add", std::string(kServer) + "/32", "dev", "lo"});
    ip({"-n", server_, "addr", "add", std::string(kDnsServer) + "/32", "dev", "lo"});
    // Plays the machine's ordinary uplink. The tunnel's /1 routes win over it by being more
    // specific, so it can stay in place.
    ip({"-n", client_, "route", "add", "default", "via", "192.0.2.2"});
    // The proxy's own connections keep the real gateway, as the exit's bypass route does.
    ip({"-n", client_, "rule", "add", "from", kProxySource, "lookup", "100"});
    // The tunnel's routes go into the main table. Packets from the proxy's source look up table
    // 100 first and find this route, so the proxy's own traffic does not loop back into the
    // tunnel.
    ip({"-n", client_, "route", "add", "default", "via", "192.0.2.2", "dev", "veth-c", "table", "100"});
    write_file(dir_ / "hosts", std::string(kServer) + " web.kt-tun.test\n");
    // microsocks resolves names with the hosts file above, in a mount namespace of its own.
    socks_ = TestProcess::start({"/usr/bin/ip", "netns", "exec", client_, "unshare", "-m", "sh", "-c",
                                 "mount --bind \"$0\" /etc/hosts && exec microsocks -i 127.0.0.1 -p 1080 -b \"$1\"",
                                 (dir_ / "hosts").string(), kProxySource},
                                dir_ / "microsocks.log");
    // A started proxy is not yet a listening one, so wait for its port; on failure its log gives
    // the reason. In the command above, $0 is the hosts file and $1 the source address.
    ASSERT_TRUE(wait_connect(client_, "127.0.0.1", 1080)) << read_file(dir_ / "microsocks.log");
  }
  void TearDown() override {
    // The helper goes first, so that it can take down its routes and device while the proxy and
    // the namespace still exist.
    helper_.stop();
    socks_.stop();
    ip({"netns", "del", client_});
    ip({"netns", "del", server_});
  }

  static bool wait_connect(const std::string& ns, const std::string& addr, std::uint16_t port) {
    // Fifty tries 100 ms apart: about five seconds when connections are refused at once.
    for (int i = 0; i < 50; ++i) {
      if (in_netns(ns, [&] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto a = v4(addr, port);
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            return ok;
          }))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Starts the helper in the client namespace and waits for its ready file.
  void start_helper(std::vector<std::string> extra, const std::string& proxy = "socks5://127.0.0.1:1080") {
    // The helper runs for as long as this file exists; tests remove it to ask for an orderly stop.
    write_file(dir_ / "stop", "active");
    std::vector<std::string> argv{"/usr/bin/ip",
                                  "netns",
                                  "exec",
                                  client_,
                                  KT_TUN_HELPER_REAL_BIN,
                                  "--proxy",
                                  proxy,
                                  "--stop-file",
                                  (dir_ / "stop").string(),
                                  "--ready-file",
                                  (dir_ / "ready").string(),
                                  "--log-file",
                                  (dir_ / "helper.log").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    helper_ = TestProcess::start(argv, dir_ / "helper.out");
    // A ready file left by an earlier start would end this wait at once, so a test that starts the
    // helper again must remove it first.
    for (int i = 0; i < 50 && !std::filesystem::exists(dir_ / "ready"); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(std::filesystem::exists(dir_ / "ready")) << log();
  }
  std::string log() { return read_file(dir_ / "helper.log"); }

  kt::testing::ProgramResult curl(const std::vector<std::string>& args) {
    // The time limit turns a hung tunnel into a curl failure that the test can report.
    std::vector<std::string> argv{"ip", "netns", "exec", client_, "curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::testing::run_program(argv, std::string{}, {});
  }

  // One UDP DNS exchange from the client namespace; the reply bytes, empty on time-out.
  std::vector<std::uint8_t> ask_dns(const std::vector<std::uint8_t>& q, const std::string& to = "8.8.8.8") {
    return in_netns(client_, [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // No server in the test holds the default address, so a reply from it must have been made by
      // the engine.
      auto a = v4(to, 53);
      ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLIN, 0};
      std::vector<std::uint8_t> r(1500);
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::poll(&p, 1, 3000) == 1
                      ? ::recvfrom(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen)
                      : -1;
      ::close(fd);
      r.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      // A reply has to come from the address and port that were asked, as a resolver would insist;
      // one from elsewhere is treated like a time-out.
      if (n > 0 && (from.sin_port != htons(53) || from.sin_addr.s_addr != a.sin_addr.s_addr)) r.clear();
      return r;
    });
  }

  // The helper marks its routes with protocol 107, so the fixture's own routes are left out. The
  // IPv4 routes come first, then the IPv6 ones.
  std::string routes() {
    return ip({"-n", client_, "route", "show", "proto", "107"}) +
           ip({"-n", client_, "-6", "route", "show", "proto", "107"});
  }
  // From the client namespace, through the tunnel: `bytes` of the bulk pattern down from `from`,
  // or up to `to`, whose server counts them; the bytes that arrived in order.
  std::size_t download(const sockaddr_storage& from) {
    return in_netns(client_, [&] {
      int fd = ::socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      std::size_t got = 0;
      // Passing the size of the whole sockaddr_storage works for both families, as Linux accepts a
      // length greater than the family needs.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0) got = read_bulk(fd);
      ::close(fd);
      return got;
    });
  }
  void upload(const sockaddr_storage& to, std::size_t bytes) {
    in_netns(client_, [&] {
      int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // serve_bulk returns the sending function, which is called here on the client's socket.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) serve_bulk(bytes)(fd);
      ::shutdown(fd, SHUT_WR);
      char c;
      // The write side is shut to mark the end of the data; reading until the other side closes
      // then gives the data time to arrive before the socket goes.
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      ::close(fd);
      // in_netns stores the result of fn, so the lambda has to return a value.
      return 0;
    });
  }
  // Packets the engine has written to the device.
  std::size_t device_packets() {
    // What the engine writes to the device counts as received by the kernel, hence rx_packets. The
    // command runs through ip netns exec because that mounts a /sys showing the namespace's own
    // devices.
    auto r = kt::testing::run_program(
        {"ip", "netns", "exec", client_, "cat", "/sys/class/net/kttun0/statistics/rx_packets"}, std::string{}, {});
    return std::stoul(r.out);
  }
  // A bulk download and upload through the tunnel: every byte arrives in order, and the download
  // reaches the device in packets of many segments each.
  void bulk_both_ways(const sockaddr_storage& server, std::uint16_t down_port, std::uint16_t up_port) {
    // 8 MiB, or 8,388,608 bytes.
    constexpr std::size_t kBytes = 8 << 20;
    auto with_port = [&](std::uint16_t port) {
      sockaddr_storage a = server;
      if (a.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(port);
      else
        reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(port);
      return a;
    };
    // The wildcard address lets the servers accept connections to the address on the loopback
    // device.
    const std::string any = server.ss_family == AF_INET6 ? "::" : "0.0.0.0";
    NsServer source(server_, any, down_port, serve_bulk(kBytes));
    // Atomic, because the sink's connection thread writes them while the test's thread polls.
    std::atomic<std::size_t> uploaded{0};
    std::atomic<bool> upload_done{false};
    NsServer sink(server_, any, up_port, [&](int c) {
      uploaded = read_bulk(c);
      // Set after the count, so a test that sees it true also sees the final number.
      upload_done = true;
    });
    // The counter runs from the creation of the device, so the download is measured as a
    // difference.
    const std::size_t before = device_packets();
    EXPECT_EQ(download(with_port(down_port)), kBytes) << log();
    // The limit below is 8,388,608 / 11,680 = 718 packets; staying under it means that an average
    // packet carries more than eight full segments.
    const std::size_t packets = device_packets() - before;
    // In segments of at most 1460 bytes that would be over 5,700 packets.
    EXPECT_LT(packets, kBytes / (8 * 1460)) << packets << " packets for " << kBytes << " bytes";
    upload(with_port(up_port), kBytes);
    // The client's connection can end before the sink has counted the last bytes, so allow it up
    // to five seconds.
    for (int i = 0; i < 100 && !upload_done; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(uploaded.load(), kBytes) << log();
  }

  // Searches the full list, because asking ip for a missing device would fail and be recorded as a
  // test failure.
  bool device_exists() { return ip({"-n", client_, "link", "show"}).find("kttun0") != std::string::npos; }

  std::string client_, server_;
  TempDir dir_{"kt-tun-engine"};
  // Declared after dir_ and so destroyed before it: the processes are gone when their logs and the
  // stop file are removed.
  TestProcess socks_, helper_;
};

TEST_F(TunEngine, TcpThroughTheDeviceReachesTheServerThroughTheProxy) {
  NsServer web(server_, "0.0.0.0", 8080, serve_http);
  start_helper({"--mtu", "1400"});
  // The blanks around the number keep a longer one, such as 14000, from matching.
  EXPECT_NE(ip({"-n", client_, "link", "show", "kttun0"}).find(" mtu 1400 "), std::string::npos);
  auto r = curl({"http://203.0.113.10:8080/hello"});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  EXPECT_EQ(r.out, "hello through the tunnel\n");
  // The server saw microsocks' own address: the connection went through the engine and the proxy.
  EXPECT_EQ(web.peers(), std::vector<std::string>{kProxySource});

  // An address nobody serves: the proxy's refusal reaches the program as a reset connection.
  auto refused = curl({"http://203.0.113.10:8081/"});
  // The exit code says just that curl failed; the log lines below show that the cause was a
  // refusal by the proxy and not a time-out.
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(log().find("tcp 10.0.0.1:"), std::string::npos) << log();
  EXPECT_NE(log().find("-> 203.0.113.10:8081: the proxy refused the connection"), std::string::npos) << log();
}

TEST_F(TunEngine, BulkTransfersArriveWholeAndTheDownloadInLargePackets) {
  start_helper({});
  // Holds the address alone; bulk_both_ways sets the port for either direction.
  sockaddr_storage server{};
  *reinterpret_cast<sockaddr_in*>(&server) = v4(kServer, 0);
  bulk_both_ways(server, 9001, 9002);
}

TEST_F(TunEngine, WithIpv6OnV6ConnectionsTakeTheTunnelToo) {
  // nodad skips duplicate address detection, during which a new IPv6 address cannot be used yet.
  ip({"-n", client_, "addr", "add", "2001:db8:1::1/64", "dev", "veth-c", "nodad"});
  ip({"-n", client_, "addr", "add", "2001:db8:1::3/64", "dev", "veth-c", "nodad"});
  ip({"-n", server_, "addr", "add", "2001:db8:1::2/64", "dev", "veth-s", "nodad"});
  ip({"-n", server_, "addr", "add", "2001:db8:2::10/128", "dev", "lo"});
  ip({"-n", client_, "-6", "route", "add", "default", "via", "2001:db8:1::2"});
  // Rules and tables are kept per address family, so the fixture's IPv4 rule and table 100 need
  // these IPv6 counterparts to keep the proxy's traffic off the tunnel.
  ip({"-n", client_, "-6", "rule", "add", "from", "2001:db8:1::3", "lookup", "100"});
  ip({"-n", client_, "-6", "route", "add", "default", "via", "2001:db8:1::2", "dev", "veth-c", "table", "100"});
  // The fixture's proxy is bound to an IPv4 source and cannot open IPv6 connections, so a second
  // one runs with an IPv6 source on another port.
  auto socks6 = TestProcess::start(
      {"/usr/bin/ip", "netns", "exec", client_, "microsocks", "-i", "127.0.0.1", "-p", "1081", "-b", "2001:db8:1::3"},
      dir_ / "microsocks6.log");
  ASSERT_TRUE(wait_connect(client_, "127.0.0.1", 1081));
  NsServer web(server_, "::", 8080, serve_http);
  // The bypass prefix is there for the route list below, where it must point at the real gateway
  // and not at the device.
  start_helper({"--ipv6", "--bypass", "2001:db8:3::/48"}, "socks5://127.0.0.1:1081");
  auto r = curl({"http://[2001:db8:2::10]:8080/hello"});
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  EXPECT_EQ(r.out, "hello through the tunnel\n");
  EXPECT_EQ(web.peers(), std::vector<std::string>{"2001:db8:1::3"}) << "through the engine and the proxy";
  sockaddr_storage server6{};
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&server6);
  a6->sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "2001:db8:2::10", &a6->sin6_addr);
  bulk_both_ways(server6, 9001, 9002);
  // DNS over IPv6 is answered too, from the address asked.
  const auto q = dns_query(0x0606, "six.kt-tun.test", 1);
  auto a = in_netns(client_, [&] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(53);
    ::inet_pton(AF_INET6, "2001:db8:53::1", &to.sin6_addr);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::vector<std::uint8_t> got(512);
    sockaddr_in6 from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::poll(&p, 1, 3000) == 1
                    ? ::recvfrom(fd, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen)
                    : -1;
    ::close(fd);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // Compares the 16 address bytes; a reply from another address is treated as none.
    if (n > 0 && std::memcmp(&from.sin6_addr, &to.sin6_addr, 16) != 0) got.clear();
    return got;
  });
  ASSERT_GE(a.size(), 16u) << log();
  EXPECT_EQ(a[0], 0x06);
  EXPECT_EQ(a[7], 1);
  // The A record ends the reply, so its address is the last four bytes; 198 is the first byte of
  // the fake pool.
  EXPECT_EQ(a[a.size() - 4], 198);
  // The two /1 routes of a family together cover its whole address space and are more specific
  // than a default route. The blank before some newlines is part of what ip prints.
  EXPECT_EQ(routes(),
            "0.0.0.0/1 dev kttun0 scope link \n"
            "128.0.0.0/1 dev kttun0 scope link \n"
            "2001:db8:3::/48 via 2001:db8:1::2 dev veth-c metric 1024 pref medium\n"
            "::/1 dev kttun0 metric 1024 pref medium\n"
            "8000::/1 dev kttun0 metric 1024 pref medium\n");
  // Asks for an orderly end, which must give exit code 0 and leave no route behind.
  std::filesystem::remove(dir_ / "stop");
  EXPECT_EQ(helper_.wait_exit(5s), std::optional<int>(0)) << log();
  EXPECT_EQ(routes(), "");
}

TEST_F(TunEngine, VirtualDnsAnswersFromThePoolAndTheProxyIsAskedForTheName) {
  NsServer web(server_, "0.0.0.0", 8080, serve_http);
  start_helper({"--dns", "virtual"});
  // The mixed case matters: the name is put in lower case before it reaches the pool, so the
  // lower-case question further down must get the same address.
  auto a = ask_dns(dns_query(0x1234, "Web.KT-tun.test", 1));
  ASSERT_GE(a.size(), 16u) << log();
  EXPECT_EQ(a[0], 0x12);
  EXPECT_EQ(a[1], 0x34);
  EXPECT_EQ(a[3] & 0x0f, 0) << "NOERROR";
  EXPECT_EQ(a[7], 1) << "one answer";
  // Nothing follows the single answer, so its address is the last four bytes of the reply.
  const std::vector<std::uint8_t> rdata(a.end() - 4, a.end());
  EXPECT_EQ(rdata[0], 198);
  // A /15 leaves the lowest bit of the second byte free: 18 and 19 both become 18 under the mask.
  EXPECT_EQ(rdata[1] & 0xfe, 18) << "inside 198.18.0.0/15";
  const std::string fake = std::to_string(rdata[0]) + "." + std::to_string(rdata[1]) + "." + std::to_string(rdata[2]) +
                           "." + std::to_string(rdata[3]);
  // The same name, asked again to another server, keeps its address.
  auto again = ask_dns(dns_query(0x0202, "web.kt-tun.test", 1), "198.51.100.53");
  // An assertion that stops the test, because end() - 4 on the next line is not valid for a
  // shorter reply.
  ASSERT_GE(again.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(again.end() - 4, again.end()), rdata);
  // AAAA: no address (IPv4 only), yet an answer at once.
  auto aaaa = ask_dns(dns_query(0x0303, "web.kt-tun.test", 28));
  ASSERT_GE(aaaa.size(), 12u);
  EXPECT_EQ(aaaa[3] & 0x0f, 0);
  // No error and no answer means that the name has no such record, so a program can turn to IPv4
  // without waiting for a time-out.
  EXPECT_EQ(aaaa[7], 0);

  // A connection to the fake address reaches the server by name, resolved at the proxy.
  auto r = curl({"--resolve", "web.kt-tun.test:8080:" + fake, "http://web.kt-tun.test:8080/hello"});
  // curl was given the fake address by --resolve, while microsocks finds the real one in its hosts
  // file. Success therefore needs the engine to turn the address back into the name.
  ASSERT_EQ(r.exit_code, 0) << r.err << log();
  EXPECT_EQ(r.out, "hello through the tunnel\n");
  // An address of the pool that no answer handed out is refused, not sent anywhere.
  auto stale = curl({"--connect-timeout", "3", "http://198.19.200.200:8080/"});
  EXPECT_NE(stale.exit_code, 0);
  EXPECT_NE(log().find("no name behind this virtual DNS address"), std::string::npos) << log();
}

TEST_F(TunEngine, OverTcpDnsRelaysTheQueryThroughTheProxyToTheServerGiven) {
  NsServer dns(server_, kDnsServer, 53, serve_dns_tcp);
  start_helper({"--dns", "over-tcp", "--dns-addr", kDnsServer});
  auto a = ask_dns(dns_query(0x4242, "relay.kt-tun.test", 1), "8.8.8.8");
  ASSERT_GE(a.size(), 16u) << log();
  EXPECT_EQ(a[0], 0x42);
  EXPECT_EQ(a[1], 0x42);
  // The address comes from serve_dns_tcp and lies outside the fake pool, so the answer was relayed
  // and not made by the engine.
  EXPECT_EQ(std::vector<std::uint8_t>(a.end() - 4, a.end()), (std::vector<std::uint8_t>{192, 0, 2, 77}));
  EXPECT_EQ(dns.peers(), std::vector<std::string>{kProxySource}) << "asked over TCP through the proxy";
  // Other UDP is dropped: nothing comes back.
  auto other = in_netns(client_, [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto to = v4(kServer, 443);
    ::sendto(fd, "quic?", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    // A dropped datagram raises no event, so the full 500 ms have to pass; a result of 0 means
    // that nothing arrived.
    const int ready = ::poll(&p, 1, 500);
    ::close(fd);
    return ready;
  });
  EXPECT_EQ(other, 0);
}

TEST_F(TunEngine, SessionsBeyondTheCapAreDroppedUntilOneEnds) {
  // serve_hold keeps its connections open, so both slots stay taken until the test closes one.
  NsServer hold(server_, "0.0.0.0", 9000, serve_hold);
  start_helper({"--max-sessions", "2"});
  // The socket is non-blocking, so connect returns at once while the handshake goes on in the
  // kernel. With wait set, the call gives it up to three seconds; the descriptor is returned
  // either way.
  auto open_socket = [&](bool wait) {
    return in_netns(client_, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      auto a = v4(kServer, 9000);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (wait) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 3000);
      }
      return fd;
    });
  };
  auto connected = [](int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    // POLLOUT is also raised when a connect fails, so SO_ERROR has to tell success from failure.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
  };
  const int first = open_socket(true), second = open_socket(true);
  // The server records its peers on a thread of its own, so poll until both connections are there
  // before trying a third.
  for (int i = 0; i < 30 && hold.peers().size() < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(hold.peers().size(), 2u) << log();
  // Opened without waiting, since its handshake is not expected to finish while both slots are
  // taken; the kernel goes on resending the SYN.
  const int third = open_socket(false);
  EXPECT_FALSE(connected(third, 1500)) << "the third session is held back";
  EXPECT_NE(log().find("WARN  kt_tun_helper::engine] [kt-tun-helper] session cap 2 reached: new sessions are dropped "
                       "until one ends"),
            std::string::npos)
      << log();
  ::close(first);
  // The third socket gets in with a resent SYN, and the pauses between resends grow, hence the ten
  // seconds.
  EXPECT_TRUE(connected(third, 10000)) << "a freed slot lets it in" << log();
  for (int i = 0; i < 30 && hold.peers().size() < 3; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hold.peers().size(), 3u);
  ::close(second);
  ::close(third);
  EXPECT_TRUE(helper_.running()) << "the tunnel stays up at the cap";
}

TEST_F(TunEngine, RoutesAreGoneAfterAStopAndAfterAKill) {
  // The first two ends let the helper clean up and report. After SIGKILL it can do nothing more
  // itself, so the routes must be removed by something that outlives it.
  enum class End { StopFile, Sigterm, Sigkill };
  // The rounds share one fixture, so a later round also shows that the helper starts again after
  // the previous kind of end.
  for (const End end : {End::StopFile, End::Sigterm, End::Sigkill}) {
    SCOPED_TRACE(end == End::StopFile ? "stop file removed" : end == End::Sigterm ? "SIGTERM" : "kill -9");
    // A route that an earlier, killed run left is removed at start.
    ip({"-n", client_, "route", "add", "198.51.100.99/32", "via", "192.0.2.2", "proto", "107"});
    // Left by the previous round, it would make start_helper return too early. In the first round
    // there is nothing to remove, which is not an error.
    std::filesystem::remove(dir_ / "ready");
    start_helper({"--bypass", "198.51.100.7/32", "--bypass", "198.51.100.64/26"});
    EXPECT_EQ(routes(),
              "0.0.0.0/1 dev kttun0 scope link \n"
              "128.0.0.0/1 dev kttun0 scope link \n"
              "198.51.100.7 via 192.0.2.2 dev veth-c \n"
              "198.51.100.64/26 via 192.0.2.2 dev veth-c \n");
    EXPECT_NE(log().find("removed a route left by an earlier run: 198.51.100.99/32 via 192.0.2.2 dev veth-c"),
              std::string::npos)
        << log();
    if (end == End::Sigkill) {
      ::kill(helper_.pid(), SIGKILL);
      // Reaps the killed helper; its status is not checked. The routes may go a moment later, so
      // they are polled for up to three seconds.
      helper_.wait_exit(3s);
      for (int i = 0; i < 30 && !routes().empty(); ++i) std::this_thread::sleep_for(100ms);
    } else {
      if (end == End::StopFile)
        std::filesystem::remove(dir_ / "stop");
      else
        ::kill(helper_.pid(), SIGTERM);
      // Both orderly ends must look the same from outside: exit code 0 and a log that names the
      // removed route.
      EXPECT_EQ(helper_.wait_exit(5s), std::optional<int>(0)) << log();
      EXPECT_NE(log().find("bypass route 198.51.100.7/32 via 192.0.2.2 dev veth-c removed"), std::string::npos);
      EXPECT_NE(log().find("stopped cleanly (sessions:0)"), std::string::npos) << log();
    }
    EXPECT_EQ(routes(), "");
    EXPECT_FALSE(device_exists());
    // The default route the tunnel sat above is untouched.
    EXPECT_NE(ip({"-n", client_, "route", "show"}).find("default via 192.0.2.2 dev veth-c"), std::string::npos);
    // Nothing of the helper is left running in the namespace: the route guard ends too.
    auto helper_left = [&] {
      std::string left;
      // Lists the processes in the client namespace. microsocks is among them, so the command name
      // has to pick out the helper's.
      std::istringstream pids(ip({"netns", "pids", client_}));
      for (std::string pid; pids >> pid;) {
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        // The kernel cuts comm to 15 characters, so a prefix is compared. A process that ended
        // since the listing makes getline fail and is passed over.
        if (std::getline(comm, name) && name.starts_with("kt-tun")) left += name + " ";
      }
      return left;
    };
    // A process of the helper may outlast it briefly; two seconds are allowed.
    for (int i = 0; i < 20 && !helper_left().empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(helper_left(), "");
  }
}

TEST_F(TunEngine, StartFailuresEndTheHelperWithTheReasonInWords) {
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
  };
  // The first case fails on its arguments. The second fails in the kernel, which refuses an MTU of
  // 40 because the least it takes for this device is 68.
  const std::vector<Case> cases = {
      {{"--proxy", "http://127.0.0.1:1080"},
       "fatal: TUN forwarding engine exited during start-up: proxy scheme 'http' is not supported by the TUN engine "
       "(socks5 only)"},
      {{"--proxy", "socks5://127.0.0.1:1080", "--mtu", "40"},
       "fatal: TUN forwarding engine exited during start-up: bringing up kttun0 failed: Invalid argument (os error "
       "22)"},
  };
  for (const auto& c : cases) {
    // Run to completion, not through start_helper, which would wait for a ready file that does not
    // come. No log file is given, so the message is looked for on stderr.
    std::vector<std::string> argv{"ip", "netns", "exec", client_, KT_TUN_HELPER_REAL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = kt::testing::run_program(argv, std::string{}, {});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(" ERROR kt_tun_helper] [kt-tun-helper] " + c.fatal), std::string::npos) << r.err;
    EXPECT_EQ(routes(), "") << "nothing is left behind";
    EXPECT_FALSE(device_exists());
  }
}

TEST_F(TunEngine, ASecondHelperCannotTakeTheDeviceAndLeavesTheFirstOneRoutesAlone) {
  start_helper({"--bypass", "198.51.100.7/32"});
  const std::string before = routes();
  // The bypass differs from the first helper's, so a route left behind by this run would show in
  // the comparison below.
  auto second = kt::testing::run_program({"ip", "netns", "exec", client_, KT_TUN_HELPER_REAL_BIN, "--proxy",
                                          "socks5://127.0.0.1:1080", "--bypass", "198.51.100.8/32"},
                                         std::string{}, {});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find(" ERROR kt_tun_helper] [kt-tun-helper] fatal: TUN forwarding engine exited during "
                            "start-up: creating the TUN device kttun0 failed: Device or resource busy (os error 16)"),
            std::string::npos)
      << second.err;
  // Start-up removes protocol 107 routes left by an earlier run; equality shows that the second
  // helper did not take the live routes of the first for such leftovers.
  EXPECT_EQ(routes(), before);
}

}  // namespace

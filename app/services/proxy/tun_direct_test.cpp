/*
 * Exercises the DNS message codec, the choice of network interface, the shared uplink snapshot and
 * the direct dialer built on it. The codec, classification and snapshot tests work on hand-made
 * values, with replies assembled byte by byte from the query they answer. The two TunDirectDns
 * tests go through real loopback sockets: a DnsStandIn thread plays the name server while
 * run_on_loop drives one dialer coroutine to its end. Those two bind sockets to the device "lo"
 * and are skipped where the process may not do that.
 */
#include "app/services/proxy/tun_direct.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/services/proxy/dns_codec.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7F000001u;

// DNS integers are big-endian on the wire: 0x1234 becomes the bytes 0x12, 0x34. The casts keep the
// low eight bits of each half.
std::string be16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string be32(std::uint32_t v) { return be16(static_cast<int>(v >> 16)) + be16(static_cast<int>(v & 0xffff)); }

// A reply to query q: its header and question, then the given answer records.
std::string reply_to(std::string_view q, int rcode, const std::vector<std::string>& answers) {
  // The copied 12-byte header carries the query's id, so the reply matches the query that asked
  // for it. A query shorter than 12 bytes would not do here.
  std::string r(q.substr(0, 12));
  r[2] = static_cast<char>(0x81);
  // The low four bits of this byte hold the rcode, so rcode 3 gives 0x83.
  r[3] = static_cast<char>(0x80 | rcode);
  // Bytes 6 and 7 are the answer count; it has to agree with the records appended below.
  r.replace(6, 2, be16(static_cast<int>(answers.size())));
  r.append(q.substr(12));
  for (const auto& a : answers) r += a;
  return r;
}
// The name is a compression pointer, 0xC00C, to offset 12, where the question's name starts right
// after the header. Type 1 and class 1 make it an IPv4 address record.
std::string a_record(std::uint32_t addr, std::uint32_t ttl) {
  return std::string("\xc0\x0c", 2) + be16(1) + be16(1) + be32(ttl) + be16(4) + be32(addr);
}
// A type 5 record with a fixed TTL of 60. The target must already be in wire form, as
// length-prefixed labels or a pointer, since it is copied unchanged.
std::string cname_record(std::string_view target_labels) {
  return std::string("\xc0\x0c", 2) + be16(5) + be16(1) + be32(60) + be16(static_cast<int>(target_labels.size())) +
         std::string(target_labels);
}

TEST(DnsCodec, QueryEncoding) {
  auto q = dns::encode_a_query(0x1234, "Mail.Example.com..");
  ASSERT_TRUE(q);
  // The explicit lengths 12 and 22 keep the zero bytes that would otherwise end the literals. The
  // name is split after each \x07 and \x03 because the next letter, E or c, is a hex digit and
  // would be read into the escape. The expected bytes also show that case is kept and both
  // trailing dots are dropped.
  EXPECT_EQ(*q,
            std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + std::string("\x04Mail\x07"
                                                                                              "Example\x03"
                                                                                              "com\x00\x00\x01\x00\x01",
                                                                                              22));
  // Both limits are met exactly: three labels of 63, three dots and a last label of 61 make 253
  // characters. One more character is refused as a name, while a 64-character label is refused as
  // a label.
  std::string label63(63, 'a');
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(dns::encode_a_query(1, name253));
  EXPECT_EQ(dns::encode_a_query(1, name253 + "c").error().message, "invalid DNS name '" + name253 + "c'");
  // Dots alone are stripped down to an empty name, so the message quotes nothing. An empty label
  // inside or in front of a name is a label error instead.
  EXPECT_EQ(dns::encode_a_query(1, "...").error().message, "invalid DNS name ''");
  EXPECT_EQ(dns::encode_a_query(1, label63 + "a.com").error().message, "invalid DNS label in '" + label63 + "a.com'");
  EXPECT_EQ(dns::encode_a_query(1, "a..com").error().message, "invalid DNS label in 'a..com'");
  EXPECT_EQ(dns::encode_a_query(1, ".a.com").error().message, "invalid DNS label in '.a.com'");
}

TEST(DnsCodec, ResponseParsing) {
  std::string q = *dns::encode_a_query(7, "a.example");
  // The answer is a CNAME followed by two addresses: the CNAME adds no address and the others keep
  // their order. The smallest TTL of 60, 300 and 30 is reported, and the question matches despite
  // its case and trailing dot.
  auto parsed = dns::parse_a_response(reply_to(q, 0,
                                               {cname_record(std::string("\x01"
                                                                         "b\xc0\x0c",
                                                                         4)),
                                                a_record(0x01020304, 300), a_record(0x05060708, 30)}),
                                      7, "A.EXAMPLE.");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->addrs, (std::vector<std::uint32_t>{0x01020304, 0x05060708}));
  EXPECT_EQ(parsed->min_ttl, 30u);
  // A reply without answers is no parse error; it yields a minimum TTL of 0.
  EXPECT_EQ(dns::parse_a_response(reply_to(q, 0, {}), 7)->min_ttl, 0u);

  std::string good = reply_to(q, 0, {a_record(1, 1)});
  // Changes one byte of a copy, so each case starts from the same valid message.
  auto with = [&](std::size_t at, char v) {
    std::string m = good;
    m[at] = v;
    return m;
  };
  // The question section is 15 bytes: 11 for the name, then type and class. Cutting at 12 + 5 ends
  // inside the label "example", while 12 + 10 ends just before the name's closing zero byte, which
  // gives a different error. Offset q.size() - 3 is the low byte of the question type, so writing
  // 28 there turns A into AAAA.
  struct Case {
    const char* name;
    std::string msg;
    std::optional<std::string_view> question;
    const char* error;
  } cases[] = {
      {"11 bytes", good.substr(0, 11), std::nullopt, "dns response too short"},
      {"other id", good, std::nullopt, nullptr},
      {"no QR", with(2, 0x01), std::nullopt, "dns response missing QR bit"},
      {"NXDOMAIN", reply_to(q, 3, {}), std::nullopt, "dns rcode 3"},
      {"question cut", good.substr(0, 12 + 5), std::nullopt, "dns response truncated"},
      {"name runs out", good.substr(0, 12 + 10), std::nullopt, "dns name truncated"},
      {"answer cut", good.substr(0, good.size() - 2), std::nullopt, "dns response truncated"},
      {"pointer cut", good.substr(0, q.size() + 1), std::nullopt, "dns response truncated"},
      {"another question", reply_to(*dns::encode_a_query(7, "b.example"), 0, {a_record(1, 1)}), "a.example",
       "dns response question mismatch"},
      {"AAAA question", with(q.size() - 3, 28), "a.example", "dns response question mismatch"},
  };
  for (const auto& c : cases) {
    // A null error marks the id case: the message is valid but carries id 7, and it is parsed as
    // if 8 had been asked.
    if (!c.error) {
      EXPECT_EQ(dns::parse_a_response(c.msg, 8).error().message, "dns response id mismatch");
      continue;
    }
    auto r = dns::parse_a_response(c.msg, 7, c.question);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // Identifiers are drawn at random, not counted up.
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 64; ++i) ids.insert(dns::next_query_id());
  EXPECT_GT(ids.size(), 48u);
}

TEST(TunDirect, ClassificationAndCapture) {
  using C = DefaultIfaceClass;
  EXPECT_EQ(classify_default_iface("kttun0", 0x0A000005), C::OwnTunnel);
  // A home network on 10.0.0.0/24 is not our tunnel.
  EXPECT_EQ(classify_default_iface("eth0", 0x0A000005), C::Physical);
  EXPECT_EQ(classify_default_iface("kttun0", 0x0A000105), C::ForeignTunnel);
  // The upper-case TUN0 and a name with kttun in the middle count as tunnels too, whereas vtun0
  // below stays physical although it contains "tun".
  for (const char* n : {"tun0", "TUN0", "utun3", "wintun", "my-kttun-x"})
    EXPECT_EQ(classify_default_iface(n, 0xC0A80002), C::ForeignTunnel) << n;
  for (const char* n : {"eth0", "wlp2s0", "enp0s31f6", "vtun0"})
    EXPECT_EQ(classify_default_iface(n, 0xC0A80002), C::Physical) << n;
  for (std::uint32_t bad : {0xFFFFFFFFu, 0xE0000001u, 0x7F000001u, 0u, 0xA9FE0A14u}) EXPECT_FALSE(usable_v4(bad));

  auto iface = [](std::string name, std::uint32_t index, std::uint32_t addr, std::optional<std::uint32_t> gw) {
    IfaceCandidate c;
    c.name = std::move(name);
    c.index = index;
    c.up = true;
    c.ipv4 = addr;
    c.gateway = gw;
    return c;
  };
  IfaceEnumeration e;
  // eth0 with index 3 must win over eth1 with index 5, although eth1 is listed first. The entries
  // with lower indexes are unfit: wlan0 has no gateway, tun0 is a tunnel and ll has a link-local
  // address.
  e.interfaces = {iface("eth1", 5, 0xC0A80105, 0xC0A80101), iface("eth0", 3, 0xC0A80205, 0xC0A80201),
                  iface("wlan0", 2, 0xC0A80305, std::nullopt), iface("tun0", 1, 0xC0A80405, 0xC0A80401),
                  iface("ll", 1, 0xA9FE0A14, 0xA9FE0A01)};
  auto phys = capture_physical_net(e);
  ASSERT_TRUE(phys);
  EXPECT_EQ(phys->name, "eth0");
  // Capturing the default interface follows the name given, even to a tunnel that the physical
  // capture passes over.
  e.default_iface = "tun0";
  auto def = capture_default_net(e);
  ASSERT_TRUE(def) << def.error().message;
  EXPECT_EQ(def->name, "tun0");
  e.default_iface = "ll";
  EXPECT_EQ(capture_default_net(e).error().message, "default interface ll has no usable IPv4 address");
  // An interface with a good address but no gateway does not qualify as physical.
  e.interfaces = {iface("eth9", 4, 0xC0A80105, std::nullopt)};
  EXPECT_EQ(capture_physical_net(e).error().message,
            "no physical network interface with an IPv4 address and gateway is up");
  EXPECT_EQ(capture_physical_net(IfaceEnumeration{}).error().message, "adapter enumeration returned no interfaces");
}

TEST(TunDirect, RefreshKeepsTheNewestCapture) {
  TunNetSnapshot snap(TunDirectNet{"eth0", {}, 2, 0xC0A80002, std::nullopt});
  std::mutex mu;
  std::condition_variable cv;
  bool release_slow = false;
  TunDirectNet slow_net{"slow0", {}, 3, 0xC0A80003, std::nullopt};
  TunDirectNet fast_net{"fast0", {}, 4, 0xC0A80004, std::nullopt};
  Result<TunDirectNet> slow_result;
  // Set from inside the slow capture, so the main thread goes on only once that refresh is under
  // way.
  std::atomic<bool> slow_inside{false};
  std::thread slow([&] {
    slow_result = snap.refresh_with([&]() -> Result<TunDirectNet> {
      slow_inside = true;
      std::unique_lock lk(mu);
      // The predicate covers a release that comes before the wait starts; a bare wait would miss
      // that notification and hang.
      cv.wait(lk, [&] { return release_slow; });
      return slow_net;
    });
  });
  // The slow refresh has taken its number; a later one finishes first.
  while (!slow_inside) std::this_thread::sleep_for(1ms);
  // This call has to finish while the slow capture is still blocked, so refresh_with must not hold
  // a lock while a capture runs.
  ASSERT_TRUE(snap.refresh_with([&]() -> Result<TunDirectNet> { return fast_net; }));
  EXPECT_EQ(snap.current().name, "fast0");
  {
    std::lock_guard lk(mu);
    release_slow = true;
  }
  cv.notify_all();
  // The join has to come before slow_result is read, because the other thread writes it without a
  // lock.
  slow.join();
  ASSERT_TRUE(slow_result);
  EXPECT_EQ(snap.current().name, "fast0");
  // The overtaken caller receives the newer net, not the slow0 it captured itself.
  EXPECT_EQ(slow_result->name, "fast0");
  // A failed capture hands its error to the caller and leaves the current net in place.
  EXPECT_EQ(snap.refresh_with([]() -> Result<TunDirectNet> { return fail("enumeration down"); }).error().message,
            "enumeration down");
  EXPECT_EQ(snap.current().name, "fast0");
  // A pin is taken as written: the leading blank is neither trimmed nor dropped from the message,
  // and a host name is refused even though the capture would succeed.
  EXPECT_EQ(
      snap.dial_egress_with(" example.com", 22, [&]() -> Result<TunDirectNet> { return fast_net; }).error().message,
      "TUN egress pin ' example.com' is not an IPv4 literal (the bound dial is IPv4-only)");
  // With a valid pin the dial still depends on a fresh capture; there is no falling back to the
  // net held in the snapshot.
  EXPECT_EQ(snap.dial_egress_with("1.2.3.4", 22, []() -> Result<TunDirectNet> { return fail("gone"); }).error().message,
            "physical interface unavailable, not dialing: gone");
}

TEST(TunDirect, NameServerList) {
  auto snap = std::make_shared<TunNetSnapshot>(TunDirectNet{"lo", {}, 1, kLoopback, std::nullopt});
  TunDirectDialer d(snap);
  auto texts = [&](const TunDirectNet& n) {
    std::vector<std::string> out;
    for (const auto& e : d.dns_endpoints(n)) out.push_back(e.text());
    return out;
  };
  // A net without servers of its own leaves just the default fallback servers, on port 53.
  EXPECT_EQ(texts(TunDirectNet{}), (std::vector<std::string>{"223.5.5.5:53", "8.8.8.8:53"}));
  TunDirectNet with;
  with.dns_servers = {0x08080808, 0x01010101};
  EXPECT_EQ(texts(with), (std::vector<std::string>{"8.8.8.8:53", "1.1.1.1:53", "223.5.5.5:53"}));
}

// A UDP name server on 127.0.0.1 that answers from a script and can send a forged datagram
// from another port first.
class DnsStandIn {
 public:
  using Script = std::function<std::string(const std::string& query, const std::string& name)>;
  // Both sockets are bound before the thread starts, so port() is valid as soon as the constructor
  // returns, and a query sent before the first receive waits in the socket buffer.
  explicit DnsStandIn(Script script, bool forge_first = false) : script_(std::move(script)), forge_(forge_first) {
    fd_ = open_udp(port_);
    forger_ = open_udp(forger_port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the descriptors are closed, so serve() cannot touch a closed or
  // reused one. The receive timeout bounds how long a blocked thread needs to notice the stop
  // flag.
  ~DnsStandIn() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::close(forger_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, since serve() may be appending at the same time.
  std::vector<std::string> names() {
    std::lock_guard lk(mu_);
    return names_;
  }

 private:
  // Binding with port 0 lets the system pick a free port, which getsockname then reads back into
  // the reference argument.
  static int open_udp(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // 100000 microseconds, so recvfrom gives up after 100 ms and the serve loop can look at its
    // stop flag.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  void serve() {
    char buf[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Covers timeouts and errors, where n is -1, as well as datagrams with nothing after the
      // 12-byte header.
      if (n <= 12) continue;
      std::string q(buf, static_cast<std::size_t>(n));
      std::string name;
      // Each step skips a length byte and its label: for quiet.test, i goes from 12 to 18 to 23,
      // where the zero byte ends the name. The cast keeps a length byte above 127 from turning
      // negative.
      for (std::size_t i = 12; i < q.size() && q[i] != 0; i += static_cast<unsigned char>(q[i]) + 1) {
        if (!name.empty()) name += '.';
        name += q.substr(i + 1, static_cast<unsigned char>(q[i]));
      }
      {
        // The name is recorded before the reply goes out, so a test that has its answer also finds
        // the name in names(). The lock is released before the script runs.
        std::lock_guard lk(mu_);
        names_.push_back(name);
      }
      std::string r = script_(q, name);
      // The forged reply has the right id and question and is sent first; only its source port
      // gives it away. If it were accepted, the result would be 6.6.6.6.
      if (forge_) {
        std::string forged = reply_to(q, 0, {a_record(0x06060606, 60)});
        ::sendto(forger_, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      // An empty string from the script means silence, which is how a timeout is provoked.
      if (!r.empty()) ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Script script_;
  bool forge_;
  int fd_ = -1, forger_ = -1;
  std::uint16_t port_ = 0, forger_port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> names_;
  std::thread thread_;
};

// Carries a coroutine's result out to a plain variable, which must outlive the coroutine. The
// optional spares T a default constructor.
template <typename T>
asio::awaitable<void> store_in(asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

// Each call has an io_context of its own. run() returns when no work is left, so the coroutine has
// finished and filled the optional before it is read.
template <typename T>
T run_on_loop(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_in(std::move(a), &out), asio::detached);
  io.run();
  return std::move(*out);
}

// Tries the option on a throwaway socket instead of examining privileges; a failed socket() also
// ends as false, since setsockopt then fails on -1.
bool can_bind_device() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) == 0;
  ::close(fd);
  return ok;
}

TEST(TunDirectDns, ResolvesThroughTheUplinkServersWithCache) {
  if (!can_bind_device()) GTEST_SKIP() << "SO_BINDTODEVICE needs CAP_NET_RAW";
  std::atomic<int> asked{0};
  DnsStandIn empty([](const std::string& q, const std::string&) { return reply_to(q, 0, {}); });
  DnsStandIn good(
      [&](const std::string& q, const std::string&) {
        ++asked;
        // The TTL is 0, yet the second lookup below must still come from the cache, so an answer
        // is kept for a while whatever its TTL.
        return reply_to(q, 0, {a_record(0x7F000001, 0)});
      },
      /*forge_first=*/true);
  ASSERT_EQ(empty.port() == good.port(), false);
  // Both stand-ins listen on 127.0.0.1 but on different ports; the port is the servers' own.
  auto snap = std::make_shared<TunNetSnapshot>(TunDirectNet{"lo", {kLoopback}, 1, kLoopback, std::nullopt});
  TunDirectDialer via_empty(snap, DnsOptions{.fallback_servers = {}, .port = empty.port(), .query_limit = 500ms});
  auto none = run_on_loop(via_empty.resolve("Host.Test"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, fmt::format("direct DNS resolution of Host.Test failed: 127.0.0.1:{} returned no A "
                                              "records for Host.Test",
                                              empty.port()));
  // The query keeps the caller's spelling; lower-casing concerns the cache key. An answer without
  // addresses leaves no cache entry.
  EXPECT_EQ(empty.names(), (std::vector<std::string>{"Host.Test"}));
  EXPECT_EQ(via_empty.cache_size(), 0u);

  TunDirectDialer d(snap, DnsOptions{.fallback_servers = {}, .port = good.port(), .query_limit = 500ms});
  // The forged datagram from another port is ignored; the server's own answer is taken.
  auto first = run_on_loop(d.resolve("Host.Test"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (std::vector<std::uint32_t>{0x7F000001}));
  auto again = run_on_loop(d.resolve("host.test"));
  ASSERT_TRUE(again);
  EXPECT_EQ(asked.load(), 1) << "the lower-case name hits the same cache entry";
  // A changed uplink empties the cache.
  (void)snap->refresh_with([]() -> Result<TunDirectNet> {
    return TunDirectNet{"lo", {kLoopback, kLoopback}, 1, kLoopback, std::nullopt};
  });
  ASSERT_TRUE(run_on_loop(d.resolve("host.test")));
  EXPECT_EQ(asked.load(), 2);
}

TEST(TunDirectDns, SilentServerTimesOutAndDialRules) {
  if (!can_bind_device()) GTEST_SKIP() << "SO_BINDTODEVICE needs CAP_NET_RAW";
  DnsStandIn silent([](const std::string&, const std::string&) { return std::string(); });
  auto snap = std::make_shared<TunNetSnapshot>(TunDirectNet{"lo", {kLoopback}, 1, kLoopback, std::nullopt});
  TunDirectDialer d(snap, DnsOptions{.fallback_servers = {}, .port = silent.port(), .query_limit = 300ms});
  auto r = run_on_loop(d.resolve("quiet.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message,
      fmt::format("direct DNS resolution of quiet.test failed: dns query to 127.0.0.1:{} timed out", silent.port()));
  // The blanks around ::1 are trimmed before the literal is recognised.
  auto v6 = run_on_loop(d.dial(" ::1 ", 80));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message, "direct rule matched an IPv6 literal, which TUN mode does not route");
  // An IPv4 literal (blanks trimmed) is dialled at once, without a query.
  std::uint16_t port = 0;
  // Binding to port 0 and closing again yields a port on which nothing listens, so the connect
  // below is refused.
  int closed_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(closed_fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  ::close(closed_fd);
  auto refused = run_on_loop(d.dial(" 127.0.0.1 ", port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            fmt::format("direct connect to 127.0.0.1:{} failed: Connection refused (os error 111)", port));
  // The single query is the one for quiet.test; neither literal dial asked the server.
  EXPECT_EQ(silent.names().size(), 1u);
}

}  // namespace
}  // namespace kt

/*
 * Finds the machine's physical IPv4 uplink and opens TCP and UDP sockets tied to that device, so
 * that their traffic stays off the tunnel's routes. Data flows from the interface and route
 * listing through a capture into the snapshot, whose device name is then used to bind each socket
 * before it connects or sends. The exit's dial refreshes the snapshot first, while the dialer
 * works with whatever record is current and drops its DNS cache when that record changes.
 * Addresses are held as host-order numbers and turned to network order at the socket calls.
 */
#include "app/services/proxy/tun_direct.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// GCC 12 misreads the frame allocator of Asio coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <map>
#include <sstream>

#include "app/services/proxy/vpn_rules.hpp"
#include "app/services/ssh/ssh_service_dial.hpp"
#include "kt/os_error.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

// Folds ASCII letters only, independent of the locale, which is enough for device names and for
// the DNS cache key.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The view may lack a terminator, which inet_pton needs, hence the copy. An IPv6 name server from
// resolv.conf yields nullopt here and is skipped by the caller.
std::optional<std::uint32_t> parse_v4(std::string_view text) {
  in_addr a{};
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string gateway_text(const std::optional<std::uint32_t>& g) { return g ? ipv4_text(*g) : std::string("none"); }

sockaddr_in v4_sockaddr(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

// The binding limits route lookup to this device, so the tunnel's default route does not apply. It
// must come before connect or the first send, when the route is chosen. The name must not be
// empty, since Linux takes an empty name as a request to remove the binding.
Status bind_to_device(int fd, const std::string& name) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())) != 0)
    return fail(os_error(errno));
  return ok();
}

}  // namespace

// Takes host order: 0xC0A80105 splits into 192, 168, 1 and 5 and gives 192.168.1.5.
std::string ipv4_text(std::uint32_t addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
}

bool usable_v4(std::uint32_t a) {
  if (a == 0xFFFFFFFFu || a == 0) return false;
  if ((a >> 28) == 0xE) return false;     // 224.0.0.0/4
  if ((a >> 24) == 127) return false;     // 127.0.0.0/8
  if ((a >> 16) == 0xA9FE) return false;  // 169.254.0.0/16
  return true;
}

DefaultIfaceClass classify_default_iface(std::string_view name, std::uint32_t addr) {
  std::string n = lower(name);
  if ((addr >> 8) == 0x0A0000u && n == kOwnTunDevice) return DefaultIfaceClass::OwnTunnel;
  if (n.starts_with("utun") || n.starts_with("tun") || n.find("wintun") != std::string::npos ||
      n.find(kTunEngineName) != std::string::npos)
    return DefaultIfaceClass::ForeignTunnel;
  return DefaultIfaceClass::Physical;
}

bool IfaceCandidate::is_physical() const {
  // Index 0 means that the name lookup found no interface. The address check here also makes the
  // dereferences below valid.
  if (!ipv4 || !up || index == 0 || loopback || virtual_link) return false;
  if (!usable_v4(*ipv4)) return false;
  if (classify_default_iface(name, *ipv4) != DefaultIfaceClass::Physical) return false;
  // One tunnel-like alias is enough to rule the interface out, even if its main name looks
  // physical.
  for (const auto& a : aliases)
    if (classify_default_iface(a, *ipv4) != DefaultIfaceClass::Physical) return false;
  return true;
}

Result<IfaceEnumeration> enumerate_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(os_error(errno));
  std::map<std::string, IfaceCandidate> by_name;
  std::vector<std::string> order;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    // getifaddrs lists an interface once per address, so entries are merged by name, and the
    // flags, index and type are read on the first one alone.
    auto [it, fresh] = by_name.try_emplace(i->ifa_name);
    IfaceCandidate& c = it->second;
    if (fresh) {
      order.push_back(i->ifa_name);
      c.name = i->ifa_name;
      c.index = ::if_nametoindex(i->ifa_name);
      c.up = (i->ifa_flags & IFF_UP) != 0;
      c.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
      // If the type file cannot be read, virtual_link stays false. A tun device reports a type
      // outside this list and is recognised by its name in classify_default_iface instead.
      std::ifstream type_file("/sys/class/net/" + c.name + "/type");
      int type = 0;
      if (type_file >> type) c.virtual_link = type == ARPHRD_PPP || type == ARPHRD_LOOPBACK || type == ARPHRD_TUNNEL;
    }
    // The first IPv4 address wins and later ones are ignored. ifa_addr may be null for an
    // interface without an address.
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !c.ipv4) {
      c.ipv4 = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    }
  }
  ::freeifaddrs(list);
  IfaceEnumeration out;
  // Default gateways from the kernel routing table: Iface Destination Gateway Flags ... Metric.
  std::ifstream routes("/proc/net/route");
  std::string line;
  // Drops the column headings.
  std::getline(routes, line);
  std::optional<std::pair<unsigned long, std::string>> best_default;
  while (std::getline(routes, line)) {
    std::istringstream ss(line);
    std::string iface, dest_hex, gw_hex, flags_hex, refcnt, use, metric_s;
    if (!(ss >> iface >> dest_hex >> gw_hex >> flags_hex >> refcnt >> use >> metric_s)) continue;
    unsigned long dest = std::stoul(dest_hex, nullptr, 16), gw = std::stoul(gw_hex, nullptr, 16);
    unsigned long metric = std::stoul(metric_s);
    if (dest != 0) continue;
    auto it = by_name.find(iface);
    if (it == by_name.end()) continue;
    // The file holds addresses in network order, printed as a host-order number.
    if (gw != 0 && !it->second.gateway) it->second.gateway = ntohl(static_cast<std::uint32_t>(gw));
    // The lowest metric decides, and on a tie the earlier row stays. With metrics 100 for eth0 and
    // 600 for wlan0, eth0 is the default interface.
    if (!best_default || metric < best_default->first) best_default = std::pair{metric, iface};
  }
  if (best_default) {
    out.default_iface = best_default->second;
    std::ifstream resolv("/etc/resolv.conf");
    // Name servers are credited to the default-route interface alone. A capture that picks another
    // interface therefore has an empty list, and the dialer then relies on its fallback servers.
    auto& c = by_name[best_default->second];
    while (std::getline(resolv, line)) {
      std::istringstream ss(line);
      std::string key, value;
      if (ss >> key >> value && key == "nameserver")
        if (auto a = parse_v4(value)) c.dns_servers.push_back(*a);
    }
  }
  // Keeps the system's listing order, which the map sorted by name would lose.
  for (const auto& n : order) out.interfaces.push_back(std::move(by_name[n]));
  return out;
}

Result<TunDirectNet> capture_default_net(const IfaceEnumeration& e) {
  if (!e.default_iface) return fail("could not determine the default network interface: no default route");
  const IfaceCandidate* c = nullptr;
  for (const auto& i : e.interfaces)
    if (i.name == *e.default_iface) c = &i;
  if (!c) return failf("could not determine the default network interface: {} is not listed", *e.default_iface);
  if (!c->ipv4 || !usable_v4(*c->ipv4)) return failf("default interface {} has no usable IPv4 address", c->name);
  // Refuses an interface with an ordinary name that fails the physical test, such as ppp0 with its
  // virtual link type. A default interface classed as a tunnel by its name passes here, so callers
  // may get a tunnel's record.
  if (classify_default_iface(c->name, *c->ipv4) == DefaultIfaceClass::Physical && !c->is_physical())
    return failf("default interface {} is not a physical uplink", c->name);
  LOG_INFO("{} tun-direct captured if:{} index:{} local:{} dns_count:{}", "[VPN]", c->name, c->index,
           ipv4_text(*c->ipv4), c->dns_servers.size());
  // A missing or unusable gateway does not fail this capture, unlike capture_physical_net, which
  // requires one.
  std::optional<std::uint32_t> gw = c->gateway && usable_v4(*c->gateway) ? c->gateway : std::nullopt;
  return TunDirectNet{c->name, c->dns_servers, c->index, *c->ipv4, gw};
}

// Ignores which interface holds the default route, since the tunnel may hold it while it runs.
Result<TunDirectNet> capture_physical_net(const IfaceEnumeration& e) {
  if (e.interfaces.empty()) return fail("adapter enumeration returned no interfaces");
  const IfaceCandidate* best = nullptr;
  for (const auto& c : e.interfaces) {
    if (!c.is_physical() || !c.gateway || !usable_v4(*c.gateway)) continue;
    // The lowest index wins, then the lower address, then the lower gateway. This fixed order
    // makes repeated captures agree while nothing changes: with eth0 at index 2 and wlan0 at index
    // 3, both usable, eth0 is chosen every time.
    if (!best || c.index < best->index || (c.index == best->index && *c.ipv4 < *best->ipv4) ||
        (c.index == best->index && *c.ipv4 == *best->ipv4 && *c.gateway < *best->gateway))
      best = &c;
  }
  if (!best) return fail("no physical network interface with an IPv4 address and gateway is up");
  return TunDirectNet{best->name, best->dns_servers, best->index, *best->ipv4, best->gateway};
}

Result<TunDirectNet> capture_default_net() { return capture_default_net(TRY(enumerate_interfaces())); }
Result<TunDirectNet> capture_physical_net() { return capture_physical_net(TRY(enumerate_interfaces())); }

// ---- snapshot -------------------------------------------------------------------------------------

TunDirectNet TunNetSnapshot::current() const {
  std::shared_lock lk(mu_);
  return net_;
}

Result<TunDirectNet> TunNetSnapshot::refresh() {
  return refresh_with([] { return capture_physical_net(); });
}

Result<TunDirectNet> TunNetSnapshot::refresh_with(const Capture& capture) {
  // The number is drawn before the slow capture, so refreshes rank by when they started. If
  // refresh 2 stores its result while refresh 1 is still capturing, refresh 1 later sees
  // generation 2 > 1 and returns the stored record instead of overwriting it.
  std::uint64_t seq = refresh_seq_.fetch_add(1) + 1;
  // Runs without the lock, so readers are not held up by a slow capture. On failure the old record
  // stays in place.
  TunDirectNet fresh = TRY(capture());
  std::unique_lock lk(mu_);
  if (generation_ > seq) return net_;
  TunDirectNet old = std::exchange(net_, fresh);
  generation_ = seq;
  lk.unlock();
  if (old != fresh) {
    LOG_INFO("{} physical net changed if:{}->{} if_index:{}->{} local:{}->{} gateway:{}->{} dns_count:{}->{}", "[VPN]",
             old.name, fresh.name, old.if_index, fresh.if_index, ipv4_text(old.local), ipv4_text(fresh.local),
             gateway_text(old.gateway), gateway_text(fresh.gateway), old.dns_servers.size(), fresh.dns_servers.size());
  }
  return fresh;
}

// Reads the device name at the time of the call; a socket bound earlier stays on its old device
// after a refresh.
Status TunNetSnapshot::bind_socket(int fd) const { return bind_to_device(fd, current().name); }

Result<UniqueFd> TunNetSnapshot::bound_tcp_connect_blocking(std::uint32_t addr, std::uint16_t port) const {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failf("tcp socket: {}", os_error(errno));
  if (auto b = bind_socket(fd.get()); !b) return failf("tcp bind: {}", b.error().message);
  // Non-blocking mode lets poll enforce the connect limit. The returned descriptor stays
  // non-blocking, which its user has to expect.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return failf("tcp nonblocking: {}", os_error(errno));
  auto sa = v4_sockaddr(addr, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS)
      return failf("direct connect to {}:{} failed: {}", ipv4_text(addr), port, os_error(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(connect_limit_.count()));
    if (n == 0) return failf("direct connect to {}:{} timed out", ipv4_text(addr), port);
    // A socket turns writable when the connect fails as well as when it succeeds, so the outcome
    // has to be read from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0) err = errno;
    if (err != 0) return failf("direct connect to {}:{} failed: {}", ipv4_text(addr), port, os_error(err));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Result<UniqueFd> TunNetSnapshot::dial_egress(std::string_view pin, std::uint16_t port) {
  return dial_egress_with(pin, port, [] { return capture_physical_net(); });
}

Result<UniqueFd> TunNetSnapshot::dial_egress_with(std::string_view pin, std::uint16_t port, const Capture& capture) {
  auto net = refresh_with(capture);
  // A failed capture ends the dial even though an older record exists, because that uplink may be
  // gone.
  if (!net) return failf("physical interface unavailable, not dialing: {}", net.error().message);
  // The pin must already be an address. No name is looked up here, so the exit's dial does not
  // depend on DNS.
  auto addr = parse_ipv4(trim(pin));
  if (!addr) return failf("TUN egress pin '{}' is not an IPv4 literal (the bound dial is IPv4-only)", pin);
  LOG_INFO("{} egress bound dial if:{} local:{} target:{}:{}", "[VPN]", net->name, ipv4_text(net->local),
           ipv4_text(*addr), port);
  return bound_tcp_connect_blocking(*addr, port);
}

asio::awaitable<Result<tcp::socket>> TunNetSnapshot::bound_tcp_connect(std::uint32_t addr, std::uint16_t port) const {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  std::error_code ec;
  sock.open(tcp::v4(), ec);
  if (ec) co_return failf("tcp socket: {}", os_error(ec.value()));
  if (auto b = bind_socket(sock.native_handle()); !b) co_return failf("tcp bind: {}", b.error().message);
  sock.non_blocking(true, ec);
  if (ec) co_return failf("tcp nonblocking: {}", os_error(ec.value()));
  asio::steady_timer timer(ex, connect_limit_);
  tcp::endpoint target(asio::ip::address_v4(addr), port);
  // redirect_error turns a failed connect into a normal completion. If it threw instead, the
  // operator would go on waiting for the timer, and a refused connection would be reported only as
  // a timeout.
  auto outcome = co_await (sock.async_connect(target, asio::redirect_error(asio::use_awaitable, ec)) ||
                           timer.async_wait(asio::use_awaitable));
  // Tested before ec, because a timeout cancels the connect and leaves its abort error there.
  if (outcome.index() == 1) co_return failf("direct connect to {}:{} timed out", ipv4_text(addr), port);
  if (ec) co_return failf("direct connect to {}:{} failed: {}", ipv4_text(addr), port, os_error(ec.value()));
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::move(sock);
}

// ---- dialer ---------------------------------------------------------------------------------------

std::string TunDirectDialer::Endpoint::text() const { return fmt::format("{}:{}", ipv4_text(addr), port); }

TunDirectDialer::TunDirectDialer(std::shared_ptr<TunNetSnapshot> snapshot, DnsOptions dns)
    : snapshot_(std::move(snapshot)), dns_(std::move(dns)), cache_net_(snapshot_->current()) {}

std::vector<TunDirectDialer::Endpoint> TunDirectDialer::dns_endpoints(const TunDirectNet& net) const {
  std::vector<Endpoint> out;
  for (auto a : net.dns_servers) out.push_back({a, dns_.port});
  for (auto a : dns_.fallback_servers) {
    Endpoint e{a, dns_.port};
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

asio::awaitable<Result<dns::AAnswer>> TunDirectDialer::query_a(Endpoint server, std::string host) const {
  std::uint16_t id = dns::next_query_id();
  auto query = dns::encode_a_query(id, host);
  if (!query) co_return std::unexpected(query.error());
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  std::error_code ec;
  sock.open(udp::v4(), ec);
  if (ec) co_return failf("udp socket: {}", os_error(ec.value()));
  if (auto b = snapshot_->bind_socket(sock.native_handle()); !b) co_return failf("udp bind: {}", b.error().message);
  sock.non_blocking(true, ec);
  if (ec) co_return failf("udp nonblocking: {}", os_error(ec.value()));
  udp::endpoint to(asio::ip::address_v4(server.addr), server.port);
  co_await sock.async_send_to(asio::buffer(*query), to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failf("dns send to {}: {}", server.text(), os_error(ec.value()));
  // Set once outside the loop, so the limit covers the whole wait. Cancelling a wait leaves the
  // expiry as it was, and stray datagrams cannot extend it.
  asio::steady_timer timer(ex, dns_.query_limit);
  std::array<char, 1500> buf{};
  for (;;) {
    udp::endpoint from;
    auto outcome =
        co_await (sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec)) ||
                  timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return failf("dns query to {} timed out", server.text());
    if (ec == asio::error::message_size) ec.clear();
    if (ec) co_return failf("dns recv from {}: {}", server.text(), os_error(ec.value()));
    // A datagram from another address or port is dropped and the wait goes on.
    if (from != to) continue;
    std::size_t n = std::get<0>(outcome);
    co_return dns::parse_a_response(std::string_view(buf.data(), n), id, host);
  }
}

asio::awaitable<Result<std::vector<std::uint32_t>>> TunDirectDialer::resolve(std::string host) {
  std::string key = lower(host);
  // This copy names the uplink the lookup began on; it is compared again before the answer is
  // cached.
  TunDirectNet net = snapshot_->current();
  {
    std::lock_guard lk(cache_mu_);
    // Answers can differ between networks, so a changed uplink empties the cache before the
    // lookup.
    if (cache_net_ != net) {
      entries_.clear();
      cache_net_ = net;
    }
    if (auto it = entries_.find(key); it != entries_.end() && std::chrono::steady_clock::now() < it->second.expiry)
      co_return it->second.addrs;
  }
  std::string last_error;
  for (const auto& server : dns_endpoints(net)) {
    auto answer = co_await query_a(server, host);
    if (!answer) {
      last_error = answer.error().message;
      continue;
    }
    // An empty answer counts as a failure: the next server is asked and nothing is cached.
    if (answer->addrs.empty()) {
      last_error = fmt::format("{} returned no A records for {}", server.text(), host);
      continue;
    }
    // Bounds the cache time in seconds: a TTL of 0 is kept for 10 and one of 3600 for 600.
    auto ttl = std::chrono::seconds(std::clamp<std::uint32_t>(answer->min_ttl, 10, 600));
    {
      std::lock_guard lk(cache_mu_);
      // The uplink may have changed while the query was suspended. The answer is then still
      // returned to this caller but not stored. The snapshot's lock is taken inside the cache
      // lock, so snapshot code must not call back into the cache.
      if (cache_net_ == net && snapshot_->current() == net) {
        // A full cache is flushed whole instead of evicting single entries, which keeps it at 4096
        // entries or fewer.
        if (entries_.size() > kCacheCap - 1) entries_.clear();
        entries_[key] = Entry{answer->addrs, std::chrono::steady_clock::now() + ttl};
      }
    }
    co_return std::move(answer->addrs);
  }
  co_return failf("direct DNS resolution of {} failed: {}", host, last_error);
}

// Counts expired entries too, as they stay until overwritten or flushed.
std::size_t TunDirectDialer::cache_size() const {
  std::lock_guard lk(cache_mu_);
  return entries_.size();
}

asio::awaitable<Result<tcp::socket>> TunDirectDialer::dial(std::string raw_host, std::uint16_t port,
                                                           bool this_machine) {
  std::string host(trim(raw_host));
  const auto local = [&](std::uint32_t addr) { return !this_machine && (addr >> 24 == 127 || addr >> 24 == 0); };
  if (auto addr = parse_ipv4(host)) {
    if (local(*addr)) co_return failf("direct dial of {}:{} refused: {}", host, port, kThisMachineRefused);
    co_return co_await bound_tcp_connect(*addr, port);
  }
  // Caught before resolve, which would otherwise send the literal out as a DNS name.
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    co_return fail("direct rule matched an IPv6 literal, which TUN mode does not route");
  auto addrs = co_await resolve(host);
  if (!addrs) co_return std::unexpected(addrs.error());
  std::string last_error;
  // Tries at most three addresses in turn, and a refused one uses up a try. With the default limit
  // of 10 s per connect, this loop can take about 30 s.
  for (std::size_t i = 0; i < addrs->size() && i < 3; ++i) {
    // Repeated on the resolved addresses because an ordinary name can point to 127.0.0.1. Other
    // addresses in the same answer are still tried.
    if (local((*addrs)[i])) {
      last_error = std::string(kThisMachineRefused);
      continue;
    }
    auto sock = co_await bound_tcp_connect((*addrs)[i], port);
    if (sock) co_return std::move(*sock);
    last_error = sock.error().message;
  }
  co_return failf("direct dial of {}:{} failed: {}", host, port, last_error);
}

}  // namespace kt

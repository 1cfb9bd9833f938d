/*
 * Sets up and undoes the routing around the TUN device. bring_up creates the device, clears
 * leftovers, adds the bypass routes, forks the route guard and only then turns traffic into the
 * tunnel. The guard waits on a pipe whose write end the helper holds: a byte means an orderly end,
 * a closed pipe means that the guard has to delete the bypass routes. tear_down and
 * emergency_cleanup share the list of added routes and the routes_removed_ flag under mu_, so only
 * one of them works the list off.
 */
#include "engine/network.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kt::tun_helper::net {

namespace {

void net_log(Level l, const std::string& m) { log(l, kNetTarget, "[kt-tun-helper] " + m); }

// The gateway stays empty, so route_msg gives the route link scope.
Route make_route(bool v6, const std::uint8_t* dst, unsigned prefix, int oif) {
  Route r;
  r.v6 = v6;
  std::memcpy(r.dst.data(), dst, v6 ? 16 : 4);
  r.prefix = prefix;
  r.oif = oif;
  return r;
}

// The route guard's whole life, after fork in a threaded process: system calls only.
[[noreturn]] void guard_main(int wait_fd, const std::vector<std::vector<std::uint8_t>>& requests) {
  ::prctl(PR_SET_NAME, "kt-tun-guard", 0, 0, 0);
  // Above all the TUN device and the pipe's write end: holding either would keep the tunnel up.
  if (::close_range(static_cast<unsigned>(wait_fd + 1), ~0u, 0) != 0) {
    for (int fd = wait_fd + 1; fd < 65536; ++fd) ::close(fd);
  }
  // Standard input, output and error stay open.
  for (int fd = 3; fd < wait_fd; ++fd) ::close(fd);
  char c = 0;
  ssize_t n = 0;
  do {
    // Blocks for as long as the helper lives. It gives 1 for the byte from tear_down and 0 once
    // the last write end is closed, which the kernel does even for a killed process.
    n = ::read(wait_fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);  // the helper tore down itself
  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) ::_exit(1);
  const timeval limit{1, 0};  // never outlive the helper by long
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  char ack[1024];
  // The answers are awaited but not judged: a route that is already gone must not keep the others
  // from being deleted. A missing answer costs about a second.
  for (const auto& r : requests) {
    if (::sendto(s, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) continue;
    ssize_t got = 0;
    do {
      got = ::recv(s, ack, sizeof ack, 0);
    } while (got < 0 && errno == EINTR);
  }
  ::_exit(0);
}

}  // namespace

// Best effort: a family that can't be listed or a route that can't be deleted is passed over and
// not counted.
std::size_t remove_stale_routes(Netlink& nl) {
  std::size_t removed = 0;
  for (bool v6 : {false, true}) {
    auto stale = nl.routes_with_proto(v6, kRouteProto);
    if (!stale) continue;
    for (const auto& r : *stale) {
      if (nl.route_del(r)) {
        ++removed;
        net_log(Level::Info, fmt::format("removed a route left by an earlier run: {}", r.text()));
      }
    }
  }
  return removed;
}

// Leftover routes have to go before the bypass lookups, which they could otherwise answer. An
// early return destroys s, whose destructor runs tear_down.
Result<std::unique_ptr<NetworkSetup>> NetworkSetup::bring_up(const SetupOptions& o) {
  auto nl = Netlink::open();
  if (!nl) return failf("cannot open the routing socket: {}", nl.error().message);
  std::unique_ptr<NetworkSetup> s(new NetworkSetup);
  s->tun_ = TRY(open_tun(o.device, o.packet_info));
  net_log(Level::Info, fmt::format("TUN device {} created mtu:{}", s->tun_.name, o.mtu));
  // Only now: holding the device means no other live helper owns routes here.
  remove_stale_routes(*nl);

  // Where the bypass networks go now, before the tunnel takes everything.
  std::vector<Route> bypass;
  for (const auto& b : o.bypass) {
    if (b.v6 && !o.ipv6) {
      net_log(Level::Debug, fmt::format("bypass {} kept as is: IPv6 is not tunneled", b.text()));
      continue;
    }
    auto via = nl->route_to(b.v6, b.addr);
    if (!via) return failf("looking up the route to bypass {} failed: {}", b.text(), via.error().message);
    if (!*via) {
      net_log(Level::Warn, fmt::format("bypass {} has no route outside the tunnel; skipped", b.text()));
      continue;
    }
    Route r = **via;
    std::memcpy(r.dst.data(), b.addr, 16);
    r.prefix = b.prefix;
    bypass.push_back(r);
  }

  const int idx = s->tun_.index;
  if (auto r = nl->link_set(idx, o.mtu, true); !r)
    return failf("bringing up {} failed: {}", s->tun_.name, r.error().message);
  IpNet local4;
  std::memcpy(local4.addr, kTunAddr4, 4);
  local4.prefix = 32;
  if (auto r = nl->addr_add(idx, local4); !r)
    return failf("setting the address of {} failed: {}", s->tun_.name, r.error().message);
  if (o.ipv6) {
    IpNet local6;
    local6.v6 = true;
    std::memcpy(local6.addr, kTunAddr6, 16);
    local6.prefix = 128;
    if (auto r = nl->addr_add(idx, local6); !r)
      return failf("setting the IPv6 address of {} failed: {}", s->tun_.name, r.error().message);
  }

  for (const auto& r : bypass) {
    auto added = nl->route_add(r);
    // Such a route is not entered in bypass_added_, so neither tear_down nor the guard deletes it.
    if (!added && added.error().code == "EEXIST") {
      net_log(Level::Info, fmt::format("bypass route {} already present; left alone", r.text()));
      continue;
    }
    if (!added) {
      s->remove_bypass_routes(*nl);
      return failf("adding the bypass route {} failed: {}", r.text(), added.error().message);
    }
    std::lock_guard lk(s->mu_);
    s->bypass_added_.push_back(r);
    net_log(Level::Info, fmt::format("bypass route {} added", r.text()));
  }
  // The guard gets a copy of the list as it stands, so it must start after the last bypass route
  // is added.
  if (auto g = s->start_guard(); !g) {
    s->remove_bypass_routes(*nl);
    return fail(g.error());
  }

  static constexpr std::uint8_t kZero[16] = {};
  static constexpr std::uint8_t kHalf4[4] = {128, 0, 0, 0};
  static constexpr std::uint8_t kHalf6[16] = {0x80};
  std::vector<Route> tunnel{make_route(false, kZero, 1, idx), make_route(false, kHalf4, 1, idx)};
  if (o.ipv6) {
    tunnel.push_back(make_route(true, kZero, 1, idx));
    tunnel.push_back(make_route(true, kHalf6, 1, idx));
  }
  for (const auto& r : tunnel) {
    if (auto added = nl->route_add(r); !added) {
      s->tear_down();
      return failf("adding the tunnel route {} failed: {}", r.text(), added.error().message);
    }
  }
  net_log(Level::Info,
          fmt::format("routes through {} in place ipv6:{} bypass:{}", s->tun_.name, o.ipv6, s->bypass_added_.size()));
  return s;
}

Status NetworkSetup::start_guard() {
  std::vector<std::vector<std::uint8_t>> requests;
  {
    std::lock_guard lk(mu_);
    // Built before the fork, because another thread may hold the allocator's lock at that moment
    // and the child could then never allocate.
    for (const auto& r : bypass_added_) requests.push_back(Netlink::delete_request(r));
  }
  // Without bypass routes nothing outlives the device, so no guard is needed.
  if (requests.empty()) return ok();
  int p[2];
  // O_CLOEXEC keeps the write end out of executed programs, where a copy would hide the helper's
  // death from the guard.
  if (::pipe2(p, O_CLOEXEC) != 0) return failf("cannot start the route guard: {}", errno_text(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return failf("cannot start the route guard: {}", errno_text(e));
  }
  if (pid == 0) guard_main(p[0], requests);
  ::close(p[0]);
  guard_pid_ = pid;
  guard_fd_ = p[1];
  return ok();
}

void NetworkSetup::remove_bypass_routes(Netlink& nl) {
  std::vector<Route> routes;
  {
    std::lock_guard lk(mu_);
    if (routes_removed_) return;
    // The list is taken under the lock and worked off outside it, so a second caller returns at
    // once and deletes nothing twice.
    routes_removed_ = true;
    routes.swap(bypass_added_);
  }
  for (const auto& r : routes) {
    auto del = nl.route_del(r);
    // ESRCH means that the route has already gone, which is as good as removed.
    if (del || del.error().code == "ESRCH")
      net_log(Level::Info, fmt::format("bypass route {} removed", r.text()));
    else
      net_log(Level::Warn, fmt::format("removing the bypass route {} failed: {}", r.text(), del.error().message));
  }
}

void NetworkSetup::tear_down() {
  if (tun_.fd >= 0) {
    ::close(tun_.fd);
    tun_.fd = -1;
    net_log(Level::Info, fmt::format("TUN device {} closed", tun_.name));
  }
  if (auto nl = Netlink::open()) remove_bypass_routes(*nl);
  // The guard is told last: if the helper dies before this point, the guard still deletes the
  // routes. It exits on the byte, and waitpid then reaps it.
  if (guard_fd_ >= 0) {
    const char done = 'd';
    [[maybe_unused]] auto n = ::write(guard_fd_, &done, 1);
    ::close(guard_fd_);
    guard_fd_ = -1;
    int st = 0;
    while (::waitpid(guard_pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

// Uses its own socket, since a Netlink belongs to one thread, and leaves the device and the guard
// to tear_down. Exceptions end here, as one leaving a noexcept function would terminate the
// process.
void NetworkSetup::emergency_cleanup() noexcept {
  try {
    if (auto nl = Netlink::open()) remove_bypass_routes(*nl);
  } catch (...) {
  }
}

NetworkSetup::~NetworkSetup() { tear_down(); }

}  // namespace kt::tun_helper::net

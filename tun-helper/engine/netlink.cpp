/*
 * Builds rtnetlink requests in a byte buffer, exchanges them with the kernel and opens the TUN
 * device by ioctl. The Netlink operations fill a Msg and pass it to transact, which numbers it,
 * sends it and collects the replies up to the ack or the end of a dump. Route requests share
 * route_msg, and route replies go through parse_route. The kernel's errno comes back as the code
 * of an Error, which callers compare as a string.
 */
#include "netlink.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kt::tun_helper::net {

namespace {

// These strings are the codes callers compare: route_to looks for ENETUNREACH and EHOSTUNREACH,
// bring_up for EEXIST, remove_bypass_routes for ESRCH. An errno without a case becomes ERRNO, so
// it needs one here before other code can branch on it.
const char* errno_name(int e) {
  switch (e) {
    case EEXIST: return "EEXIST";
    case ESRCH: return "ESRCH";
    case ENETUNREACH: return "ENETUNREACH";
    case EHOSTUNREACH: return "EHOSTUNREACH";
    case EPERM: return "EPERM";
    case ENODEV: return "ENODEV";
    default: return "ERRNO";
  }
}

Error os_error(int e) { return Error(errno_name(e), errno_text(e)); }

// A request under construction: header, fixed body, attributes.
class Msg {
 public:
  Msg(std::uint16_t type, std::uint16_t flags) : buf_(NLMSG_HDRLEN, 0) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
  }
  // The pointer leads into buf_, which attr may reallocate, so every body field has to be set
  // before the first attribute is added.
  template <typename T>
  T* body() {
    const std::size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(sizeof(T)), 0);
    return reinterpret_cast<T*>(buf_.data() + at);
  }
  // RTA_SPACE reserves the padded size while rta_len records the unpadded one: a 4-byte value
  // takes 8 bytes with rta_len 8, a 5-byte one would take 12 with rta_len 9. The padding keeps the
  // next attribute aligned.
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    const std::size_t at = buf_.size();
    buf_.resize(at + RTA_SPACE(len), 0);
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
  }
  // The total length is final only now. The buffer is moved out, so the Msg is spent afterwards.
  std::vector<std::uint8_t> done() {
    reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
    return std::move(buf_);
  }

 private:
  std::vector<std::uint8_t> buf_;
};

// Adding and deleting build the same body from a Route, so a delete names the protocol, scope,
// gateway and device that the add used.
std::vector<std::uint8_t> route_msg(std::uint16_t type, std::uint16_t flags, const Route& r) {
  Msg m(type, flags);
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = r.v6 ? AF_INET6 : AF_INET;
  rt->rtm_dst_len = static_cast<unsigned char>(r.prefix);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = kRouteProto;
  // Without a gateway the destinations are reached directly on the device, hence link scope.
  rt->rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  const std::size_t alen = r.v6 ? 16 : 4;
  if (r.prefix > 0) m.attr(RTA_DST, r.dst.data(), alen);
  if (r.gateway) m.attr(RTA_GATEWAY, r.gateway->data(), alen);
  if (r.oif > 0) {
    const std::uint32_t oif = static_cast<std::uint32_t>(r.oif);
    m.attr(RTA_OIF, &oif, sizeof oif);
  }
  return m.done();
}

// The route of an RTM_NEWROUTE message, with its type and protocol.
struct ParsedRoute {
  Route route;
  unsigned char type = 0, protocol = 0, table = 0;
};

// The message must be an RTM_NEWROUTE, since its payload is read as an rtmsg. A default route
// comes without RTA_DST and keeps the zeroed dst.
ParsedRoute parse_route(const nlmsghdr* h) {
  ParsedRoute p;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  p.route.v6 = rt->rtm_family == AF_INET6;
  p.route.prefix = rt->rtm_dst_len;
  p.type = rt->rtm_type;
  p.protocol = rt->rtm_protocol;
  p.table = rt->rtm_table;
  const std::size_t alen = p.route.v6 ? 16 : 4;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const std::size_t n = RTA_PAYLOAD(a);
    // The size has to match the family before the copy, so an attribute of another length is
    // passed over.
    if (a->rta_type == RTA_DST && n == alen) std::memcpy(p.route.dst.data(), RTA_DATA(a), alen);
    if (a->rta_type == RTA_GATEWAY && n == alen) {
      std::array<std::uint8_t, 16> g{};
      std::memcpy(g.data(), RTA_DATA(a), alen);
      p.route.gateway = g;
    }
    if (a->rta_type == RTA_OIF && n == 4) p.route.oif = *static_cast<const int*>(RTA_DATA(a));
    if (a->rta_type == RTA_TABLE && n == 4)
      p.table = static_cast<unsigned char>(*static_cast<const std::uint32_t*>(RTA_DATA(a)));
  }
  return p;
}

}  // namespace

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string Route::text() const {
  char d[INET6_ADDRSTRLEN] = {}, g[INET6_ADDRSTRLEN] = {};
  const int af = v6 ? AF_INET6 : AF_INET;
  ::inet_ntop(af, dst.data(), d, sizeof d);
  std::string out = fmt::format("{}/{}", d, prefix);
  if (gateway) {
    ::inet_ntop(af, gateway->data(), g, sizeof g);
    out += fmt::format(" via {}", g);
  }
  char name[IF_NAMESIZE] = {};
  // The device may be gone by the time the text is made, and then has no name to show.
  if (oif > 0) out += fmt::format(" dev {}", ::if_indextoname(static_cast<unsigned>(oif), name) ? name : "?");
  return out;
}

Result<Netlink> Netlink::open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail(os_error(errno));
  // The port id stays 0, so the kernel picks a free one. That allows several sockets in one
  // process, as when emergency_cleanup opens its own.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(os_error(e));
  }
  return Netlink(fd);
}

Netlink::~Netlink() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends one request and blocks until the kernel has answered it in full. The result holds a copy
// of each data message and is empty when only an ack came.
Result<std::vector<std::vector<std::uint8_t>>> Netlink::transact(std::vector<std::uint8_t> msg) {
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_seq = ++seq_;
  h->nlmsg_flags = static_cast<std::uint16_t>(h->nlmsg_flags | NLM_F_ACK);
  // NLM_F_DUMP consists of two bits, and only both together ask for a dump.
  const bool dump = (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail(os_error(errno));
  std::vector<std::vector<std::uint8_t>> replies;
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    int len = static_cast<int>(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(r, len); r = NLMSG_NEXT(r, len)) {
      // An answer to an earlier request that returned early on an error may still be queued; its
      // number differs.
      if (r->nlmsg_seq != seq_) continue;
      if (r->nlmsg_type == NLMSG_DONE) return replies;
      if (r->nlmsg_type == NLMSG_ERROR) {
        // The kernel sends a negative errno: -17 turns into 17 and is returned as EEXIST. Zero is
        // the ack, which follows the data of a lookup, so the replies are complete by then. A dump
        // goes on until NLMSG_DONE.
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(r))->error;
        if (err != 0) return fail(os_error(err));
        if (!dump) return replies;
        continue;
      }
      const auto* p = reinterpret_cast<const std::uint8_t*>(r);
      // Copied because the next recv overwrites buf.
      replies.emplace_back(p, p + r->nlmsg_len);
    }
  }
}

Status Netlink::link_set(int ifindex, std::uint32_t mtu, bool up) {
  Msg m(RTM_NEWLINK, 0);
  auto* ifi = m.body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  // This is the mask of flags to alter; with IFF_UP alone the others keep their values.
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  m.attr(IFLA_MTU, &mtu, sizeof mtu);
  TRY(transact(m.done()));
  return ok();
}

Status Netlink::addr_add(int ifindex, const IpNet& local) {
  // With both flags, an address that is already set is no error.
  Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = m.body<ifaddrmsg>();
  ifa->ifa_family = local.v6 ? AF_INET6 : AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(local.prefix);
  ifa->ifa_index = static_cast<unsigned>(ifindex);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // Skips duplicate address detection, during which the kernel would treat the address as
  // tentative.
  if (local.v6) ifa->ifa_flags = IFA_F_NODAD;
  const std::size_t alen = local.v6 ? 16 : 4;
  m.attr(IFA_LOCAL, local.addr, alen);
  m.attr(IFA_ADDRESS, local.addr, alen);
  TRY(transact(m.done()));
  return ok();
}

Result<std::optional<Route>> Netlink::route_to(bool v6, const std::uint8_t* addr) {
  Msg m(RTM_GETROUTE, 0);
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = v6 ? AF_INET6 : AF_INET;
  rt->rtm_dst_len = v6 ? 128 : 32;
  m.attr(RTA_DST, addr, v6 ? 16 : 4);
  auto got = transact(m.done());
  if (!got) {
    // Having no route is an answer here, not a failure; other errors are passed on.
    if (got.error().code == "ENETUNREACH" || got.error().code == "EHOSTUNREACH") return std::optional<Route>{};
    return fail(got.error());
  }
  for (const auto& r : *got) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(r.data());
    if (h->nlmsg_type != RTM_NEWROUTE) continue;
    auto p = parse_route(h);
    // An address of this host, for example, resolves to a route of type local, which is no way out
    // to copy.
    if (p.type != RTN_UNICAST) return std::optional<Route>{};
    return std::optional<Route>(p.route);
  }
  return std::optional<Route>{};
}

Status Netlink::route_add(const Route& r) {
  // NLM_F_EXCL turns an existing route into EEXIST, which is how bring_up tells its own routes
  // from those already there.
  TRY(transact(route_msg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r)));
  return ok();
}

Status Netlink::route_del(const Route& r) {
  TRY(transact(route_msg(RTM_DELROUTE, 0, r)));
  return ok();
}

// This message does not pass through transact, so its sequence number and ack flag are set here.
// The ack gives the route guard an answer to wait for.
std::vector<std::uint8_t> Netlink::delete_request(const Route& r) {
  auto msg = route_msg(RTM_DELROUTE, NLM_F_ACK, r);
  reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_seq = 1;
  return msg;
}

Result<std::vector<Route>> Netlink::routes_with_proto(bool v6, std::uint8_t proto) {
  Msg m(RTM_GETROUTE, NLM_F_DUMP);
  m.body<rtmsg>()->rtm_family = v6 ? AF_INET6 : AF_INET;
  auto got = TRY(transact(m.done()));
  std::vector<Route> out;
  for (const auto& r : got) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(r.data());
    if (h->nlmsg_type != RTM_NEWROUTE) continue;
    auto p = parse_route(h);
    // The dump may hold routes of other tables and protocols, so they are filtered here.
    if (p.protocol == proto && p.table == RT_TABLE_MAIN) out.push_back(p.route);
  }
  return out;
}

// On success the caller owns the descriptor; the failures after the open close it here.
Result<TunDevice> open_tun(const std::string& name, bool packet_info) {
  TunDevice t;
  t.fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (t.fd < 0) return failf("cannot open /dev/net/tun: {}", errno_text(errno));
  ifreq ifr{};
  // Every packet is read and written behind a virtio_net_hdr: the engine hands the kernel large
  // TCP packets to split (GSO).
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_VNET_HDR | (packet_info ? 0 : IFF_NO_PI));
  // Cuts the name to 15 characters, which leaves room for the terminating zero.
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(t.fd, TUNSETIFF, &ifr) != 0) {
    const int e = errno;
    ::close(t.fd);
    return failf("creating the TUN device {} failed: {}", name, errno_text(e));
  }
  // Read back because the kernel fills in the final name, for instance when a pattern such as
  // tun%d was asked for.
  t.name = ifr.ifr_name;
  t.index = static_cast<int>(::if_nametoindex(t.name.c_str()));
  if (t.index == 0) {
    const int e = errno;
    ::close(t.fd);
    return failf("the TUN device {} has no index: {}", t.name, errno_text(e));
  }
  return t;
}

}  // namespace kt::tun_helper::net

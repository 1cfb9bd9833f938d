// rtnetlink by hand for the TUN engine: the TUN device itself, its MTU, state and address, and the
// routes it adds and removes. Every route the engine adds carries its own routing protocol number,
// so that a later start (or the route guard) can find and remove what a killed helper left.
// Not thread-safe: one Netlink per thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper.hpp"
#include "kt/result.hpp"

namespace kt::tun_helper::net {

// rtm_protocol of every route the engine adds ("kt").
inline constexpr std::uint8_t kRouteProto = 107;

struct Route {
  bool v6 = false;
  std::array<std::uint8_t, 16> dst{};
  unsigned prefix = 0;
  std::optional<std::array<std::uint8_t, 16>> gateway;
  int oif = 0;
  std::string text() const;  // "203.0.113.7/32 via 192.0.2.1 dev 2"
};

class Netlink {
 public:
  static Result<Netlink> open();
  Netlink(Netlink&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  Netlink& operator=(Netlink&&) = delete;
  ~Netlink();

  Status link_set(int ifindex, std::uint32_t mtu, bool up);
  Status addr_add(int ifindex, const IpNet& local);
  // How the kernel reaches `addr` now; nothing for a local address or one without a route.
  Result<std::optional<Route>> route_to(bool v6, const std::uint8_t* addr);
  // Errors carry the errno name as code ("EEXIST", "ESRCH", ...).
  Status route_add(const Route& r);
  Status route_del(const Route& r);
  Result<std::vector<Route>> routes_with_proto(bool v6, std::uint8_t proto);

  // The request that deletes `r`, ready to send: built ahead for a process that may not allocate.
  static std::vector<std::uint8_t> delete_request(const Route& r);

 private:
  explicit Netlink(int fd) : fd_(fd) {}
  Result<std::vector<std::vector<std::uint8_t>>> transact(std::vector<std::uint8_t> msg);
  int fd_ = -1;
  std::uint32_t seq_ = 1;
};

struct TunDevice {
  int fd = -1;
  int index = 0;
  std::string name;
};
// A non-persistent TUN device: it goes away, with every route through it, when `fd` closes.
Result<TunDevice> open_tun(const std::string& name, bool packet_info);

std::string errno_text(int e);

}  // namespace kt::tun_helper::net

// The engine's network set-up: the TUN device with its address, the bypass routes that keep
// chosen networks on the real gateway, and the two half-default routes that send everything else
// into the device. The existing default route is never touched: the tunnel routes go away with
// the device, and the bypass routes are removed by tear_down, by emergency_cleanup, or by the
// route guard, a forked child that removes them when the helper dies without tearing down
// (kill -9, a hard exit). A later start also removes what an earlier run left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/netlink.hpp"
#include "helper.hpp"

namespace kt::tun_helper::net {

inline constexpr const char* kNetTarget = "kt_tun_helper::net";
// The kernel's side of the tunnel and the engine's side (inside 10.0.0.0/24: the application
// recognises its own tunnel by that network on this device).
inline constexpr std::uint8_t kTunAddr4[4] = {10, 0, 0, 1};
inline constexpr std::uint8_t kStackAddr4[4] = {10, 0, 0, 2};
inline constexpr std::uint8_t kTunAddr6[16] = {0xfd, 0x6b, 0x74, 0x74, 0x75, 0x6e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr std::uint8_t kStackAddr6[16] = {0xfd, 0x6b, 0x74, 0x74, 0x75, 0x6e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

struct SetupOptions {
  std::string device = "kttun0";
  std::uint16_t mtu = 1500;
  bool ipv6 = false;
  bool packet_info = false;
  std::vector<IpNet> bypass;
};

class NetworkSetup {
 public:
  static Result<std::unique_ptr<NetworkSetup>> bring_up(const SetupOptions& o);
  ~NetworkSetup();
  NetworkSetup(const NetworkSetup&) = delete;
  NetworkSetup& operator=(const NetworkSetup&) = delete;

  int tun_fd() const { return tun_.fd; }
  const std::string& device() const { return tun_.name; }
  // Closes the device (its routes go with it) and removes the bypass routes. Idempotent.
  void tear_down();
  // From any thread while the engine may be stuck: removes the bypass routes only.
  void emergency_cleanup() noexcept;

 private:
  NetworkSetup() = default;
  void remove_bypass_routes(Netlink& nl);
  Status start_guard();

  TunDevice tun_;
  std::mutex mu_;
  std::vector<Route> bypass_added_;
  bool routes_removed_ = false;
  pid_t guard_pid_ = -1;
  int guard_fd_ = -1;
};

// Removes the routes an earlier run left (found by their routing protocol); the count removed.
std::size_t remove_stale_routes(Netlink& nl);

}  // namespace kt::tun_helper::net

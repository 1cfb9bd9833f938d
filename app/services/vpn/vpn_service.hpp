// VpnService: the three VPN modes (proxy only, system proxy, full TUN). Owns its TUN-helper
// manager; construction clears helper files left by an earlier run. Thread-safe.
#pragma once

#include <filesystem>
#include <memory>

#include "app/services/proxy/proxy_run.hpp"
#include "app/services/vpn/tun_manager.hpp"
#include "kt/result.hpp"
#include "kt/runtime/once_slot.hpp"

namespace kt {

class KnownHostsService;
class ShellApi;

class VpnService {
 public:
  explicit VpnService(std::filesystem::path data_dir);
  VpnService& with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts);
  void attach_app_handle(ShellApi* app);
  // Starts a run (a running one is stopped first); the proxy-only mode is built so far.
  Result<VpnStatus> start(const ProxyConfig& config, const std::string& mode);
  VpnStatus status() const;
  // Stops whatever runs; nothing running is success.
  Status stop();
  const TunManager& tun() const { return tun_; }

 private:
  std::filesystem::path data_dir_;
  TunManager tun_;
  std::shared_ptr<KnownHostsService> known_hosts_;
  OnceSlot<ShellApi*> app_;
  std::unique_ptr<ProxyRunService> proxy_run_;
};

}  // namespace kt

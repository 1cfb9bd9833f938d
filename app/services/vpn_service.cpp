#include "app/services/vpn_service.hpp"

namespace kt {

VpnService::VpnService(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)), tun_(data_dir_ / "vpn") {
  tun_.clear_stale_sentinel();
}

VpnService& VpnService::with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts) {
  known_hosts_ = std::move(known_hosts);
  return *this;
}

void VpnService::attach_app_handle(ShellApi* app) { app_.set(std::make_shared<ShellApi*>(app)); }

Status VpnService::stop() { return ok(); }

}  // namespace kt

#include "app/services/vpn/tun_manager.hpp"

#include "logger_qm.hpp"

namespace kt {

void TunManager::clear_stale_sentinel() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(vpn_dir_, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with("tun-active-") || name.starts_with("tun-ready-")) {
      LOG_WARN("[VPN] clearing stale TUN file {}", name);
      std::error_code rec;
      std::filesystem::remove(it->path(), rec);
    }
  }
}

}  // namespace kt

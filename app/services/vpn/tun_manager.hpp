// TunManager: the files through which the privileged TUN helper and the app talk (stop and
// ready files in <data dir>/vpn). Start-up removes what an earlier run left behind.
#pragma once

#include <filesystem>

namespace kt {

class TunManager {
 public:
  explicit TunManager(std::filesystem::path vpn_dir) : vpn_dir_(std::move(vpn_dir)) {}
  // Removes every "tun-active-*" and "tun-ready-*" entry of the vpn directory.
  void clear_stale_sentinel() const;
  const std::filesystem::path& vpn_dir() const { return vpn_dir_; }

 private:
  std::filesystem::path vpn_dir_;
};

}  // namespace kt

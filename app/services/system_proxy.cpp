#include "app/services/system_proxy.hpp"

#include "logger_qm.hpp"

namespace kt::system_proxy {

bool marker_exists(const std::filesystem::path& data_dir) {
  std::error_code ec;
  return std::filesystem::exists(data_dir / "vpn" / kMarkerName, ec);
}

Status restore(const std::filesystem::path&) {
  // The takeover itself arrives with the VPN modes; until then there is nothing this build
  // could have taken over, so a marker here was written by another build.
  return fail("system proxy restore is not available in this build");
}

void restore_proxy_if_stale(const std::filesystem::path& data_dir) {
  if (!marker_exists(data_dir)) return;
  LOG_WARN("{} stale system-proxy marker found at startup \u2014 restoring prior settings", "[VPN]");
  if (auto r = restore(data_dir); !r) LOG_ERROR("{} startup system-proxy restore failed error:{}", "[VPN]", r.error().message);
}

}  // namespace kt::system_proxy

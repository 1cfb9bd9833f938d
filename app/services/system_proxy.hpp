// The desktop proxy settings that the system-proxy VPN mode takes over: the marker file
// (<data dir>/vpn/system_proxy_snapshot.json) records a takeover so a later run can restore it.
#pragma once

#include <filesystem>

#include "kt/result.hpp"

namespace kt::system_proxy {

inline constexpr const char* kMarkerName = "system_proxy_snapshot.json";

bool marker_exists(const std::filesystem::path& data_dir);
Status restore(const std::filesystem::path& data_dir);
// Restores a takeover an earlier run left behind; logs, never fails.
void restore_proxy_if_stale(const std::filesystem::path& data_dir);

}  // namespace kt::system_proxy

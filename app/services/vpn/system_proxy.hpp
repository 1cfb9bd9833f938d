// The desktop proxy settings that the system-proxy VPN mode takes over: the marker file
// (<data dir>/vpn/system_proxy_snapshot.json) records a takeover and the GNOME values it
// replaced, so that the stop, the exit path or a later run can give them back. Every write goes
// through `gsettings`. Blocks on the child program; any thread but the GTK main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kt/result.hpp"

namespace kt::system_proxy {

inline constexpr const char* kMarkerName = "system_proxy_snapshot.json";

// Each as `gsettings get` printed it, trimmed (strings keep their quotes).
struct GnomeProxySnapshot {
  std::string mode, http_host, http_port, https_host, https_port, socks_host, socks_port;
};

struct SystemProxySnapshot {
  std::string platform;
  std::uint16_t applied_port = 0;
  std::optional<GnomeProxySnapshot> gnome;
};

bool marker_exists(const std::filesystem::path& data_dir);
// Nothing when the marker is missing or does not parse.
std::optional<SystemProxySnapshot> read_marker(const std::filesystem::path& data_dir);

namespace platform {
// Runs `gsettings <args>`; its trimmed standard output, or "gsettings spawn failed (not GNOME?): {}"
// / "gsettings [args] failed: {stderr}".
Result<std::string> gsettings(const std::vector<std::string>& args);
// Writes the saved values back: hosts and ports first, the mode last.
Status restore_from(const SystemProxySnapshot& snapshot);
}  // namespace platform

// Gives the settings back and deletes the marker (only when that worked). No marker: nothing.
Status restore(const std::filesystem::path& data_dir);
// Restores a takeover an earlier run left behind; logs, never fails.
void restore_proxy_if_stale(const std::filesystem::path& data_dir);

}  // namespace kt::system_proxy

// The desktop proxy settings that the system-proxy VPN mode takes over: the marker file
// (<data dir>/vpn/system_proxy_snapshot.json) records a takeover and the GNOME values it
// replaced, so that the stop, the exit path or a later run can give them back. Every read and
// write goes through `gsettings`, one at a time, each within a time limit. The first snapshot of
// a takeover is also kept in memory, so a marker that is damaged or deleted while the VPN runs
// still leaves the user's settings recoverable. Blocks on the child program; any thread but the
// GTK main thread.
#pragma once

#include <chrono>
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
  bool operator==(const GnomeProxySnapshot&) const = default;
};

struct SystemProxySnapshot {
  std::string platform;
  std::uint16_t applied_port = 0;
  std::optional<GnomeProxySnapshot> gnome;
};

bool marker_exists(const std::filesystem::path& data_dir);
// Nothing when the marker is missing or does not parse.
std::optional<SystemProxySnapshot> read_marker(const std::filesystem::path& data_dir);
// Through "system_proxy_snapshot.json.tmp" and a rename, so readers see the old or the new one.
Status write_marker(const std::filesystem::path& data_dir, const SystemProxySnapshot& snapshot);
void delete_marker(const std::filesystem::path& data_dir);
// The marker's JSON text (two-space indentation, no final line end).
std::string marker_text(const SystemProxySnapshot& snapshot);

namespace platform {

struct Runner {
  std::string program = "gsettings";
  std::chrono::milliseconds limit{10000};
};
// Which program runs and how long one call may take; tests point it at a stand-in.
void set_runner(Runner runner);
Runner runner();

// Runs `gsettings <args>`; its trimmed standard output, or "gsettings spawn failed (not GNOME?): {}"
// / "gsettings [args] failed: {stderr}" / "gsettings [args] timed out after {}s" (killed).
Result<std::string> gsettings(const std::vector<std::string>& args);
// Points http, https and socks at 127.0.0.1:port, then the mode at manual.
Status set_all(std::uint16_t port);
// The seven current values, read in marker order.
Result<SystemProxySnapshot> snapshot_current(std::uint16_t port);
// Mode manual, http host 127.0.0.1 and http port `port`.
Result<bool> check_applied(std::uint16_t port);
// Writes the saved values back: hosts and ports first, the mode last.
Status restore_from(const SystemProxySnapshot& snapshot);

}  // namespace platform

// Takes the settings over; the first takeover saves the user's values to the marker first.
Status apply(const std::filesystem::path& data_dir, std::uint16_t port);
// False without a marker; a failing read counts as applied.
bool is_applied(const std::filesystem::path& data_dir, std::uint16_t port);
// Gives the settings back and deletes the marker (only when that worked). No takeover on record:
// nothing. A damaged or missing marker falls back to the snapshot this process took; without one
// the restore fails and says so.
Status restore(const std::filesystem::path& data_dir);
// Restores a takeover an earlier run left behind; logs, never fails.
void restore_if_marker_present(const std::filesystem::path& data_dir);

// The snapshot this process saved at its first takeover for data_dir, until a restore succeeds.
std::optional<SystemProxySnapshot> remembered(const std::filesystem::path& data_dir);
void forget_remembered(const std::filesystem::path& data_dir);

}  // namespace kt::system_proxy

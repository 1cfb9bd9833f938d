// TunManager: the application side of the privileged TUN helper. It checks that the helper can
// run (an unelevated --probe), starts it through pkexec, learns that it is up from a ready file,
// stops it by deleting its stop file, and makes the next start wait until a stopped helper has
// exited. The helper's files live in <data dir>/vpn (mode 0700); its log in <data dir>/logs.
// Thread-safe; launch and wait block the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kt/result.hpp"

namespace kt {

struct TunLaunch {
  std::string proxy;  // host:port of the local SOCKS5 listener
  std::vector<std::string> bypass;
  std::string dns;
  std::string dns_addr;
  std::uint32_t max_sessions = 0;
};

struct TunTiming {
  std::chrono::milliseconds probe_limit{5000};
  int ready_rounds = 40;
  std::chrono::milliseconds ready_sleep{200};
  std::chrono::milliseconds stop_wait{12000};
  std::chrono::milliseconds exit_poll{200};
};

struct TunManagerOptions {
  // Where the helper is looked for; empty: the folder of the running executable.
  std::filesystem::path helper_dir;
  std::string pkexec = "pkexec";
  // The helper must be a root-owned file that nobody else may write (it runs as root).
  bool require_root_owned = true;
  TunTiming timing;
};

namespace tun_manager {
// Signal 0: success or EPERM (a root process we may not signal) count as alive.
bool process_alive(std::uint32_t pid);
// True when the process ended before the deadline.
bool wait_process_exit(std::uint32_t pid, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(200));
}  // namespace tun_manager

// The last line of <log_dir>/kt-tun-helper.log whose level field is ERROR, when the file was
// modified no earlier than 2 s before `since`.
std::optional<std::string> last_helper_error(const std::filesystem::path& log_dir,
                                             std::chrono::system_clock::time_point since);

class TunManager {
 public:
  explicit TunManager(std::filesystem::path data_dir, TunManagerOptions options = {});

  // The helper's process id (absent when its ready file held no number), or why it did not start.
  Result<std::optional<std::uint32_t>> launch(const TunLaunch& request);
  // Deletes the active helper's stop file; its pid when it was known (the next start waits on it).
  std::optional<std::uint32_t> stop();
  Status wait_stopped() { return wait_stopped_with_timeout(options_.timing.stop_wait); }
  Status wait_stopped_with_timeout(std::chrono::milliseconds limit);

  // "kt-tun-helper" beside the executable, checked safe to run as root.
  Result<std::filesystem::path> helper_path() const;
  // Runs the helper unelevated with --probe; the probe is killed when it outlives its limit.
  Status probe_helper(const std::filesystem::path& helper) const;
  // Removes every "tun-active-*" and "tun-ready-*" entry of the vpn directory.
  void clear_stale_sentinel() const;

  std::filesystem::path vpn_dir() const { return data_dir_ / "vpn"; }
  std::filesystem::path log_dir() const { return data_dir_ / "logs"; }
  std::optional<std::uint32_t> stopping_pid() const;
  bool has_active() const;

  // The run number the next launch takes (process-wide, from 1).
  static std::uint64_t peek_run_seq();

 private:
  struct ActiveHelper {
    std::filesystem::path stop_file;
    std::optional<std::uint32_t> pid;
  };
  Status elevate_spawn(const std::filesystem::path& helper, const std::vector<std::string>& args) const;

  std::filesystem::path data_dir_;
  TunManagerOptions options_;
  mutable std::mutex active_mu_;
  std::optional<ActiveHelper> active_;
  mutable std::mutex stopping_mu_;
  std::optional<std::uint32_t> stopping_pid_;
};

}  // namespace kt

// UpdaterService: the one object that checks the feed, downloads and verifies the package into
// the cache, installs it and restarts. PendingUpdate carries the update object and the package
// bytes between those steps. Both are managed state of the shell, built once at start-up.
// Every operation blocks its calling executor task; the schedule and the idle watch run on
// their own threads, the install task and its watchdog on the executor. The status lock is held
// only to read or write fields, never across a request, a push or another lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/env/session_request.hpp"
#include "app/services/update/update_feed.hpp"
#include "app/services/update/update_status.hpp"
#include "kt/result.hpp"
#include "kt/runtime/clock.hpp"

namespace kt {

class ShellApi;

// Downloaded bytes with the version they were fetched for: a newer update object never pairs
// with an older package.
struct PackageBytes {
  std::string version;
  std::string data;
};

struct PendingUpdate {
  std::optional<update_feed::UpdateObject> get_update() const;
  void set_update(update_feed::UpdateObject u);
  std::optional<PackageBytes> get_bytes() const;
  void set_bytes(PackageBytes b);

 private:
  mutable std::mutex update_mu_, bytes_mu_;
  std::optional<update_feed::UpdateObject> update_;
  std::optional<PackageBytes> bytes_;
};

// The tray's side of the updater: the menu and the two notices.
struct UpdateTrayHooks {
  std::function<void(bool has_update, bool downloaded, std::optional<std::string> version)> update_menu;
  std::function<void(const std::string& id, const std::string& title, const std::string& message)> add_notification;
  std::function<void(const std::string& id)> remove_notification;
};

// What the install stops, cleans up and restarts; an empty step is skipped. have_app_state
// false: the mesh, VPN and exit-cleanup steps are skipped as a whole.
struct InstallSteps {
  bool have_app_state = true;
  std::function<void(std::stop_token)> mesh_shutdown;
  // What became of the TUN helper: gone within the wait, still alive, or not known.
  enum class HelperHandoff { Gone, StillAlive, Unknown };
  std::function<HelperHandoff(std::chrono::seconds helper_wait, std::stop_token)> vpn_stop_for_update;
  std::function<void(std::stop_token)> cancel_rotation;
  std::function<std::vector<std::string>()> take_share_tokens;
  std::function<void(const std::string& token, std::stop_token)> revoke_share;
  // Empty while the tracker slot is empty.
  std::function<std::function<void(std::stop_token)>()> telemetry_flush;
  std::function<void()> mark_cleaned_up;
  // Starts the program again with the arguments of this process and ends this one.
  std::function<void()> restart;
};

// Replaces the installed program with the package; the error's text is shown to the user.
using Installer = std::function<Status(const update_feed::UpdateObject&, const PackageBytes&)>;

// What the idle watch looks at; an unknown count (nullopt) counts as activity.
struct IdleSignals {
  std::function<std::uint64_t()> mesh_connections;
  std::function<std::optional<std::size_t>()> ssh_sessions;
  std::function<std::optional<std::size_t>()> local_shells;
  // A missing window or a failed query counts as visible.
  std::function<bool()> main_window_visible;
};

struct UpdaterLimits {
  std::chrono::milliseconds ipc_flush{300};
  std::chrono::milliseconds mesh{15000};
  std::chrono::milliseconds vpn{20000};
  std::chrono::seconds vpn_helper_wait{12};
  std::chrono::milliseconds settle{120};
  std::chrono::milliseconds cleanup_step{3000};
  std::chrono::seconds watchdog{60};
  std::chrono::seconds first_check{30};
  std::chrono::seconds check_period{600};
  std::chrono::seconds idle_tick{300};
  std::chrono::seconds reinstall_wait{900};
  std::chrono::seconds reinstall_poll{1};
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_stall{60000};
  std::uint64_t package_max = update_feed::kMaxPackageBytes;
};

struct UpdaterDeps {
  std::function<std::optional<std::string>(const std::string& key)> get_setting;
  // The signed-in account's request context, when someone is signed in.
  std::function<std::optional<SessionRequest>()> request_context;
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  UpdateTrayHooks tray;
  std::string pubkey;  // the release key: base64 of the minisign key file
  std::filesystem::path cache_dir;
  Installer installer;
  InstallSteps steps;
  IdleSignals idle;
  UpdaterLimits limits;
  Clock* clock = nullptr;  // the process clock when null
};

// "Install failed: " and the installer's text, and that the mesh and VPN are down.
std::string install_failed_text(std::string_view error);
// Said when the program that started after an install is not the version installed.
std::string restart_mismatch_text(std::string_view installed, std::string_view running);
// "auto_install_idle_minutes": 1..1440, 60 when absent or unreadable.
std::uint64_t resolve_idle_threshold_minutes(const std::optional<std::string>& stored);
// The feed's own origins, the only ones that get the session cookie.
bool trusted_feed_url(std::string_view url);

class UpdaterService : public std::enable_shared_from_this<UpdaterService> {
 public:
  explicit UpdaterService(std::string base_url, UpdaterDeps deps = {});
  ~UpdaterService();
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  const std::string& base_url() const { return base_url_; }
  std::shared_ptr<PendingUpdate> pending() const { return deps_.pending; }
  UpdateStatus get_status() const;
  void push_status(ShellApi& app);
  // Set while a downloaded update is being installed; the watchdogs stand back then.
  std::shared_ptr<std::atomic<bool>> install_in_progress() const { return install_in_progress_; }

  std::string build_update_url(const std::string& version, const std::optional<std::string>& channel) const;
  Result<UpdateCheckResult> check_for_updates_with(ShellApi& app, bool force) {
    auto r = run_check(app, force);
    if (!r) return std::unexpected(r.error());
    return r->result;
  }
  Result<UpdateCheckResult> check_for_updates(ShellApi& app) { return check_for_updates_with(app, false); }
  // True: the package is held. False: a download or an install is running.
  Result<bool> download_update(ShellApi& app);
  Status install_update(ShellApi& app);
  void fail_install(ShellApi& app, const std::string& message);
  Status reinstall_current(ShellApi& app);
  void check_and_download_silently(ShellApi& app);
  // At start-up: after an install's restart, checks that this is the version installed; if
  // not, says so in the status and holds the idle install back for this run.
  void verify_restart();

  // Ends a check or download in flight and the service's threads (at exit; also when it goes).
  void shutdown() { stop_.request_stop(); }
  // Threads owned by the service; stopped when it goes.
  void start_periodic_check(ShellApi& app);
  void start_idle_install_watch(ShellApi& app);
  // One wake-up of the idle watch (exposed for tests); true when it started an install attempt.
  bool idle_tick(ShellApi& app, Clock::TimePoint& last_activity);

 private:
  // A check's reply, and whether the feed answered with no content: that is no update to the
  // page, and no manifest to a reinstall.
  struct CheckRun {
    UpdateCheckResult result;
    bool no_content = false;
  };
  Result<CheckRun> run_check(ShellApi& app, bool force);
  Clock& clock() const;
  void publish_progress(ShellApi& app, double progress);
  void run_install_task(ShellApi& app, update_feed::UpdateObject update, PackageBytes bytes, std::uint64_t token,
                        std::shared_ptr<std::atomic<bool>> cancelled);
  void run_watchdog(ShellApi& app, std::uint64_t token, std::shared_ptr<std::atomic<bool>> cancelled);

  std::string base_url_;
  UpdaterDeps deps_;
  mutable std::mutex status_mu_;
  UpdateStatus status_;
  // Progress events leave in chunk order and before the download's final status.
  std::mutex progress_mu_;
  std::shared_ptr<std::atomic<bool>> install_in_progress_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> install_generation_{0};
  std::atomic<bool> idle_install_fired_{false};
  std::stop_source stop_;
  std::vector<std::jthread> threads_;
};

// The tray's "install_update" item: starts the install on the executor and logs the outcome.
void on_install_update(const std::shared_ptr<UpdaterService>& updater, ShellApi& app);

}  // namespace kt

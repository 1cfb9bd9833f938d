// The renderer monitor: a detached thread ("renderer-watchdog") that judges the heartbeat record
// every round, probes a page that has gone silent and, when the probe gets no beat either,
// tears every live session down and reloads the main web view. It never reloads a page that
// has never beaten, holds while the updater installs, reloads at most once per storm window and
// takes a long round (system sleep) for no silence. The thread holds only shared handles and
// runs until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/services/desktop/renderer_watchdog.hpp"

namespace kt {

class DesktopOps;

// Present with any value (even empty): the monitor thread is not started.
inline constexpr const char* kNoRendererWatchdogEnv = "KESTRUNE_TERMINAL_NO_RENDERER_WATCHDOG";

struct RendererWatchdogSettings {
  std::chrono::seconds heartbeat{10};  // the page's period; only reported
  std::chrono::seconds check{15};
  std::chrono::seconds overrun{30};
  std::chrono::seconds status_every{60};
  std::chrono::seconds threshold{120};
  std::chrono::seconds probe{10};
  std::chrono::milliseconds probe_poll{250};
  std::chrono::seconds storm_window{600};
  std::chrono::milliseconds step_limit{5000};  // each time-limited teardown step
};

// The live sessions a reload ends, in this order; each returns how many it ended. Forwards and
// SFTP run under the step limit; an empty step counts 0.
struct SessionTeardown {
  std::function<std::size_t()> stop_forwards;
  std::function<std::size_t()> cancel_managed;
  std::function<std::size_t()> disconnect_ssh;
  std::function<std::size_t()> kill_ptys;
  std::function<std::size_t()> disconnect_sftp;
};

struct ReloadDeps {
  DesktopOps* ops = nullptr;
  std::optional<SessionTeardown> teardown;  // nothing: no application state to tear down
  std::function<void()> clear_terminal_stream;
};

// The count as decimal text, or "timeout" when the step did not finish within the limit (it is
// abandoned where it stands).
std::string bounded_step(const char* name, const std::function<std::size_t()>& op, std::chrono::milliseconds limit);

// Marks the reload in the record, tears the sessions down, clears the terminal stream and asks
// the shell to reload the main web view. Blocks until the reload was requested or skipped.
void reload_webview(const ReloadDeps& deps, RendererWatchdog& watchdog, const std::string& reason,
                    std::uint64_t silent_secs, std::chrono::milliseconds step_limit = std::chrono::seconds(5));

class RendererMonitor {
 public:
  RendererMonitor(std::shared_ptr<RendererWatchdog> watchdog, ReloadDeps deps,
                  std::shared_ptr<std::atomic<bool>> updater_cleaned_up,
                  std::shared_ptr<std::atomic<bool>> install_in_progress, RendererWatchdogSettings settings = {});

  // One round after its sleep: the status line, then the decision. tick_gap is how long the
  // round's own sleep took.
  void after_sleep(Clock::Duration tick_gap);
  // Rounds until stop (the application's thread is never stopped).
  void run(std::stop_token stop);

 private:
  bool probe_answered();

  std::shared_ptr<RendererWatchdog> watchdog_;
  ReloadDeps deps_;
  std::shared_ptr<std::atomic<bool>> cleaned_up_, installing_;
  RendererWatchdogSettings s_;
  Clock::TimePoint status_clock_;
  bool unarmed_logged_ = false, hold_logged_ = false, storm_logged_ = false;
};

// The setup hook's step: honours kNoRendererWatchdogEnv, starts the detached thread and logs
// the start line (or the spawn failure, and goes on without a monitor).
void start_renderer_watchdog(std::shared_ptr<RendererWatchdog> watchdog, ReloadDeps deps,
                             std::shared_ptr<std::atomic<bool>> updater_cleaned_up,
                             std::shared_ptr<std::atomic<bool>> install_in_progress,
                             RendererWatchdogSettings settings = {});

}  // namespace kt

/*
 * Decides, once per check interval, whether a silent page is to be reloaded, and carries the
 * reload out. start_renderer_watchdog puts run on a detached thread; run measures its own sleep
 * and hands the length to after_sleep, which reads the shared heartbeat record and leaves at the
 * first reason not to act. Only a round that passes all those checks sends a probe, and only an
 * unanswered probe leads to reload_webview. The updater's two flags are read afresh in each round.
 */
#include "app/services/desktop/renderer_monitor.hpp"

#include <pthread.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/ports/desktop_ops.hpp"
#include "kt/runtime/with_timeout.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// Drops fractions of a millisecond and turns a negative duration into 0, which would otherwise
// become a huge unsigned number.
template <typename D>
std::uint64_t whole_ms(D d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::size_t run_step(const std::function<std::size_t()>& op) { return op ? op() : 0; }

}  // namespace

std::string bounded_step(const char* name, const std::function<std::size_t()>& op, std::chrono::milliseconds limit) {
  // The lambda owns a copy of op, because a step that overruns the limit may still be running
  // after this function has returned.
  auto r = with_timeout<std::size_t>(limit, [op](std::stop_token) { return run_step(op); });
  if (r) return std::to_string(*r);
  // The limit is logged in whole seconds, so one of 50 ms shows as 0.
  LOG_WARN("[RendererWatchdog] teardown step timed out — continuing with the rest step:{} timeout_secs:{}", name,
           std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  return "timeout";
}

void reload_webview(const ReloadDeps& deps, RendererWatchdog& watchdog, const std::string& reason,
                    std::uint64_t silent_secs, std::chrono::milliseconds step_limit) {
  // Noted before any teardown, so the storm window starts now and counts this attempt even if the
  // reload is later skipped or refused.
  const std::uint32_t attempt = watchdog.note_reload_issued();
  LOG_ERROR("[RendererWatchdog] tearing down sessions and reloading webview reason:{} silent_secs:{} attempt:{}",
            reason, silent_secs, attempt);
  if (deps.teardown) {
    const SessionTeardown& t = *deps.teardown;
    // Life cycles go before their connections, so nothing reconnects what the next step closes.
    std::string forwards = bounded_step("forwards", t.stop_forwards, step_limit);
    std::size_t managed = run_step(t.cancel_managed);
    std::size_t ssh = run_step(t.disconnect_ssh);
    std::size_t pty = run_step(t.kill_ptys);
    std::string sftp = bounded_step("sftp", t.disconnect_sftp, step_limit);
    LOG_INFO("[RendererWatchdog] sessions torn down forwards:{} managed:{} ssh:{} pty:{} sftp:{}", forwards, managed,
             ssh, pty, sftp);
  }
  // Done after the sessions have ended and before the reload is requested, and also when no window
  // is left to reload.
  if (deps.clear_terminal_stream) deps.clear_terminal_stream();
  if (!deps.ops || !deps.ops->has_main_window()) {
    LOG_ERROR("[RendererWatchdog] webview reload skipped — no main window");
    return;
  }
  if (auto r = deps.ops->reload_main_webview(); !r) {
    LOG_ERROR("[RendererWatchdog] webview reload failed err:{}", r.error().message);
    return;
  }
  LOG_INFO("[RendererWatchdog] webview reload issued attempt:{}", attempt);
}

// The watchdog must not be null: the status clock starts from its clock. That is read through the
// member, as the parameter has already been moved from.
RendererMonitor::RendererMonitor(std::shared_ptr<RendererWatchdog> watchdog, ReloadDeps deps,
                                 std::shared_ptr<std::atomic<bool>> updater_cleaned_up,
                                 std::shared_ptr<std::atomic<bool>> install_in_progress,
                                 RendererWatchdogSettings settings)
    : watchdog_(std::move(watchdog)),
      deps_(std::move(deps)),
      cleaned_up_(std::move(updater_cleaned_up)),
      installing_(std::move(install_in_progress)),
      s_(settings),
      status_clock_(watchdog_->clock().now()) {}

// Sends the probe script and then polls the record for a new beat. Any beat that changes the time
// counts, a late timer beat included. Without a window, or when the script cannot be run, the page
// counts as not answering and no time is spent waiting.
bool RendererMonitor::probe_answered() {
  Clock& clock = watchdog_->clock();
  if (!deps_.ops || !deps_.ops->has_main_window()) {
    LOG_WARN("[RendererWatchdog] probe skipped — no main window");
    return false;
  }
  // Read before the script is sent, so that a reply arriving during the call is still seen as a
  // change.
  const std::uint64_t before = watchdog_->last_beat_ms();
  if (auto r = deps_.ops->evaluate_in_main_webview(std::string(monitor_probe_script())); !r) {
    LOG_WARN("[RendererWatchdog] probe eval failed err:{}", r.error().message);
    return false;
  }
  // With the default settings this allows 40 polls of 250 ms within the 10 s.
  const auto deadline = clock.now() + s_.probe;
  while (clock.now() < deadline) {
    clock.sleep_for(std::stop_token{}, s_.probe_poll);
    if (watchdog_->last_beat_ms() != before) return true;
  }
  return false;
}

void RendererMonitor::after_sleep(Clock::Duration tick_gap) {
  Clock& clock = watchdog_->clock();
  const bool armed = watchdog_->armed();
  const std::uint64_t silence = watchdog_->silence_ms();
  const std::uint64_t silent_secs = silence / 1000;
  // Either flag alone makes the updater busy; a null handle counts as not set.
  const bool busy = (cleaned_up_ && cleaned_up_->load()) || (installing_ && installing_->load());
  const auto since_reload = watchdog_->since_last_reload_ms();

  // Comes before the decisions, so rounds that return early still report. With 15 s rounds the 60
  // s period falls on every fourth one.
  if (clock.now() - status_clock_ >= s_.status_every) {
    status_clock_ = clock.now();
    LOG_INFO(
        "[RendererWatchdog] status armed:{} beat_age_ms:{} timer_beats:{} probe_beats:{} tick_gap_ms:{} "
        "updater_busy:{} reloads:{}",
        armed, silence, watchdog_->timer_beats(), watchdog_->probe_beats(), whole_ms(tick_gap), busy,
        watchdog_->reloads());
  }

  const auto gap_secs = std::chrono::duration_cast<std::chrono::seconds>(tick_gap);
  // Compared in whole seconds: a gap of 29.9 s counts as 29 and is still a normal round.
  if (gap_secs >= s_.overrun) {
    LOG_INFO(
        "[RendererWatchdog] tick overran check interval — system sleep or starvation, resetting baseline "
        "tick_gap_secs:{}",
        gap_secs.count());
    watchdog_->reset_baseline();
    return;
  }
  if (silent_secs < static_cast<std::uint64_t>(s_.threshold.count())) {
    // Silence below the threshold ends the episode, so the next one may log its hold and storm
    // lines again. The unarmed warning is not reset and appears once per monitor.
    hold_logged_ = storm_logged_ = false;
    return;
  }
  if (!armed) {
    if (!unarmed_logged_)
      LOG_WARN("[RendererWatchdog] renderer has never sent a heartbeat since_secs:{} — not reloading an unarmed page",
               silent_secs);
    unarmed_logged_ = true;
    return;
  }
  if (busy) {
    if (!hold_logged_)
      LOG_WARN("[RendererWatchdog] renderer silent but the updater is mid-install/restart — holding silent_secs:{}",
               silent_secs);
    hold_logged_ = true;
    return;
  }
  // A reload 599.9 s ago counts as 599 and still holds; from 600 s on another one is allowed.
  // Before the first reload there is no value and this check is passed.
  if (since_reload && *since_reload / 1000 < static_cast<std::uint64_t>(s_.storm_window.count())) {
    if (!storm_logged_)
      LOG_ERROR(
          "[RendererWatchdog] renderer still silent after reload — storm guard, monitoring only silent_secs:{} "
          "last_reload_secs:{} window_secs:{}",
          silent_secs, *since_reload / 1000, s_.storm_window.count());
    storm_logged_ = true;
    return;
  }
  // Left until last because it runs script in the page and can block the round for the whole probe
  // time. The answer is itself a beat, so the silence starts again from there.
  if (probe_answered()) {
    LOG_WARN("[RendererWatchdog] heartbeat timer stalled but the eval probe answered — not reloading silent_secs:{}",
             silent_secs);
    return;
  }
  reload_webview(deps_, *watchdog_, "probe_unanswered", silent_secs, s_.step_limit);
}

void RendererMonitor::run(std::stop_token stop) {
  Clock& clock = watchdog_->clock();
  for (;;) {
    // Only the sleep is measured. Time spent in after_sleep on a probe or a slow teardown stays
    // out of the gap and cannot pass for a system sleep.
    const auto start = clock.now();
    if (!clock.sleep_for(stop, s_.check)) return;
    after_sleep(clock.now() - start);
  }
}

void start_renderer_watchdog(std::shared_ptr<RendererWatchdog> watchdog, ReloadDeps deps,
                             std::shared_ptr<std::atomic<bool>> updater_cleaned_up,
                             std::shared_ptr<std::atomic<bool>> install_in_progress,
                             RendererWatchdogSettings settings) {
  if (std::getenv(kNoRendererWatchdogEnv)) {
    LOG_INFO("[RendererWatchdog] disabled via {}", kNoRendererWatchdogEnv);
    return;
  }
  if (!watchdog) return;
  auto monitor = std::make_shared<RendererMonitor>(std::move(watchdog), std::move(deps), std::move(updater_cleaned_up),
                                                   std::move(install_in_progress), settings);
  try {
    // The lambda's shared pointer keeps the monitor alive once this function returns. deps.ops is
    // a plain pointer, so its object must outlive the detached thread.
    std::thread t([monitor] {
      pthread_setname_np(pthread_self(), "renderer-watchdog");
      monitor->run(std::stop_token{});
    });
    // A std::thread destroyed while still joinable ends the process, so it is detached before
    // leaving the scope.
    t.detach();
  } catch (const std::system_error& e) {
    LOG_ERROR("[RendererWatchdog] thread spawn failed err:{}", e.what());
    return;
  }
  LOG_INFO("[RendererWatchdog] started heartbeat:{}s check:{}s threshold:{}s probe:{}s storm_window:{}s",
           settings.heartbeat.count(), settings.check.count(), settings.threshold.count(), settings.probe.count(),
           settings.storm_window.count());
}

}  // namespace kt

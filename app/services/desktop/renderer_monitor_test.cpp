/*
 * Drives the monitor's decisions round by round on a manual clock, with a fake page and recorded
 * teardown steps. The fixture's round moves the clock by one check interval and runs after_sleep
 * on another thread, feeding it time while it waits for a probe. With default settings the eighth
 * 15 s round after a beat reaches the 120 s threshold, and most of the counts below follow from
 * that. The last test calls reload_webview directly, with a real 50 ms step limit.
 */
#include "app/services/desktop/renderer_monitor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "testing/support/fake_desktop.hpp"
#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// One monitor over a manual clock and a fake page. A round's probe wait sleeps on the clock, so
// run_round moves the clock while the round is parked on it.
struct Monitor : ::testing::Test {
  ManualClock clock;
  // Uses the clock declared above it, so the two must stay in this order.
  std::shared_ptr<RendererWatchdog> watchdog = std::make_shared<RendererWatchdog>(clock);
  testing::FakeDesktop page;
  std::shared_ptr<std::atomic<bool>> cleaned_up = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
  // Guards steps, which the round's threads append to and the test's thread reads.
  std::mutex mu;
  Lines steps;
  std::unique_ptr<RendererMonitor> monitor;

  Monitor() {
    ReloadDeps deps;
    deps.ops = &page;
    // Builds a step that records its name and returns a fixed count, so order and logged numbers
    // can both be checked.
    auto step = [this](const char* name, std::size_t n) {
      return [this, name, n] {
        std::lock_guard lk(mu);
        steps.push_back(name);
        return n;
      };
    };
    deps.teardown = SessionTeardown{.stop_forwards = step("forwards", 2),
                                    .cancel_managed = step("managed", 1),
                                    .disconnect_ssh = step("ssh", 1),
                                    .kill_ptys = step("pty", 3),
                                    .disconnect_sftp = step("sftp", 0)};
    deps.clear_terminal_stream = [this] {
      std::lock_guard lk(mu);
      steps.push_back("stream");
    };
    monitor = std::make_unique<RendererMonitor>(watchdog, deps, cleaned_up, installing);
  }

  // A round after a plain 15 s sleep (or the given gap).
  void round(Clock::Duration gap = 15s) {
    // The clock moves before the round starts, since after_sleep expects its sleep to be over.
    clock.advance(gap);
    auto done = std::async(std::launch::async, [&] { monitor->after_sleep(gap); });
    // Waits 1 ms of real time per turn and moves the clock by one poll step only while the round
    // is parked on it. An unanswered probe therefore ends after 40 steps, 10 s on the manual
    // clock.
    while (done.wait_for(1ms) != std::future_status::ready)
      if (clock.parked() > 0) clock.advance(250ms);
    done.get();
  }
  Lines taken_steps() {
    std::lock_guard lk(mu);
    return steps;
  }
  void answer_probes() {
    // Recognises the monitor's script by its source text and records the beat while the script
    // call is still running. The focus script does not contain that text.
    page.on_script = [this](const std::string& s) {
      if (s.find("source: 'probe'") != std::string::npos) watchdog->record_response("probe", std::nullopt);
    };
  }
};

TEST_F(Monitor, APageThatNeverBeatsIsNeverReloadedAndWarnsOnce) {
  testing::LogCapture logs;
  // Twelve rounds make 180 s. Rounds 8 to 12 are all past the threshold, yet only round 8, at 120
  // s, may warn.
  for (int i = 0; i < 12; ++i) round();
  EXPECT_EQ(logs.matching("never sent"),
            Lines{"[RendererWatchdog] renderer has never sent a heartbeat since_secs:120 — not reloading an unarmed "
                  "page"});
  EXPECT_TRUE(page.calls().empty());
  EXPECT_EQ(watchdog->reloads(), 0u);
}

TEST_F(Monitor, StatusLineEveryFourthPlainRound) {
  testing::LogCapture logs;
  watchdog->beat("timer");
  // The lines come from rounds 4 and 8, at 60 s and 120 s. Round 8 also goes on to reload the
  // silent page, but its status line is written first and so still shows no reloads.
  for (int i = 0; i < 8; ++i) round();
  EXPECT_EQ(logs.matching("status"),
            (Lines{"[RendererWatchdog] status armed:true beat_age_ms:60000 timer_beats:1 probe_beats:0 "
                   "tick_gap_ms:15000 updater_busy:false reloads:0",
                   "[RendererWatchdog] status armed:true beat_age_ms:120000 timer_beats:1 probe_beats:0 "
                   "tick_gap_ms:15000 updater_busy:false reloads:0"}));
}

TEST_F(Monitor, ABeatingPageIsLeftAlone) {
  watchdog->beat("boot");
  // The page beats after each round, so every check sees 15 s of silence although 300 s pass in
  // total.
  for (int i = 0; i < 20; ++i) {
    round();
    watchdog->beat("timer");
  }
  EXPECT_TRUE(page.calls().empty());
}

TEST_F(Monitor, AnAnsweredProbeRestartsTheSilenceWithoutReloading) {
  testing::LogCapture logs;
  answer_probes();
  watchdog->beat("boot");
  // Round 8 sends the only probe, and its answer sets the last beat to 120 s. Seven more rounds
  // bring the silence to about 105 s, and the next one crosses the threshold again.
  for (int i = 0; i < 8; ++i) round();
  EXPECT_EQ(page.calls(), Lines{"eval"});
  EXPECT_EQ(watchdog->probe_beats(), 1u);
  EXPECT_EQ(logs.matching("eval probe answered"),
            Lines{"[RendererWatchdog] heartbeat timer stalled but the eval probe answered — not reloading "
                  "silent_secs:120"});
  // The next probe waits for another full threshold of silence.
  for (int i = 0; i < 7; ++i) round();
  EXPECT_EQ(page.calls(), Lines{"eval"});
  round();
  EXPECT_EQ(page.calls(), (Lines{"eval", "eval"}));
  EXPECT_EQ(watchdog->reloads(), 0u);
}

TEST_F(Monitor, AFrozenPageIsTornDownThenReloadedAndTheStormGuardHolds) {
  testing::LogCapture logs;
  watchdog->beat("boot");
  for (int i = 0; i < 8; ++i) round();
  EXPECT_EQ(page.calls(), (Lines{"eval", "reload"}));
  EXPECT_EQ(taken_steps(), (Lines{"forwards", "managed", "ssh", "pty", "sftp", "stream"}));
  EXPECT_EQ(watchdog->reloads(), 1u);
  EXPECT_TRUE(watchdog->awaiting_recovery());
  // The reload happened after the 10 s probe wait, inside the eighth round.
  EXPECT_EQ(logs.matching("tearing down").size(), 1u);
  EXPECT_EQ(logs.matching("webview"),
            (Lines{"[RendererWatchdog] tearing down sessions and reloading webview reason:probe_unanswered "
                   "silent_secs:120 attempt:1",
                   "[RendererWatchdog] webview reload issued attempt:1"}));
  EXPECT_TRUE(logs.contains("INFO [RendererWatchdog] sessions torn down forwards:2 managed:1 ssh:1 pty:3 sftp:0"));

  // Still silent: one storm line for the whole window, then a second reload once it has passed.
  logs.clear();
  // The reload was noted at 130 s, so the first of these rounds sees 145 s of silence and a reload
  // 15 s old. After 38 rounds it is 570 s old, still inside the window.
  for (int i = 0; i < 38; ++i) round();
  EXPECT_EQ(logs.matching("storm guard"),
            Lines{"[RendererWatchdog] renderer still silent after reload — storm guard, monitoring only "
                  "silent_secs:145 last_reload_secs:15 window_secs:600"});
  EXPECT_EQ(watchdog->reloads(), 1u);
  round();  // 585 s after the reload
  EXPECT_EQ(watchdog->reloads(), 1u);
  // The guard holds only below 600 s, so exactly 600 s lets a new probe and reload through.
  round();  // 600 s after it
  EXPECT_EQ(watchdog->reloads(), 2u);
}

TEST_F(Monitor, TheUpdaterHoldsASilentPageOncePerEpisode) {
  testing::LogCapture logs;
  watchdog->beat("boot");
  // Rounds 8 to 12 are held by this flag and the four after them by the other one. It remains one
  // silent episode, so a single line is expected for both.
  installing->store(true);
  for (int i = 0; i < 12; ++i) round();
  installing->store(false);
  cleaned_up->store(true);
  for (int i = 0; i < 4; ++i) round();
  EXPECT_EQ(logs.matching("holding"),
            Lines{"[RendererWatchdog] renderer silent but the updater is mid-install/restart — holding "
                  "silent_secs:120"});
  // A beat ends the episode; the next silence is announced again.
  watchdog->beat("timer");
  // The first seven rounds are below the threshold and clear the logged mark; the eighth is held
  // and logs again.
  for (int i = 0; i < 8; ++i) round();
  EXPECT_EQ(logs.matching("holding").size(), 2u);
  EXPECT_TRUE(page.calls().empty());
}

TEST_F(Monitor, AnOverrunRoundResetsTheBaselineAndDecidesNothing) {
  testing::LogCapture logs;
  watchdog->beat("boot");
  // Without the reset, an hour of silence from an armed page would lead to a probe.
  round(3600s);
  EXPECT_EQ(logs.matching("overran"),
            Lines{"[RendererWatchdog] tick overran check interval — system sleep or starvation, resetting baseline "
                  "tick_gap_secs:3600"});
  EXPECT_EQ(watchdog->silence_ms(), 0u);
  // Just under the 30 s limit, as the gap is cut to 29 whole seconds.
  round(29900ms);
  EXPECT_EQ(logs.matching("overran").size(), 1u);
  EXPECT_TRUE(page.calls().empty());
}

TEST_F(Monitor, WithoutAWindowTheTeardownStillRunsAndTheReloadIsSkipped) {
  testing::LogCapture logs;
  // The probe then fails at once without running script, which counts as unanswered and leads on
  // to the teardown.
  page.window = false;
  watchdog->beat("boot");
  for (int i = 0; i < 8; ++i) round();
  EXPECT_EQ(taken_steps(), (Lines{"forwards", "managed", "ssh", "pty", "sftp", "stream"}));
  auto lines = logs.lines();
  // Gives the index of the first line holding the text, or lines.size() when there is none. A
  // result below lines.size() thus proves that the line was written.
  auto at = [&](std::string_view part) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(at("probe skipped — no main window"), at("tearing down"));
  EXPECT_LT(at("sessions torn down"), at("ERROR [RendererWatchdog] webview reload skipped — no main window"));
  EXPECT_LT(at("webview reload skipped"), lines.size());
}

TEST(RendererReload, AHungStepTimesOutAndTheRestStillRun) {
  testing::LogCapture logs;
  ManualClock clock;
  RendererWatchdog watchdog(clock);
  testing::FakeDesktop page;
  std::promise<void> release;
  // The step holds its own copy of the shared future, so it can go on waiting after reload_webview
  // has given up on it.
  auto hang = release.get_future().share();
  // The steps left out are empty functions and appear as 0 in the summary line.
  ReloadDeps deps{.ops = &page,
                  .teardown = SessionTeardown{.stop_forwards = [hang]() -> std::size_t {
                                                hang.wait();
                                                return 9;
                                              },
                                              .kill_ptys = [] { return std::size_t{4}; }},
                  .clear_terminal_stream = {}};
  reload_webview(deps, watchdog, "probe_unanswered", 130, 50ms);
  // Lets the abandoned step finish. The second reload below runs the same step, which now returns
  // without waiting.
  release.set_value();
  EXPECT_TRUE(
      logs.contains("WARN [RendererWatchdog] teardown step timed out — continuing with the rest "
                    "step:forwards timeout_secs:0"));
  EXPECT_TRUE(
      logs.contains("INFO [RendererWatchdog] sessions torn down forwards:timeout managed:0 ssh:0 pty:4 sftp:0"));
  EXPECT_EQ(page.calls(), Lines{"reload"});
  page.refuse = "view busy";
  reload_webview(deps, watchdog, "probe_unanswered", 140, 50ms);
  EXPECT_TRUE(logs.contains("ERROR [RendererWatchdog] webview reload failed err:view busy"));
  // The refused reload counts too, as the attempt is noted before its outcome is known.
  EXPECT_EQ(watchdog.reloads(), 2u);
}

}  // namespace
}  // namespace kt

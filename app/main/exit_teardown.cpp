/*
 * Decides which teardown steps an ending run still needs and runs them one after another, each
 * under its own limit. on_exit_requested() records the request in AppState before any step, and
 * on_final_exit() reads that flag, so a quit followed by the loop's end cleans up once. Both
 * request exit_stop before they check the updater's flag, which rules out every step.
 */
#include "app/main/exit_teardown.hpp"

#include <atomic>
#include <memory>

#include "app/dispatch/app_state.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {

ExitPlan plan_exit_cleanup(bool updater_cleanup_done, const std::vector<std::string>& active_shares) {
  if (updater_cleanup_done) return ExitPlan{.skip_all = true, .revoke_shares = false};
  return ExitPlan{.skip_all = false, .revoke_shares = !active_shares.empty()};
}

bool should_teardown_mesh_on_exit(bool updater_cleanup_done, bool exit_requested) {
  return !updater_cleanup_done && !exit_requested;
}

bool run_with_limit(Clock& clock, std::chrono::milliseconds limit, std::function<void(std::stop_token)> work) {
  struct Shared {
    std::stop_source work_stop;
    std::stop_source done;
  };
  // Owned jointly with the task, because abandoned work may still use both stop sources after this
  // function has returned.
  auto shared = std::make_shared<Shared>();
  executor().spawn([shared, work = std::move(work)] {
    try {
      work(shared->work_stop.get_token());
    } catch (const std::exception& e) {
      LOG_WARN("[Main] teardown step failed err:{}", e.what());
    }
    // Reached after a caught exception too, so a step that throws ends the wait early and counts
    // as finished.
    shared->done.request_stop();
  });
  // Wakes early when the work ends (done's stop), else after the limit on the clock.
  bool timed_out = clock.sleep_for(shared->done.get_token(), limit);
  // The work may end just as the limit passes; checking done again counts that as finished.
  if (timed_out && !shared->done.stop_requested()) {
    // Only a request: work that ignores its token runs on, so whatever it captured by reference
    // must outlive this call.
    shared->work_stop.request_stop();
    return false;
  }
  return true;
}

ExitHandler::ExitHandler(AppState& state, TeardownSteps steps, TeardownLimits limits, Clock* clock)
    : state_(state), steps_(std::move(steps)), limits_(limits), clock_(clock) {}

void ExitHandler::run(const char* name, std::chrono::milliseconds limit, const TeardownSteps::Step& step) {
  if (!step) return;
  Clock& c = clock_ ? *clock_ : clock();
  if (!run_with_limit(c, limit, step)) LOG_DEBUG("[Main] teardown step {} abandoned after {}ms", name, limit.count());
}

void ExitHandler::on_exit_requested() {
  state_.exit_requested->store(true);
  state_.exit_stop->request_stop();
  std::vector<std::string> shares =
      state_.active_shares ? state_.active_shares->snapshot() : std::vector<std::string>{};
  auto plan = plan_exit_cleanup(state_.updater_cleanup_done->load(), shares);
  if (plan.skip_all) {
    LOG_INFO("[Main] ExitRequested — skip all cleanup (updater already cleaned up before restart)");
    return;
  }
  LOG_INFO("[Main] ExitRequested — tearing down Mesh sidecar");
  run("mesh", limits_.mesh, steps_.mesh);
  run("rotation", limits_.rotation, steps_.rotation);
  run("vpn", limits_.vpn, steps_.vpn);
  if (plan.revoke_shares) {
    LOG_INFO("[Main] ExitRequested — revoking {} active share(s)", shares.size());
    if (steps_.revoke_share) {
      auto revoke = steps_.revoke_share;
      // One limit covers the whole list: with 3000 ms, a first revoke that hangs until the stop
      // leaves the others untried. The captures are copies because the task can outlast this call.
      run("shares", limits_.shares, [revoke, shares](std::stop_token st) {
        for (const auto& t : shares) {
          if (st.stop_requested()) break;
          revoke(t, st);
        }
      });
    }
  }
  if (state_.tracker && *state_.tracker) run("telemetry", limits_.telemetry, steps_.flush_telemetry);
}

// With the default limits the three waits add up to at most about 7 + 15 + 8 = 30 s.
void ExitHandler::on_final_exit() {
  state_.exit_stop->request_stop();
  if (!should_teardown_mesh_on_exit(state_.updater_cleanup_done->load(), state_.exit_requested->load())) return;
  run("rotation", limits_.rotation, steps_.rotation);
  LOG_INFO("[Main] event loop ended without ExitRequested (native terminate) — tearing down Mesh sidecar");
  run("mesh", limits_.mesh, steps_.mesh);
  run("proxy", limits_.proxy, steps_.restore_proxy);
}

}  // namespace kt

#include "app/main/exit_teardown.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/dispatch/app_state.hpp"

namespace kt {

class AppTracker;

namespace {

struct Log {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return steps;
  }
};

std::atomic<int> g_hanging{0};

// A step that never finishes on its own: it waits until the handler gives up on it.
void hang(std::stop_token st) {
  ++g_hanging;
  while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  --g_hanging;
}

struct Harness {
  AppState state;
  ManualClock clock;
  Log log;
  TeardownSteps steps;
  bool mesh_hangs = false, shares_hang = false;

  Harness() {
    steps.mesh = [this](std::stop_token st) {
      log.add("mesh");
      if (mesh_hangs) hang(st);
    };
    steps.rotation = [this](std::stop_token) { log.add("rotation"); };
    steps.vpn = [this](std::stop_token) { log.add("vpn"); };
    steps.revoke_share = [this](const std::string& t, std::stop_token st) {
      log.add("revoke " + t);
      if (shares_hang) hang(st);
    };
    steps.flush_telemetry = [this](std::stop_token) { log.add("telemetry"); };
    steps.restore_proxy = [this](std::stop_token) { log.add("proxy"); };
  }

  void fill_tracker() {
    static int dummy;
    state.tracker->set(std::shared_ptr<AppTracker>(reinterpret_cast<AppTracker*>(&dummy), [](AppTracker*) {}));
  }

  // Runs fn on its own thread; while a step hangs and the handler waits on the clock, moves
  // the clock by step (quick steps are never hurried past their limits).
  void drive(std::function<void()> fn, std::chrono::milliseconds step) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    // Small steps with a pause between them: a loaded machine that is slow to let an abandoned
    // step notice its stop then costs the run little extra clock time.
    while (!done) {
      if (g_hanging > 0 && clock.parked() > 0) clock.advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.join();
  }
};

TEST(ExitTeardown, PlanRules) {
  EXPECT_TRUE(plan_exit_cleanup(true, {"a"}).skip_all);
  EXPECT_FALSE(plan_exit_cleanup(true, {"a"}).revoke_shares);
  EXPECT_TRUE(plan_exit_cleanup(false, {"a"}).revoke_shares);
  EXPECT_FALSE(plan_exit_cleanup(false, {}).revoke_shares);
  EXPECT_TRUE(should_teardown_mesh_on_exit(false, false));
  EXPECT_FALSE(should_teardown_mesh_on_exit(true, false));
  EXPECT_FALSE(should_teardown_mesh_on_exit(false, true));
}

TEST(ExitTeardown, UpdaterCleanupSkipsEverything) {
  Harness h;
  h.state.updater_cleanup_done->store(true);
  ExitHandler ex(h.state, h.steps, {}, &h.clock);
  ex.on_exit_requested();
  ex.on_final_exit();
  EXPECT_TRUE(h.log.get().empty());
  EXPECT_TRUE(h.state.exit_requested->load());
}

TEST(ExitTeardown, ExitRequestRunsTheStepsInOrder) {
  Harness h;
  h.fill_tracker();
  ExitHandler ex(h.state, h.steps, {}, &h.clock);
  ex.on_exit_requested();
  EXPECT_EQ(h.log.get(), (std::vector<std::string>{"mesh", "rotation", "vpn", "telemetry"}));
  // The final exit after a request does nothing more.
  ex.on_final_exit();
  EXPECT_EQ(h.log.get().size(), 4u);
}

TEST(ExitTeardown, NoTelemetryFlushBeforeTheSlotIsFilled) {
  Harness h;
  ExitHandler ex(h.state, h.steps, {}, &h.clock);
  ex.on_exit_requested();
  EXPECT_EQ(h.log.get(), (std::vector<std::string>{"mesh", "rotation", "vpn"}));
}

TEST(ExitTeardown, HungStepsAreAbandonedAtTheirLimits) {
  Harness h;
  h.mesh_hangs = true;
  h.shares_hang = true;
  h.fill_tracker();
  for (auto t : {"t1", "t2", "t3"}) h.state.active_shares->insert(t);
  ExitHandler ex(h.state, h.steps, {}, &h.clock);
  auto start = h.clock.now();
  h.drive([&] { ex.on_exit_requested(); }, std::chrono::milliseconds(100));
  // The hung share revocation took the whole 3 s, so the later tokens were never tried.
  EXPECT_EQ(h.log.get(), (std::vector<std::string>{"mesh", "rotation", "vpn", "revoke t1", "telemetry"}));
  auto waited = h.clock.now() - start;
  EXPECT_GE(waited, std::chrono::seconds(15 + 3));
  // A few extra clock steps may land while an abandoned step notices its stop.
  EXPECT_LE(waited, std::chrono::seconds(15 + 3 + 4));
}

TEST(ExitTeardown, FinalExitWithoutRequest) {
  Harness h;
  for (auto t : {"t1"}) h.state.active_shares->insert(t);
  ExitHandler ex(h.state, h.steps, {}, &h.clock);
  ex.on_final_exit();
  EXPECT_EQ(h.log.get(), (std::vector<std::string>{"rotation", "mesh", "proxy"}));
}

// Start-up work still waiting for its turn watches this stop: every way exit begins requests it,
// before any teardown step runs.
TEST(ExitTeardown, EveryWayOfExitingStopsWaitingStartUpWork) {
  struct Case {
    const char* what;
    bool updater_cleanup_done;
    bool request;
  } cases[] = {{"exit request", false, true},
               {"exit request after the updater's clean-up", true, true},
               {"final exit without a request", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.state.updater_cleanup_done->store(c.updater_cleanup_done);
    bool stopped_before_first_step = false;
    auto first = h.steps.mesh;
    h.steps.mesh = [&, first](std::stop_token st) {
      stopped_before_first_step = h.state.exit_stop->stop_requested();
      if (first) first(st);
    };
    h.steps.rotation = [&, next = h.steps.rotation](std::stop_token st) {
      stopped_before_first_step = stopped_before_first_step || h.state.exit_stop->stop_requested();
      if (next) next(st);
    };
    ExitHandler ex(h.state, h.steps, {}, &h.clock);
    EXPECT_FALSE(h.state.exit_stop->stop_requested());
    if (c.request) {
      ex.on_exit_requested();
    } else {
      ex.on_final_exit();
    }
    EXPECT_TRUE(h.state.exit_stop->stop_requested());
    if (!c.updater_cleanup_done) {
      EXPECT_TRUE(stopped_before_first_step);
    }
  }
}

TEST(ExitTeardown, RunWithLimitReportsTimeOutAndStopsTheWork) {
  ManualClock clock;
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> ok{true};
  std::thread t([&] {
    ok = run_with_limit(clock, std::chrono::seconds(8), [&](std::stop_token st) {
      hang(st);
      saw_stop = true;
    });
  });
  while (clock.sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock.advance(std::chrono::seconds(8));
  t.join();
  EXPECT_FALSE(ok);
  for (int i = 0; i < 1000 && !saw_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(run_with_limit(clock, std::chrono::seconds(8), [](std::stop_token) {}));
}

}  // namespace
}  // namespace kt

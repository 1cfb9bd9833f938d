#include "kt/runtime/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>

#include "kt/runtime/task_failure.hpp"
#include "kt/runtime/with_timeout.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;

// What the reporter was given, for the test that swaps it in.
std::mutex g_reported_mu;
std::vector<std::string> g_reported;
void record_failure(std::string_view what) {
  std::lock_guard lk(g_reported_mu);
  g_reported.emplace_back(what);
}
std::vector<std::string> reported() {
  std::lock_guard lk(g_reported_mu);
  return g_reported;
}

struct ReporterSwap {
  TaskFailureReporter previous = set_task_failure_reporter(&record_failure);
  ~ReporterSwap() { set_task_failure_reporter(previous); }
};

TEST(Executor, TasksRunAtOnceEvenWhenEveryWorkerIsBusy) {
  Executor ex(1, 64);
  // Each task waits for all the others: this finishes only if none waits for a free worker.
  constexpr int kTasks = 16;
  std::latch all_started(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ex.spawn([&] {
      all_started.arrive_and_wait();
      ++finished;
    });
  }
  EXPECT_EQ(ex.block_on([] { return 6 * 7; }), 42);
  auto sum = ex.submit([] { return std::string("done"); });
  EXPECT_EQ(sum.get(), "done");
  ex.shutdown(5s);
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(Executor, AThrowingTaskIsReportedAndTheWorkerCarriesOn) {
  ReporterSwap swap;
  g_reported.clear();
  Executor ex(1, 1);  // one worker: the tasks after the throws run on the same thread
  ex.spawn([] { throw std::runtime_error("boom"); });
  ex.spawn([] { throw 7; });
  auto after = ex.submit([] { return std::this_thread::get_id(); });
  EXPECT_NE(after.get(), std::this_thread::get_id());
  EXPECT_EQ(reported(), (std::vector<std::string>{"boom", "an exception that is not a std::exception"}));

  // submit() hands the exception to its future; the reporter is not involved.
  auto failing = ex.submit([]() -> int { throw std::logic_error("to the caller"); });
  EXPECT_THROW(
      {
        try {
          failing.get();
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "to the caller");
          throw;
        }
      },
      std::logic_error);
  EXPECT_EQ(reported().size(), 2u);
}

TEST(Executor, ShutdownWaitsForRunningTasksDropsQueuedOnesAndRefusesNewOnes) {
  Executor ex(1, 1);
  std::latch running(1);
  std::atomic<bool> release{false}, finished{false}, queued_ran{false}, late_ran{false};
  ex.spawn([&] {
    running.count_down();
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  running.wait();
  // The only worker is busy, so this one waits in the queue. When shutdown drops it, its
  // captures are destroyed, and that destructor spawns (refused, and no deadlock on the lock).
  struct SpawnsOnDestroy {
    Executor* ex = nullptr;
    std::atomic<bool>* late_ran = nullptr;
    ~SpawnsOnDestroy() {
      if (ex) ex->spawn([r = late_ran] { *r = true; });
    }
  };
  auto guard = std::make_shared<SpawnsOnDestroy>();
  guard->ex = &ex;
  guard->late_ran = &late_ran;
  ex.spawn([&, guard] { queued_ran = true; });
  guard.reset();
  // A submitted one dropped the same way tells its waiter, in words, instead of a broken promise.
  auto dropped = ex.submit([&] {
    queued_ran = true;
    return 7;
  });

  // A task stuck past the limit is left behind: shutdown returns after the wait.
  const auto t0 = std::chrono::steady_clock::now();
  ex.shutdown(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_FALSE(finished);
  EXPECT_EQ(ex.threads(), 1u);

  // Once it can end, shutdown drains it: it runs to its end before shutdown returns.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  ex.shutdown(5s);
  releaser.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(ex.threads(), 0u);
  EXPECT_FALSE(queued_ran);
  ASSERT_EQ(dropped.wait_for(0s), std::future_status::ready);
  try {
    dropped.get();
    ADD_FAILURE() << "a dropped task gave a result";
  } catch (const ExecutorStopped& e) {
    EXPECT_STREQ(e.what(), "the application is shutting down");
  }
  EXPECT_FALSE(ex.spawn([&] { late_ran = true; }));
  EXPECT_FALSE(late_ran);
  // A thread of its own that outlived the drain still gets its result, on itself: a refused
  // future would throw in a thread nobody catches in, and end the process at exit.
  auto late = ex.submit([] { return std::this_thread::get_id(); });
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(late.get(), std::this_thread::get_id());
  auto bounded = with_timeout<int>(5s, [](std::stop_token) { return 1; }, ex);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message, "the application is shutting down");
}

}  // namespace
}  // namespace kt

#include "app/main/startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kt {
namespace {

using namespace std::chrono_literals;

// At exit, command bodies and abandoned teardown steps still run on the executor with
// references into the state; the drain says whether the state may go.
TEST(ExitDrain, RunningTasksFinishBeforeTheDrainReturnsAndQueuedOnesAreDropped) {
  Executor ex(0);
  std::atomic<bool> started{false}, finished{false}, late{false};
  ex.spawn([&] {
    started = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  EXPECT_TRUE(drain_executor_before_exit(ex, 5s));
  EXPECT_TRUE(finished);
  EXPECT_EQ(ex.threads(), 0u);
  // Nothing starts once the drain has begun.
  ex.spawn([&] { late = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(late);
}

TEST(ExitDrain, AStuckTaskIsReportedOnceTheLimitHasPassed) {
  Executor ex(0);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};
  ex.spawn([&started, released] {
    started = true;
    released.wait();
  });
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(drain_executor_before_exit(ex, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  release.set_value();
}

}  // namespace
}  // namespace kt

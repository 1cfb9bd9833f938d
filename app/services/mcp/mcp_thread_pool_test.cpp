#include "app/services/mcp/mcp_thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kt {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until released, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool open = false;

  std::function<void()> job() {
    return [this] {
      std::unique_lock lk(mu);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    };
  }
  bool wait_running(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return running == n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool wait_done(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return done == n; });
  }
};

TEST(OnDemandThreadPool, StartsThreadsOnlyForConnectionsThatFindNoneIdleUpToTheCap) {
  OnDemandThreadPool pool(3);
  EXPECT_EQ(pool.threads(), 0u);

  // Three held connections run at once, each on its own new thread.
  Gate held;
  for (int i = 0; i < 3; ++i) pool.enqueue(held.job());
  ASSERT_TRUE(held.wait_running(3));
  EXPECT_EQ(pool.threads(), 3u);

  // A fourth waits for a free thread instead of passing the cap, and runs once one is free.
  pool.enqueue(held.job());
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(held.mu);
    EXPECT_EQ(held.running, 3);
  }
  EXPECT_EQ(pool.threads(), 3u);
  held.release();
  ASSERT_TRUE(held.wait_done(4));
  EXPECT_EQ(held.peak, 3);

  // Later connections one at a time reuse the idle threads.
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    pool.enqueue([&] { ++ran; });
    for (int spin = 0; spin < 500 && ran.load() <= i; ++spin) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(OnDemandThreadPool, ShutdownRunsWhatIsQueuedAndJoins) {
  std::atomic<int> ran{0};
  {
    OnDemandThreadPool pool(1);
    Gate held;
    pool.enqueue(held.job());
    ASSERT_TRUE(held.wait_running(1));
    for (int i = 0; i < 5; ++i) pool.enqueue([&] { ++ran; });
    held.release();
    pool.shutdown();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(pool.threads(), 0u);
  }  // the destructor after an explicit shutdown has nothing left to join
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace kt

// Clock: the one source of time for rules measured in seconds or minutes, so tests can run a
// 30-minute rule instantly. SystemClock is the real one; ManualClock moves only when told and
// wakes sleepers when it does. Both are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace kt {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Sleeps for d or until stop is requested; returns false when stopped early.
  virtual bool sleep_for(std::stop_token stop, Duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(std::stop_token stop, Duration d) override;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = std::chrono::system_clock::now());
  TimePoint now() const override;
  WallTime wall_now() const override;
  bool sleep_for(std::stop_token stop, Duration d) override;
  void advance(Duration d);
  // Number of threads currently sleeping on this clock (lets a test wait until a loop is parked).
  int sleepers() const;
  // Those of them whose time is still ahead: one the clock has already reached counts among
  // sleepers() until its thread runs again, so a test that moves the clock while anyone is
  // parked must ask this, or it moves it twice for one sleep on a slow machine.
  int parked() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Duration offset_{};
  TimePoint base_;
  WallTime wall_base_;
  std::multiset<Duration> deadlines_;  // one for each thread sleeping, when it is to wake
};

// The process-wide clock; tests may replace it before services start.
Clock& clock();
void set_clock(std::shared_ptr<Clock> c);

// Interruptible sleep on the real clock, for loops that must never hold up shutdown.
bool sleep_for(std::stop_token stop, Clock::Duration d);

}  // namespace kt

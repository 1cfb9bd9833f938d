/*
 * Implements real and manually driven time, plus the process-wide clock that the free sleep_for
 * goes through, so an installed ManualClock governs those sleeps too. In ManualClock one mutex
 * guards the offset and the deadlines: sleepers register a deadline and wait, and advance moves
 * the offset and wakes them to recheck.
 */
#include "kt/runtime/clock.hpp"

#include <atomic>
#include <iterator>

namespace kt {

bool SystemClock::sleep_for(std::stop_token stop, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is never true, so only the timeout or a stop ends the wait, and the stop check
  // decides the result.
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

ManualClock::ManualClock(WallTime wall_start) : base_(std::chrono::steady_clock::now()), wall_base_(wall_start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lk(mu_);
  return base_ + offset_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

bool ManualClock::sleep_for(std::stop_token stop, Duration d) {
  std::unique_lock lk(mu_);
  const Duration deadline = offset_ + d;
  auto mine = deadlines_.insert(deadline);
  cv_.notify_all();
  bool reached = cv_.wait(lk, stop, [&] { return offset_ >= deadline; });
  // Erasing by iterator removes this thread's entry alone, even when others share the same
  // deadline.
  deadlines_.erase(mine);
  return reached;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  cv_.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(deadlines_.size());
}

int ManualClock::parked() const {
  std::lock_guard lk(mu_);
  // upper_bound skips deadlines equal to the offset: at offset 10 with deadlines 10 and 15,
  // sleepers() gives 2 and parked() 1.
  return static_cast<int>(std::distance(deadlines_.upper_bound(offset_), deadlines_.end()));
}

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock> g_clock = std::make_shared<SystemClock>();
}  // namespace

Clock& clock() {
  std::lock_guard lk(g_clock_mu);
  return *g_clock;
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(c);
}

bool sleep_for(std::stop_token stop, Clock::Duration d) { return clock().sleep_for(std::move(stop), d); }

}  // namespace kt

/*
 * Grants shared and exclusive holds through a ticket queue guarded by one mutex and one condition
 * variable. The locking calls go through acquire(), which draws a ticket and waits until serving_
 * reaches it and the present holders allow entry. The unlock calls drop the hold and wake the
 * waiters, which each test their own ticket again.
 */
#include "kt/runtime/rw_lock.hpp"

#include <set>

namespace kt {

namespace {
constexpr auto kMeanwhileEvery = std::chrono::milliseconds(20);
}  // namespace

bool FairRwLock::acquire(bool exclusive, std::optional<std::chrono::steady_clock::time_point> deadline,
                         const std::function<void()>& meanwhile) {
  std::unique_lock lk(mu_);
  const std::uint64_t ticket = next_ticket_++;
  auto admissible = [&] {
    if (serving_ != ticket) return false;
    return exclusive ? (!writer_ && readers_ == 0) : !writer_;
  };
  if (deadline) {
    bool admitted = false;
    while (!admitted) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) break;
      // Without meanwhile one sleep lasts up to the deadline; with it the sleep is cut into slices
      // so that the callback gets its turns.
      const auto wake = meanwhile ? std::min(*deadline, now + kMeanwhileEvery) : *deadline;
      admitted = cv_.wait_until(lk, wake, admissible);
      if (!admitted && meanwhile && std::chrono::steady_clock::now() < *deadline) {
        lk.unlock();
        meanwhile();
        lk.lock();
      }
    }
    // The loop body is skipped when the deadline has already passed, so this last test lets a zero
    // wait still take a free lock.
    if (!admitted && !admissible()) {
      // Leave a hole in the queue: if we are at the head, pass the turn on; otherwise the turn
      // is passed when it reaches us (recorded as abandoned).
      if (serving_ == ticket) {
        ++serving_;
      } else {
        abandoned_.insert(ticket);
      }
      skip_abandoned();
      cv_.notify_all();
      return false;
    }
  } else {
    cv_.wait(lk, admissible);
  }
  ++serving_;
  skip_abandoned();
  if (exclusive)
    writer_ = true;
  else
    ++readers_;
  cv_.notify_all();  // a following reader may enter now
  return true;
}

void FairRwLock::skip_abandoned() {
  // With serving_ at 5 and tickets 5 and 6 abandoned, both are erased and serving_ stops at 7. The
  // set is ordered, so only its first entry needs comparing.
  while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
    abandoned_.erase(abandoned_.begin());
    ++serving_;
  }
}

void FairRwLock::lock_shared() { acquire(false, std::nullopt); }
void FairRwLock::lock() { acquire(true, std::nullopt); }

bool FairRwLock::try_lock_for(std::chrono::milliseconds d) {
  return acquire(true, std::chrono::steady_clock::now() + d);
}
bool FairRwLock::try_lock_shared_for(std::chrono::milliseconds d) {
  return acquire(false, std::chrono::steady_clock::now() + d);
}
bool FairRwLock::try_lock_until(std::chrono::steady_clock::time_point deadline, const std::function<void()>& meanwhile) {
  return acquire(true, deadline, meanwhile);
}

void FairRwLock::unlock_shared() {
  std::lock_guard lk(mu_);
  --readers_;
  cv_.notify_all();
}

void FairRwLock::unlock() {
  std::lock_guard lk(mu_);
  writer_ = false;
  cv_.notify_all();
}

}  // namespace kt

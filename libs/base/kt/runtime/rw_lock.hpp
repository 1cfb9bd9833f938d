// FairRwLock: a reader-writer lock that admits waiters strictly in arrival order, so a writer
// (login, logout) is never starved by a stream of readers (account work), and readers that arrive
// after a waiting writer wait behind it. Thread-safe; not recursive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace kt {

class FairRwLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  // Gives up after d; true when the lock was taken.
  bool try_lock_for(std::chrono::milliseconds d);
  bool try_lock_shared_for(std::chrono::milliseconds d);
  // The exclusive side by `deadline`, keeping its place in the queue and calling `meanwhile`
  // (without the lock's own mutex) every 20 ms while it waits; true when the lock was taken.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline, const std::function<void()>& meanwhile);

  class SharedGuard {
   public:
    explicit SharedGuard(FairRwLock& l) : l_(&l) { l.lock_shared(); }
    SharedGuard(SharedGuard&& o) noexcept : l_(o.l_) { o.l_ = nullptr; }
    SharedGuard& operator=(SharedGuard&&) = delete;
    ~SharedGuard() {
      if (l_) l_->unlock_shared();
    }

   private:
    FairRwLock* l_;
  };
  class UniqueGuard {
   public:
    explicit UniqueGuard(FairRwLock& l) : l_(&l) { l.lock(); }
    UniqueGuard(FairRwLock& l, std::adopt_lock_t) : l_(&l) {}
    UniqueGuard(UniqueGuard&& o) noexcept : l_(o.l_) { o.l_ = nullptr; }
    UniqueGuard& operator=(UniqueGuard&&) = delete;
    ~UniqueGuard() {
      if (l_) l_->unlock();
    }

   private:
    FairRwLock* l_;
  };
  SharedGuard read() { return SharedGuard(*this); }
  UniqueGuard write() { return UniqueGuard(*this); }

 private:
  // Ticket scheme: each arrival takes a ticket; the head of the queue is served when
  // compatible with the current holders. Consecutive readers at the head enter together.
  bool acquire(bool exclusive, std::optional<std::chrono::steady_clock::time_point> deadline,
               const std::function<void()>& meanwhile = {});

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;  // lowest ticket not yet admitted
  int readers_ = 0;
  bool writer_ = false;
  std::set<std::uint64_t> abandoned_;
  void skip_abandoned();
};

}  // namespace kt

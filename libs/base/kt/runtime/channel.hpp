// Channel<T>: a bounded multi-producer, multi-consumer queue. send() waits while full (or fails
// with try_send), recv() waits while empty; close() wakes everyone: senders fail, receivers drain
// what is left and then get nothing. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kt {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  bool send(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Fails at once when full or closed.
  bool try_send(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return pop_locked();
  }

  std::optional<T> recv_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    not_empty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
    return pop_locked();
  }

  // Waits while empty, then takes everything waiting in one step (a consumer that handles a
  // burst at a time); empty once closed and drained.
  std::deque<T> recv_all() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    std::deque<T> out;
    out.swap(q_);
    not_full_.notify_all();
    return out;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    return pop_locked();
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace kt

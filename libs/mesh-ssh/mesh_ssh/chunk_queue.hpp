// The hand-over between a connection's owner thread and the threads of its processes: a queue
// of byte chunks (closed when its sender goes away, optionally bounded so a fast producer waits)
// and a one-shot close signal that fires when its sender goes away. Both expose an eventfd so a
// thread can poll them beside a socket, a pipe or a process. Thread-safe.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace mesh_ssh {

struct OneShot;

class ChunkQueue {
 public:
  // limit_bytes 0: unbounded.
  explicit ChunkQueue(std::size_t limit_bytes = 0)
      : limit_(limit_bytes), efd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ChunkQueue() { ::close(efd_); }
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // False when the receiver has gone (or the queue is closed).
  bool push(std::string chunk) {
    std::unique_lock lk(mu_);
    if (limit_) cv_.wait(lk, [&] { return receiver_gone_ || closed_ || bytes_ < limit_; });
    if (receiver_gone_ || closed_) return false;
    bytes_ += chunk.size();
    q_.push_back(std::move(chunk));
    signal_locked();
    cv_.notify_all();
    return true;
  }
  // Waits for a chunk; none once the queue is closed and drained.
  std::optional<std::string> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return take_locked();
  }
  // A chunk if one is there; `ended` tells a closed and drained queue from an empty one.
  std::optional<std::string> try_pop(bool& ended) {
    std::lock_guard lk(mu_);
    auto c = take_locked();
    ended = !c && closed_;
    return c;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    signal_locked();
    cv_.notify_all();
  }
  void receiver_gone() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    cv_.notify_all();
    fire_room_locked();
  }
  int fd() const { return efd_; }
  // Bytes waiting for the receiver.
  std::size_t queued() {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  bool has_receiver() {
    std::lock_guard lk(mu_);
    return !receiver_gone_;
  }
  // Fires `signal` once the queue holds fewer than `below` bytes, or its receiver has gone (at
  // once when that is already so): for a producer that stopped taking input until there is room.
  void notify_room(std::shared_ptr<OneShot> signal, std::size_t below) {
    std::lock_guard lk(mu_);
    room_signal_ = std::move(signal);
    room_below_ = below;
    if (receiver_gone_ || bytes_ < below) fire_room_locked();
  }

 private:
  void signal_locked() {
    std::uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }
  std::optional<std::string> take_locked() {
    std::optional<std::string> c;
    if (!q_.empty()) {
      c = std::move(q_.front());
      q_.pop_front();
      bytes_ -= c->size();
      cv_.notify_all();
      if (bytes_ < room_below_) fire_room_locked();
    }
    if (q_.empty() && !closed_) {
      std::uint64_t v;
      (void)!::read(efd_, &v, sizeof v);
    }
    return c;
  }

  inline void fire_room_locked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  std::size_t bytes_ = 0;
  std::size_t limit_;
  std::shared_ptr<OneShot> room_signal_;
  std::size_t room_below_ = 0;
  bool closed_ = false;
  bool receiver_gone_ = false;
  int efd_;
};

// Closes the queue when dropped.
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<ChunkQueue> q) : q_(std::move(q)) {}
  QueueSender(QueueSender&&) = default;
  QueueSender& operator=(QueueSender&& o) {
    reset();
    q_ = std::move(o.q_);
    return *this;
  }
  ~QueueSender() { reset(); }
  bool send(std::string chunk) const { return q_ && q_->push(std::move(chunk)); }
  void reset() {
    if (q_) q_->close();
    q_.reset();
  }
  explicit operator bool() const { return q_ != nullptr; }
  const std::shared_ptr<ChunkQueue>& queue() const { return q_; }

 private:
  std::shared_ptr<ChunkQueue> q_;
};

// Tells producers to stop when dropped.
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<ChunkQueue> q) : q_(std::move(q)) {}
  QueueReceiver(QueueReceiver&&) = default;
  ~QueueReceiver() {
    if (q_) q_->receiver_gone();
  }
  ChunkQueue& operator*() const { return *q_; }
  ChunkQueue* operator->() const { return q_.get(); }

 private:
  std::shared_ptr<ChunkQueue> q_;
};

struct OneShot {
  OneShot() : efd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~OneShot() { ::close(efd); }
  void fire() {
    std::uint64_t one = 1;
    (void)!::write(efd, &one, sizeof one);
  }
  int efd;
};

inline void ChunkQueue::fire_room_locked() {
  if (room_signal_) std::exchange(room_signal_, nullptr)->fire();
}

// Fires the signal when dropped.
class CloseSender {
 public:
  explicit CloseSender(std::shared_ptr<OneShot> s) : s_(std::move(s)) {}
  CloseSender(CloseSender&&) = default;
  CloseSender& operator=(CloseSender&& o) {
    if (s_) s_->fire();
    s_ = std::move(o.s_);
    return *this;
  }
  ~CloseSender() {
    if (s_) s_->fire();
  }

 private:
  std::shared_ptr<OneShot> s_;
};

}  // namespace mesh_ssh

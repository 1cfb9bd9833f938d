// Outbox: the handle through which the threads of one connection send on its SSH channels. Only
// the connection's owner thread touches libssh: it takes the queued operations, writes data as
// the peer's window allows, and credits what it wrote, so a producer that runs ahead of the
// channel waits (at most kChannelBacklog bytes queued per channel). Every send fails once the
// channel or the connection is gone. Thread-safe.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "mesh_ssh/chunk_queue.hpp"

namespace mesh_ssh {

inline constexpr std::size_t kChannelBacklog = 1 << 20;

struct OutOp {
  enum class Kind { Data, Stderr, ExitStatus, Eof, Close };
  Kind kind;
  std::uint32_t channel;
  std::string bytes;
  std::uint32_t code = 0;
};

class Outbox {
 public:
  Outbox() : efd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Outbox() { ::close(efd_); }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  bool send_data(std::uint32_t ch, std::string bytes, bool is_stderr = false) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return shut_ || dead_.count(ch) || backlog_[ch] < kChannelBacklog; });
    if (shut_ || dead_.count(ch)) return false;
    backlog_[ch] += bytes.size();
    push_locked({is_stderr ? OutOp::Kind::Stderr : OutOp::Kind::Data, ch, std::move(bytes)});
    return true;
  }
  bool send_exit_status(std::uint32_t ch, std::uint32_t code) { return push({OutOp::Kind::ExitStatus, ch, {}, code}); }
  bool send_eof(std::uint32_t ch) { return push({OutOp::Kind::Eof, ch, {}}); }
  bool close_channel(std::uint32_t ch) { return push({OutOp::Kind::Close, ch, {}}); }

  // ---- the owner thread ----
  int fd() const { return efd_; }
  std::deque<OutOp> take() {
    std::lock_guard lk(mu_);
    std::uint64_t v;
    (void)!::read(efd_, &v, sizeof v);
    return std::exchange(ops_, {});
  }
  void credit(std::uint32_t ch, std::size_t n) {
    std::lock_guard lk(mu_);
    auto& b = backlog_[ch];
    b = n > b ? 0 : b - n;
    cv_.notify_all();
  }
  void mark_dead(std::uint32_t ch) {
    std::lock_guard lk(mu_);
    dead_.insert(ch);
    backlog_.erase(ch);
    if (auto it = ends_.find(ch); it != ends_.end()) {
      it->second->fire();
      ends_.erase(it);
    }
    cv_.notify_all();
  }
  void shut() {
    std::lock_guard lk(mu_);
    shut_ = true;
    ops_.clear();
    for (auto& [ch, end] : ends_) end->fire();
    ends_.clear();
    cv_.notify_all();
  }
  // A signal that fires when the channel or the whole connection is gone (at once when it
  // already is), for a thread that waits on something other than the channel.
  std::shared_ptr<OneShot> end_signal(std::uint32_t ch) {
    auto end = std::make_shared<OneShot>();
    std::lock_guard lk(mu_);
    if (shut_ || dead_.count(ch))
      end->fire();
    else
      ends_[ch] = end;
    return end;
  }

 private:
  bool push(OutOp op) {
    std::lock_guard lk(mu_);
    if (shut_ || dead_.count(op.channel)) return false;
    push_locked(std::move(op));
    return true;
  }
  void push_locked(OutOp op) {
    ops_.push_back(std::move(op));
    std::uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<OutOp> ops_;
  std::unordered_map<std::uint32_t, std::size_t> backlog_;
  std::set<std::uint32_t> dead_;
  std::unordered_map<std::uint32_t, std::shared_ptr<OneShot>> ends_;
  bool shut_ = false;
  int efd_;
};

}  // namespace mesh_ssh

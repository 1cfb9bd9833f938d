// Registry records of SshService, shared by its implementation files (not for other users).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app/services/ssh/ssh_service.hpp"
#include "kt/runtime/channel.hpp"

namespace kt {

using CmdQueue = Channel<SessionCmd>;
inline constexpr std::size_t kSessionQueueCapacity = 64;

// The renderer's terminal size, reported before (or after) the shell opens, with a wake-up that
// keeps one permit: a size stored while nobody waits ends the next wait at once.
struct SshService::InitialSizeSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
  bool permit = false;

  void notify() {
    {
      std::lock_guard lk(mu);
      permit = true;
    }
    cv.notify_all();
  }
  // True when woken (the permit is consumed), false when the time passed.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    bool woken = cv.wait_for(lk, d, [&] { return permit; });
    permit = false;
    return woken;
  }
};

// A staged connection's client handle; emptied by whoever takes the connection away.
struct SshService::StagedHandle {
  std::mutex mu;
  std::shared_ptr<SshClient> client;
};

struct StagingEntry {
  std::shared_ptr<SshService::StagedHandle> handle;
  SshConnectParams params;
  std::uint64_t owner = 0;  // the connecting caller's token, 0 for none
};

// A sending end of a session's command queue. Copies share one sender; when the last copy goes
// the queue closes and the actor ends with "command channel closed".
class SshService::CommandSender {
 public:
  CommandSender() = default;
  CommandSender(std::shared_ptr<CmdQueue> queue, std::function<void()> wake)
      : state_(std::make_shared<State>(std::move(queue), std::move(wake))) {}

  // Waits for room; false when the queue is closed.
  bool send(SessionCmd cmd) const {
    if (!state_ || !state_->queue->send(std::move(cmd))) return false;
    state_->wake();
    return true;
  }
  // Never waits; false when full or closed.
  bool try_send(SessionCmd cmd) const {
    if (!state_ || !state_->queue->try_send(std::move(cmd))) return false;
    state_->wake();
    return true;
  }
  bool same_as(const CommandSender& o) const { return state_ == o.state_; }

 private:
  struct State {
    State(std::shared_ptr<CmdQueue> q, std::function<void()> w) : queue(std::move(q)), wake(std::move(w)) {}
    ~State() {
      queue->close();
      wake();
    }
    std::shared_ptr<CmdQueue> queue;
    std::function<void()> wake;
  };
  std::shared_ptr<State> state_;
};

struct SshService::SessionEntry {
  CommandSender sender;
  SshConnectParams params;
  std::shared_ptr<SshClient> client;
  std::uint64_t generation = 0;  // tells a session apart from a newer one under the same id
  std::uint64_t owner = 0;       // the staged connection's owner token
};

struct SshService::Registry {
  mutable std::shared_mutex sessions_mu;
  std::map<std::string, SessionEntry, std::less<>> sessions;
  mutable std::shared_mutex staging_mu;
  std::map<std::string, StagingEntry, std::less<>> staging;
  mutable std::mutex sizes_mu;
  std::map<std::string, std::shared_ptr<InitialSizeSlot>, std::less<>> initial_sizes;
  std::atomic<std::uint64_t> next_generation{1};
};

}  // namespace kt

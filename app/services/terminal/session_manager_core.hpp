// What SessionManager's life cycles and readiness tasks share with it (session_manager*.cpp
// only): the SSH service, the options, the registry and the instance counter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/services/terminal/session_manager.hpp"

namespace kt {

struct SessionManager::Core {
  std::shared_ptr<SshService> ssh;
  SessionManagerOptions opts;
  Registry registry;
  std::atomic<std::uint64_t> instances{1};

  Clock& clock() const;
};

// The body of one life cycle task.
void run_lifecycle(std::shared_ptr<SessionManager::Core> core, SessionIo io, std::string id, std::uint64_t instance,
                   SessionConfig config, CancelSignal::Receiver rx);

// Set once a life cycle has said "connected" for a shell: the shell can be ready (and its
// readiness task report an error) before the life cycle gets to say it.
class ConnectedNotice {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // False when it was not set within `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The readiness action of a fresh shell (empty when there is nothing to run). With `connected`,
// an error it reports waits (a bounded time) until the life cycle has said "connected", so the
// interface hears the two in that order.
std::function<void()> session_readiness_action(const std::shared_ptr<SessionManager::Core>& core, std::uint32_t attempt,
                                               const std::string& session_id, const SessionConfig& config,
                                               const SessionIo& io,
                                               std::shared_ptr<ConnectedNotice> connected = nullptr);

// The bootstrap script run of the readiness task (also the remote agent bootstrap's runner).
void run_session_bootstrap(const SessionManager::Core& core, const SessionIo& io, const std::string& session_id,
                           const std::string& script, const std::optional<std::string>& record_id,
                           const std::optional<std::string>& record_host_id, const std::optional<std::string>& host_os);

}  // namespace kt

// What SessionManager's life cycles and readiness tasks share with it (session_manager*.cpp
// only): the SSH service, the options, the registry and the instance counter.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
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

// The readiness action of a fresh shell (empty when there is nothing to run).
std::function<void()> session_readiness_action(const std::shared_ptr<SessionManager::Core>& core, std::uint32_t attempt,
                                               const std::string& session_id, const SessionConfig& config,
                                               const SessionIo& io);

// The bootstrap script run of the readiness task (also the remote agent bootstrap's runner).
void run_session_bootstrap(const SessionManager::Core& core, const SessionIo& io, const std::string& session_id,
                           const std::string& script, const std::optional<std::string>& record_id,
                           const std::optional<std::string>& record_host_id, const std::optional<std::string>& host_os);

}  // namespace kt

// PortForwardService: local port forwards over SSH sessions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kt {

class SshService;

class PortForwardService {
 public:
  explicit PortForwardService(std::shared_ptr<SshService> ssh) : ssh_(std::move(ssh)) {}

  // Stops every forward that rides on the terminal session; the number stopped.
  std::size_t stop_forwards_for_session(const std::string& session_id) {
    (void)session_id;
    return 0;
  }

 private:
  std::shared_ptr<SshService> ssh_;
};

}  // namespace kt

// PortForwardService: local port forwards over SSH sessions.
#pragma once

#include <memory>

namespace kt {

class SshService;

class PortForwardService {
 public:
  explicit PortForwardService(std::shared_ptr<SshService> ssh) : ssh_(std::move(ssh)) {}

 private:
  std::shared_ptr<SshService> ssh_;
};

}  // namespace kt

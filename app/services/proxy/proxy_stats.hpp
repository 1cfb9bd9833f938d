// Stats: the local proxy's traffic counters of one VPN run, shared by the listener, every
// connection and the status builder; ConnGuard counts one live connection. Lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kt {

struct Stats {
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> bytes_up{0};
  std::atomic<std::uint64_t> bytes_down{0};
};

class ConnGuard {
 public:
  explicit ConnGuard(std::shared_ptr<Stats> stats) : stats_(std::move(stats)) {
    stats_->active_connections.fetch_add(1);
  }
  ~ConnGuard() { stats_->active_connections.fetch_sub(1); }
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;

 private:
  std::shared_ptr<Stats> stats_;
};

}  // namespace kt

// How busy a loopback sshd was while a transfer ran: every process under its listener (each
// connection's monitor, its session process and what that runs, such as sftp-server), looked
// for every tenth of a second and sampled from /proc every ten milliseconds by a thread of its
// own. The figure is the busiest process's share of the time it was seen running (its CPU time
// over that wall time): one process carries a connection's bytes on one core, so a share near
// 100 % is as fast as the server can go, and a transfer where that holds for both sides is
// bound by the server, not by either client.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/proc_tree.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/test_process.hpp"

namespace kt::bench {

class ServerBusy {
 public:
  explicit ServerBusy(const kt::testing::SshdFixture& sshd) : sshd_(sshd) {}
  ~ServerBusy() { halt(); }
  ServerBusy(const ServerBusy&) = delete;
  ServerBusy& operator=(const ServerBusy&) = delete;

  void start() {
    halt();
    seen_.clear();
    running_ = true;
    thread_ = std::thread([this] {
      // Finding the processes walks all of /proc, so it is done a tenth as often as the
      // reading of the ones found: the walk would otherwise weigh on the transfer it watches.
      for (int n = 0; running_; ++n) {
        if (n % 10 == 0) pids_ = sshd_.connection_processes();
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      sample();
    });
  }
  // The busiest process's share since start(), from 0 to about 1; processes seen for less
  // than a tenth of a second (a login's helpers) are left out.
  double stop() {
    halt();
    double top = 0;
    for (const auto& [pid, s] : seen_) {
      const double wall = std::chrono::duration<double>(s.last_at - s.first_at).count();
      if (wall < 0.1) continue;
      top = std::max(top, static_cast<double>(s.last_ns - s.first_ns) / 1e9 / wall);
    }
    return top;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    Clock::time_point first_at, last_at;
    std::uint64_t first_ns = 0, last_ns = 0;
  };

  void sample() {
    const auto now = Clock::now();
    for (pid_t p : pids_) {
      const auto ns = schedstat_ns(p);
      if (!ns) continue;
      auto [it, fresh] = seen_.try_emplace(p, Seen{now, now, *ns, *ns});
      if (!fresh) {
        it->second.last_at = now;
        it->second.last_ns = std::max(it->second.last_ns, *ns);
      }
    }
  }
  void halt() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  const kt::testing::SshdFixture& sshd_;
  std::vector<pid_t> pids_;     // these two are the thread's alone until it is joined
  std::map<pid_t, Seen> seen_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace kt::bench

// TestProcess: a child program started by a fixture (sshd, microsocks, ...), in its own process
// group, killed with its whole group when the fixture ends, even when the test fails. If the test
// process itself dies, the kernel sends the child SIGKILL (PR_SET_PDEATHSIG).
// Helpers to pick a free loopback port and to wait for a port to accept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kt::testing {

class TestProcess {
 public:
  TestProcess() = default;
  ~TestProcess() { stop(); }
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;
  TestProcess(TestProcess&& o) noexcept;
  TestProcess& operator=(TestProcess&& o) noexcept;

  // Starts argv[0] (a path) with stdout and stderr appended to log (or /dev/null when empty).
  static TestProcess start(const std::vector<std::string>& argv, const std::filesystem::path& log = {});

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM to the group, SIGKILL after grace; reaps the child. Safe to call twice.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Exit status once ended (waits at most timeout).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A process's state letter and parent from /proc/<pid>/stat; none once it has gone (a process
// that exits while being read fails with ESRCH, read here as gone).
struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
};
std::optional<ProcStat> read_proc_stat(pid_t pid);

// Every process below `root`, read from /proc: a daemon's per-connection children may have left
// its process group with setsid, as sshd's do, and their own children hold the connection.
std::vector<pid_t> descendants_of(pid_t root);

// Runs a program to completion and returns its stdout; throws std::runtime_error when it fails.
std::string run_program(const std::vector<std::string>& argv, const std::string& stdin_text = {});

// A loopback TCP port that was free a moment ago.
std::uint16_t free_loopback_port();
// Waits until 127.0.0.1:port accepts a connection.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace kt::testing

// File operations for crash tests: counts every open, write, fsync, rename, link and unlink made
// while installed, and fails the n-th (with an errno) or ends the process there (a write is
// then torn: half its bytes land). crash_at runs a writer in a child process so that the test
// can look at what the crash left.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kt/file_ops.hpp"

namespace kt::testing {

class FaultInjector : public file_ops::Ops {
 public:
  enum class Kind { None, Fail, Crash };
  static constexpr int kCrashExit = 86;

  explicit FaultInjector(std::size_t at = 0, Kind kind = Kind::None, int err = EIO) : at_(at), kind_(kind), err_(err) {}

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* bytes, std::size_t n) override;
  int fsync(int fd) override;
  int rename(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;

  // The operations seen, in order: "open", "write", "fsync", "rename", "link", "unlink".
  const std::vector<std::string>& steps() const { return steps_; }
  bool fired() const { return fired_; }

 private:
  // True when this step is the one to fail (errno set); ends the process when it is the crash.
  bool fault(const char* name, int fd = -1, const void* bytes = nullptr, std::size_t n = 0);

  std::size_t at_;
  Kind kind_;
  int err_;
  bool fired_ = false;
  std::vector<std::string> steps_;
};

// The file operations `fn` makes, in order.
std::vector<std::string> file_steps(const std::function<void()>& fn);
// The 1-based step of the first rename in `steps` (0 when there is none): a writer's new file
// stands from that step on.
std::size_t rename_step(const std::vector<std::string>& steps);
// Runs `fn` in a child process that ends at its `at`-th file operation; true when it ended
// there, false when `fn` finished first.
bool crash_at(std::size_t at, const std::function<void()>& fn);

}  // namespace kt::testing

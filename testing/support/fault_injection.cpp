/*
 * Each overridden operation first asks fault(), which logs the step and decides whether it goes on
 * to the real call, returns -1 or ends the process. A test can learn a writer's steps with
 * file_steps(), then pass step numbers to crash_at().
 */
#include "testing/support/fault_injection.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace kt::testing {

bool FaultInjector::fault(const char* name, int fd, const void* bytes, std::size_t n) {
  steps_.emplace_back(name);
  // The step is already logged, so numbering starts at 1 and an at_ of 0 never matches.
  if (kind_ == Kind::None || steps_.size() != at_) return false;
  fired_ = true;
  if (kind_ == Kind::Crash) {
    // A 5-byte write leaves 2 bytes; a 1-byte write leaves none.
    if (bytes && n > 1) (void)::write(fd, bytes, n / 2);
    ::_exit(kCrashExit);
  }
  errno = err_;
  return true;
}

int FaultInjector::open(const char* path, int flags, mode_t mode) {
  return fault("open") ? -1 : Ops::open(path, flags, mode);
}
ssize_t FaultInjector::write(int fd, const void* bytes, std::size_t n) {
  return fault("write", fd, bytes, n) ? -1 : Ops::write(fd, bytes, n);
}
int FaultInjector::fsync(int fd) { return fault("fsync") ? -1 : Ops::fsync(fd); }
int FaultInjector::rename(const char* from, const char* to) { return fault("rename") ? -1 : Ops::rename(from, to); }
int FaultInjector::link(const char* from, const char* to) { return fault("link") ? -1 : Ops::link(from, to); }
int FaultInjector::unlink(const char* path) { return fault("unlink") ? -1 : Ops::unlink(path); }

std::vector<std::string> file_steps(const std::function<void()>& fn) {
  FaultInjector counter;
  file_ops::ScopedOps scope(counter);
  // No fault is set, so fn's file operations really happen.
  fn();
  return counter.steps();
}

std::size_t rename_step(const std::vector<std::string>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i] == "rename") return i + 1;
  return 0;
}

bool crash_at(std::size_t at, const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    FaultInjector crash(at, FaultInjector::Kind::Crash);
    file_ops::ScopedOps scope(crash);
    fn();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal, or with another exit code, gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == FaultInjector::kCrashExit;
}

}  // namespace kt::testing

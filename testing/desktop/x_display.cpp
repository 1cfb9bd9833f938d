/*
 * Starts child programs with fork and exec and talks to them over close-on-exec pipes. The
 * constructor reads the display number from its child's pipe and exports DISPLAY, so clients that
 * rely on that variable must start after it; the destructor stops that child.
 */
#include "testing/desktop/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kt::testing {

XDisplay::XDisplay() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 3);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setpgid(0, 0);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string got;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && got.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file means no write end is left, for example after the exec failed and the child
    // exited with 127, so the wait stops before the ten seconds are up.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Without the newline the digits may be cut short, so number_ stays -1 and ok() is false; pid_
  // is kept for the destructor.
  if (got.find('\n') == std::string::npos) return;
  number_ = std::atoi(got.c_str());
  ::setenv("DISPLAY", name().c_str(), 1);
}

XDisplay::~XDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 100 rounds of 20 ms give the server about two seconds to exit before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void spawn_with_input(const std::vector<std::string>& argv, const std::string& input) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  std::size_t done = 0;
  while (done < input.size()) {
    // A pipe may take only part of the input, so done marks where the next write resumes.
    ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  // xclip forks a server and its first process exits: reap that one here.
  ::waitpid(pid, nullptr, 0);
}

}  // namespace kt::testing

/*
 * Starts a program on a new pseudo-terminal and reports failures as errno values. The caller opens
 * the pair, builds the environment, and hands the slave to start_child, which returns a pid only
 * once exec has succeeded or an errno if it failed. Whoever receives the pid owes it a wait;
 * kill_and_reap does that for a child that must not live on.
 */
#include "app/services/terminal/pty_process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

extern char** environ;

namespace kt::pty_process {

EnvBuilder::EnvBuilder() {
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // Entries without '=' are skipped; the first '=' ends the name, so "A=b=c" gives A the value
    // "b=c".
    if (eq == std::string_view::npos) continue;
    set(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
}

std::optional<std::string> passwd_shell_and_home(std::string* home) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  // The home directory is stored before the shell is checked, so it is filled in even when the
  // result is empty.
  if (home && out->pw_dir) *home = out->pw_dir;
  if (!out->pw_shell || !*out->pw_shell) return std::nullopt;
  return std::string(out->pw_shell);
}

std::expected<OpenedPty, int> open_pty(std::uint16_t rows, std::uint16_t cols) {
  OpenedPty p;
  p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return std::unexpected(errno);
  if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) return std::unexpected(errno);
  char name[128];
  if (int e = ::ptsname_r(p.master.get(), name, sizeof name)) return std::unexpected(e);
  p.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave) return std::unexpected(errno);
  winsize ws{.ws_row = rows, .ws_col = cols, .ws_xpixel = 0, .ws_ypixel = 0};
  // Set before any child exists, so the shell finds the right size at its first query.
  if (::ioctl(p.master.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(errno);
  return p;
}

std::expected<pid_t, int> start_child(const ChildSpec& spec, int slave) {
  // Both arrays are built before the fork, because allocating in the child could deadlock on a
  // heap lock another thread held.
  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : spec.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    // The signal mask and ignored signals survive exec, so both are reset or the shell would
    // inherit the app's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    int keep = err_pipe[1];
    // Closes all from 3 up except the error pipe: with keep at 9, first 3 to 8, then 10 upwards.
    // With keep at 3 the first range would be empty.
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
    ::close_range(static_cast<unsigned>(keep + 1), UINT_MAX, 0);
    if (!spec.cwd.empty()) (void)!::chdir(spec.cwd.c_str());
    ::execve(spec.path.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(keep, &e, sizeof e);
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  int child_errno = 0;
  ssize_t r;
  do {
    r = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (r < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  // A full errno means exec failed and the child is exiting, so it is reaped here. A successful
  // exec closes the pipe and the read returns 0.
  if (r == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_errno);
  }
  return pid;
}

// Judges by the last path component: "/bin/sh" gives "-l", "/usr/bin/bash" gives "--login".
std::string_view login_flag(std::string_view program) {
  auto slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return name == "sh" || name == "dash" ? "-l" : "--login";
}

// The child leads its own session, so -pid reaches its whole process group. Blocks until the child
// is reaped.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("status: {}", status);
}

}  // namespace kt::pty_process

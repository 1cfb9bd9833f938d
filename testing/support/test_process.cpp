/*
 * Starts child programs for tests, watches them through waitpid, and ends them together with the
 * processes they spawned. The pid and the recorded wait status are the shared state: start() sets
 * the pid, running() stores the status when it reaps the child, wait_exit() polls running(), and
 * stop() finishes by setting the pid back to -1. Parent links read from /proc let stop() reach
 * descendants that left the process group. Separate helpers run a program to completion and find
 * or probe loopback ports.
 */
#include "testing/support/test_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "testing/support/run_program.hpp"

namespace kt::testing {

// The source is left with pid -1, so its destructor's stop() returns at once and the child keeps a
// single owner.
TestProcess::TestProcess(TestProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}

TestProcess& TestProcess::operator=(TestProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended and reaped before its pid is overwritten, since nothing else
    // remembers it.
    stop();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

TestProcess TestProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  if (argv.empty()) throw std::runtime_error("TestProcess::start: empty argv");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string log_path = log.empty() ? "/dev/null" : log.string();
  // Taken before the fork, so that the child can tell whether its parent has already gone.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after prctl. One that died earlier shows as a
    // changed parent pid, and the child leaves here.
    if (::getppid() != parent) ::_exit(127);
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Both sides of the fork set the group, so it exists when start() returns, whichever process ran
  // first.
  TestProcess p;
  p.pid_ = pid;
  return p;
}

bool TestProcess::running() {
  if (pid_ < 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // waitpid reaps the child here, so the status must be kept now: a second wait for this pid
    // would not give it again.
    status_ = st;
    return false;
  }
  return true;
}

std::optional<int> TestProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status_) return std::nullopt;
  // A death by signal is mapped as shells do it: SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  // getline, not a buffer iterator: the iterator throws a failed read where the stream only
  // sets its bad bit.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "7 (a) b) S 1" the last parenthesis is the one after b, so the rest reads " S 1".
  std::istringstream rest(line.substr(close + 1));
  ProcStat s;
  long ppid = 0;
  if (!(rest >> s.state >> ppid)) return std::nullopt;
  s.ppid = static_cast<pid_t>(ppid);
  return s;
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // (pid, ppid)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (auto s = read_proc_stat(pid)) links.emplace_back(pid, s->ppid);
  }
  // A walk down the parent links: with 20 under 10 and 30 under 20, root 10 yields 20, then 30.
  // The root itself is not added.
  std::vector<pid_t> out;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& [pid, ppid] : links)
      if (ppid == parent) {
        out.push_back(pid);
        parents.push_back(pid);
      }
  }
  return out;
}

void TestProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  // Collected before a signal is sent: once a parent dies its children get a new parent, and a
  // walk from pid_ would miss them.
  const std::vector<pid_t> children = running() ? descendants_of(pid_) : std::vector<pid_t>{};
  if (running()) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    if (!wait_exit(grace)) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
    }
  }
  // Whatever the group left behind goes too, and the children that left the group (per-connection
  // daemons), so that their connections end with the daemon.
  ::kill(-pid_, SIGKILL);
  for (pid_t c : children) ::kill(c, SIGKILL);
  // Makes a second stop() return at once; status_ stays, so wait_exit() can still report how the
  // child ended.
  pid_ = -1;
}

std::string run_program(const std::vector<std::string>& argv, const std::string& stdin_text) {
  auto r = run_program(argv, stdin_text, {});
  if (r.exit_code != 0) throw std::runtime_error("program failed: " + argv.at(0) + ": " + r.err);
  return r.out;
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kt::testing

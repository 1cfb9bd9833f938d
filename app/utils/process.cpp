/*
 * Runs a program by spawning it with three pipes and serving them from a single poll loop, so a
 * child that fills one stream cannot deadlock against another. run() builds the argument and
 * environment arrays, spawn_group_leader() starts the child, and a second loop reaps it and turns
 * its wait status into an Output. One deadline governs both loops, and passing it kills the
 * process group. The lookup in find_program() stands apart: run() leaves the search to
 * posix_spawnp.
 */
#include "app/utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kt/os_error.hpp"

extern char** environ;

namespace kt::proc {

namespace {

// A descriptor of -1 marks a closed end, so close_end() and the destructor cannot close the same
// number twice, and an early return in run() still closes what was opened.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

std::vector<std::string> build_env(const Options& opts) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so "A=b=c" is A with the value "b=c"; an entry without one is
    // dropped.
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because access() with X_OK also succeeds for a searchable
  // directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, std::string_view path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? std::optional(name) : std::nullopt;
  for (;;) {
    const std::size_t colon = path_var.find(':');
    const std::string_view dir = path_var.substr(0, colon);
    // An empty entry means the current directory: "/a::/b" tries /a, then ., then /b.
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path_var.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

std::expected<pid_t, int> spawn_group_leader(const char* file, char* const argv[], char* const envp[],
                                             const ChildStreams& streams, const char* cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, streams.in, 0);
  posix_spawn_file_actions_adddup2(&fa, streams.out, 1);
  posix_spawn_file_actions_adddup2(&fa, streams.err, 2);
  // The directory change happens before the exec, so a relative file with a slash is looked up
  // from cwd.
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  // The attributes set above take effect only through the flags named here; group 0 makes the
  // child's own pid its group id.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, file, &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

Result<Output> run(const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) return fail("empty command");
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return fail("pipe: " + os_error(errno));

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  auto envs = build_env(opts);
  std::vector<char*> cenv;
  // These pointers reach into envs, which must stay unchanged until the spawn.
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // Own process group, so a time-out kills the child's children too.
  auto spawned = spawn_group_leader(argv[0].c_str(), cargv.data(), cenv.data(), {in.fd[0], out.fd[1], err.fd[1]},
                                    opts.cwd ? opts.cwd->c_str() : nullptr);
  if (!spawned) return fail(os_error(spawned.error()));
  const pid_t pid = *spawned;

  in.close_end(0);
  // While the parent still held these write ends, reading out and err would not reach end of file.
  out.close_end(1);
  err.close_end(1);

  Output res;
  std::string to_write = opts.stdin_data.value_or("");
  std::size_t written = 0;
  // With no input the child sees end of file at once; otherwise writes must not block, or a child
  // that ignores its input would hold up the deadline check.
  if (to_write.empty())
    in.close_end(1);
  else
    ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int oi = -1, ei = -1, ii = -1;
    if (out_open) {
      fds[n] = {out.fd[0], POLLIN, 0};
      oi = n++;
    }
    if (err_open) {
      fds[n] = {err.fd[0], POLLIN, 0};
      ei = n++;
    }
    if (in.fd[1] >= 0) {
      fds[n] = {in.fd[1], POLLOUT, 0};
      ii = n++;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
    // An interrupted poll leaves revents at 0, so the handlers below do nothing and the loop
    // recomputes the time left.
    if (pr < 0 && errno != EINTR) break;
    auto drain = [&](int idx, int fd, std::string& dst, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) return;
        open = false;
        return;
      }
      // Past the limit, data is still read but dropped, so the child does not stall on a full
      // pipe. With a limit of 10 and 8 bytes held, a 5-byte read adds 2.
      if (dst.size() < opts.max_output)
        dst.append(buf, std::min(static_cast<std::size_t>(r), opts.max_output - dst.size()));
    };
    drain(oi, out.fd[0], res.out, out_open);
    drain(ei, err.fd[0], res.err, err_open);
    if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.fd[1], to_write.data() + written, to_write.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Other errors abandon the rest of the input by counting it as written, which closes the
      // pipe below.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = to_write.size();
      if (written >= to_write.size()) in.close_end(1);
    }
  }
  in.close_end(1);
  int status = 0;
  for (;;) {
    // After a kill the wait may block; before it, WNOHANG lets this loop keep checking the
    // deadline every 2 ms.
    pid_t w = ::waitpid(pid, &status, res.timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      // Output closed but the child lives on (it closed its pipes or left a grandchild).
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        res.timed_out = true;
        ::kill(-pid, SIGKILL);
        continue;
      }
      ::usleep(2000);
    }
  }
  if (WIFSIGNALED(status)) {
    res.signaled = true;
    res.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  }
  return res;
}

}  // namespace kt::proc

/*
 * Finds, launches, watches and stops the tailscaled process. The sweep for leftover daemons has to
 * run before spawn, since it would match a new daemon on the same state directory too, and the
 * socket directory has to exist before the daemon can bind in it. Once started, a child belongs to
 * one supervisor thread, which waits for a stop signal on an eventfd or for the child's exit on
 * its pidfd, and which alone reaps it. That thread and the Supervisor handle share a mutex-guarded
 * record of pidfd, pid and a done flag, through which waiting and aborting work.
 */
#include "app/services/mesh/mesh_daemon.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kt/utf8.hpp"
#include "logger_qm.hpp"

extern char** environ;

namespace kt::mesh_daemon {

namespace fs = std::filesystem;

namespace {

// Raw system calls: both return -1 and set errno on failure. A pidfd refers to one process, so a
// signal sent through it cannot reach a later process that got the same pid.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string debug_pid(std::optional<std::uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool exists_any(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// SipHash-1-3 over a byte stream.
class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL), v1_(k1 ^ 0x646f72616e646f6dULL), v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}
  // Bytes are packed into 64-bit blocks, lowest byte first: "ab" leaves tail_ at 0x6261. Where one
  // write ends and the next begins leaves no trace in the hash.
  void write(std::string_view bytes) {
    for (unsigned char c : bytes) {
      tail_ |= static_cast<std::uint64_t>(c) << (8 * (len_ % 8));
      ++len_;
      if (len_ % 8 == 0) {
        block(tail_);
        tail_ = 0;
      }
    }
  }
  // The last block carries the unfinished tail in its low seven bytes and the length modulo 256 in
  // the top one. This alters the state, so it may be called once per hash.
  std::uint64_t finish() {
    std::uint64_t last = tail_ | (static_cast<std::uint64_t>(len_ & 0xff) << 56);
    block(last);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  // One round per block is the 1 in SipHash-1-3; the three in finish() are the 3.
  void block(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t len_ = 0;
};

// Reads to the end of file because /proc files report a size of 0. A read error ends the text
// early instead of failing, and reading stops once more than 1 MiB has come in.
std::optional<std::string> read_proc(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

struct ProcInfo {
  std::vector<std::string> argv;
  // Taken from the /proc exe link and not from argv[0], which whoever starts a program can set
  // freely.
  std::string exe_name;
};

// What the sweep needs of a process of ours; none for another user's or a vanished one.
std::optional<ProcInfo> inspect(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  struct stat st{};
  if (::stat(base.c_str(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
  char link[4096];
  ssize_t n = ::readlink((base + "/exe").c_str(), link, sizeof link - 1);
  if (n <= 0) return std::nullopt;
  std::string exe(link, static_cast<std::size_t>(n));
  // Linux adds this 10-character suffix when the program file was removed or replaced while
  // running; without the cut such a daemon would not match by name.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  ProcInfo info;
  info.exe_name = fs::path(exe).filename().string();
  auto cmdline = read_proc(base + "/cmdline");
  if (!cmdline) return std::nullopt;
  // Arguments are separated by NUL bytes. Empty ones are kept, so the positions names_state_dir
  // relies on stay right, and a last argument without its NUL is taken too.
  std::size_t start = 0;
  while (start < cmdline->size()) {
    auto end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    info.argv.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  return info;
}

std::string os_text(int err) { return std::strerror(err); }

}  // namespace

std::expected<fs::path, SidecarNotFound> sidecar_path_with_exe(const std::optional<fs::path>& exe,
                                                              const fs::path& data_dir) {
  // Each failed candidate is remembered so that the error can name a path that was really looked
  // at.
  std::vector<fs::path> tried;
  auto try_path = [&](const fs::path& p) {
    if (exists_any(p)) return true;
    tried.push_back(p);
    return false;
  };
  if (exe && exe->has_parent_path()) {
    const fs::path dir = exe->parent_path();
    if (try_path(dir / "tailscaled")) return dir / "tailscaled";
    // Climbs 2 to 4 levels above the program's directory. For /w/app/target/debug/x, two levels
    // give /w/app and three give /w, where /w/app/binaries/tailscaled is tried. The root itself is
    // still searched; only a climb beyond it is skipped.
    for (int d = 2; d <= 4; ++d) {
      fs::path a = dir;
      bool reached_root = false;
      for (int i = 0; i < d; ++i) {
        if (!a.has_relative_path()) {
          reached_root = true;
          break;
        }
        a = a.parent_path();
      }
      if (reached_root) continue;
      for (const fs::path& c : {a / kShellSourceDir / "binaries" / "tailscaled", a / "binaries" / "tailscaled"})
        if (try_path(c)) return c;
    }
  }
  if (try_path(data_dir / "binaries" / "tailscaled")) return data_dir / "binaries" / "tailscaled";
  // The error prefers the first tried path with a component equal to kShellSourceDir. Otherwise it
  // names the first one tried, which exists because at least the data directory's candidate was
  // added.
  for (const auto& p : tried)
    for (const auto& part : p)
      if (part == kShellSourceDir) return std::unexpected(SidecarNotFound{p});
  return std::unexpected(SidecarNotFound{tried.front()});
}

std::expected<fs::path, SidecarNotFound> sidecar_path(const fs::path& data_dir) {
  std::error_code ec;
  // If the link cannot be read, only the data directory is searched.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return sidecar_path_with_exe(ec ? std::nullopt : std::optional<fs::path>(exe), data_dir);
}

// Hashes the path by components, so "/a/b", "/a//b", "/a/./b" and "/a/b/" give the same name. A
// leading "." is kept, and ".." is not resolved. The key and the steps must stay as they are, or
// the same directory would get another socket name.
std::string socket_name_hash(const fs::path& state_dir) {
  SipHash13 h(0, 0);
  const std::string text = state_dir.string();
  std::uint64_t lengths = 0;
  std::size_t pos = 0;
  bool after_separator = false;
  while (pos <= text.size()) {
    auto slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    std::string_view comp(text.data() + pos, slash - pos);
    const bool skip = comp.empty() || (comp == "." && after_separator);
    if (!skip) {
      h.write(comp);
      lengths += comp.size();
      // Mixes in the component lengths by rotating right two bits after each. "/ab/c" and "/a/bc"
      // both feed the bytes "abc", but adding 2 then 1 ends in a different value than 1 then 2.
      lengths = (lengths >> 2) | (lengths << 62);
    }
    after_separator = true;
    pos = slash + 1;
  }
  char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((lengths >> (8 * i)) & 0xff);
  h.write(std::string_view(le, 8));
  return fmt::format("{:08x}", static_cast<std::uint32_t>(h.finish() & 0xffffffffu));
}

fs::path localapi_socket_path(const fs::path& state_dir) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  // The file name is 21 bytes long however long the state directory is, which helps to stay within
  // the short limit on Unix socket paths.
  return base / fmt::format("kestrune-mesh-{}", ::getuid()) / ("ks-mesh-" + socket_name_hash(state_dir) + ".sock");
}

Status ensure_socket_dir(const fs::path& socket_path) {
  const fs::path dir = socket_path.parent_path();
  // Creating first and looking only on EEXIST leaves no gap between a check and the creation. Only
  // the last directory level is made; its parent must exist.
  if (::mkdir(dir.c_str(), 0700) == 0) return ok();
  if (errno != EEXIST) return fail(fmt::format("cannot create {}: {}", dir.string(), os_text(errno)));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("cannot read {}: {}", dir.string(), os_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("socket directory {} is not ours", dir.string()));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(fmt::format("cannot restrict {}: {}", dir.string(), os_text(errno)));
  return ok();
}

Status wait_for_socket(const fs::path& path, std::chrono::milliseconds limit, const std::function<bool()>& abandon) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The look comes before the time check, so even a limit of 0 looks once. With a limit of 600
    // ms the looks fall at about 0, 250, 500 and 750 ms, and the last one fails. Anything at the
    // path counts, whether or not a daemon listens on it.
    if (exists_any(path)) return ok();
    if (std::chrono::steady_clock::now() - start > limit || (abandon && abandon()))
      return fail(fmt::format("socket {} did not appear", path.string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

bool names_state_dir(const std::vector<std::string>& argv, const std::string& dir) {
  // Starts at 1 to pass over the program name. There is no path clean-up: "/s/mesh/" does not
  // match "/s/mesh".
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--statedir" && i + 1 < argv.size() && argv[i + 1] == dir) return true;
    if (argv[i] == "--statedir=" + dir) return true;
  }
  return false;
}

void kill_orphan_sidecars(const fs::path& state_dir) {
  const std::string dir = utf8::from_lossy(state_dir.string());
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return;
  std::vector<pid_t> pids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are numbers throughout, which drops entries such as "self", and leaves
    // out this process.
    if (end && *end == '\0' && v > 0 && v != self) pids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  auto matches = [&](pid_t pid) -> std::optional<ProcInfo> {
    auto info = inspect(pid);
    if (!info || info->exe_name != "tailscaled" || !names_state_dir(info->argv, dir)) return std::nullopt;
    return info;
  };
  for (pid_t pid : pids) {
    if (!matches(pid)) continue;
    // The pidfd pins the process; checking again after taking it rules out a reused pid.
    int pfd = pidfd_open(pid);
    if (pfd < 0) continue;
    if (auto info = matches(pid)) {
      std::string cmd;
      for (const auto& a : info->argv) cmd += (cmd.empty() ? "" : " ") + a;
      LOG_WARN("[Mesh] kill_orphan_sidecars: killing orphan pid:{} cmd:{}", pid, cmd);
      pidfd_signal(pfd, SIGKILL);
    }
    ::close(pfd);
  }
}

Result<Child> spawn(const SpawnSpec& spec) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int log = ::open(spec.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int log2 = -1;
  if (log < 0) {
    LOG_WARN("[Mesh] could not open tailscaled log, output discarded path:{} err:{}", spec.log_file.string(),
             os_text(errno));
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    // The duplicate shares its file offset with the first descriptor, so stdout and stderr follow
    // each other in the log instead of overwriting one another.
    log2 = ::fcntl(log, F_DUPFD_CLOEXEC, 3);
    posix_spawn_file_actions_adddup2(&fa, log, 1);
    if (log2 < 0) {
      LOG_WARN("[Mesh] could not clone tailscaled log handle, stderr discarded err:{}", os_text(errno));
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, log2, 2);
    }
    LOG_INFO("[Mesh] tailscaled output -> {}", spec.log_file.string());
  }
  const std::string prog = spec.program.string();
  std::vector<std::string> args = {prog,
                                   "--tun=userspace-networking",
                                   fmt::format("--socks5-server=localhost:{}", kSocksPort),
                                   "--statedir",
                                   spec.state_dir.string(),
                                   "--socket",
                                   spec.socket.string(),
                                   "--no-logs-no-support"};
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path && utf8::is_valid(path) ? path : ""));
  env.push_back("TS_NO_LOGS_NO_SUPPORT=true");
  if (const char* home = std::getenv("HOME"); home && utf8::is_valid(home)) env.push_back(std::string("HOME=") + home);
  // The pointers lead into the strings of args and env, so both vectors must be complete before
  // this point and live until posix_spawn returns.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  LOG_INFO("[Mesh] spawn bin:{} state_dir:{} socket:{}", prog, spec.state_dir.string(), spec.socket.string());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (log >= 0) ::close(log);
  if (log2 >= 0) ::close(log2);
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  if (rc != 0) {
    LOG_ERROR("[Mesh] spawn failed err:{}", os_text(rc));
    return fail(os_text(rc));
  }
  Child c;
  c.pid = pid;
  c.pidfd = pidfd_open(pid);
  return c;
}

// The write is what wakes the supervisor, as closing an eventfd signals nothing to its duplicate.
// Closing this end afterwards loses nothing, because the supervisor holds its own descriptor. A
// second call, such as the one from the destructor, does nothing.
void KillSender::send() {
  if (sent_ || efd_ < 0) return;
  sent_ = true;
  std::uint64_t one = 1;
  (void)!::write(efd_, &one, sizeof one);
  ::close(efd_);
  efd_ = -1;
}

// The caller must keep the returned KillSender for as long as the daemon should run, since
// dropping it stops the daemon. The thread holds the shared record and not the Supervisor, so it
// can outlive the handle.
std::pair<std::shared_ptr<Supervisor>, std::unique_ptr<KillSender>> Supervisor::start(Child child, OnExit on_exit) {
  int efd = ::eventfd(0, EFD_CLOEXEC);
  int kill_fd = ::fcntl(efd, F_DUPFD_CLOEXEC, 3);
  std::shared_ptr<Supervisor> s(new Supervisor());
  {
    std::lock_guard lk(s->shared_->mu);
    s->shared_->pidfd = child.pidfd;
    s->shared_->pid = child.pid;
  }
  s->thread_ = std::thread([sh = s->shared_, child, kill_fd, on_exit = std::move(on_exit)]() mutable {
    run(sh, child, kill_fd, std::move(on_exit));
  });
  return {s, std::make_unique<KillSender>(efd)};
}

void Supervisor::run(const std::shared_ptr<Shared>& sh, Child child, int kill_fd, OnExit on_exit) {
  const std::optional<std::uint32_t> pid =
      child.pid > 0 ? std::optional(static_cast<std::uint32_t>(child.pid)) : std::nullopt;
  auto reap = [&](int flags) -> std::pair<pid_t, int> {
    int status = 0;
    pid_t r;
    do r = ::waitpid(child.pid, &status, flags);
    while (r < 0 && errno == EINTR);
    const int err = errno;
    if (r != 0) {
      // The pidfd is closed under the lock because abort() may be signalling through it from
      // another thread; once closed, its number could belong to some other file.
      std::lock_guard lk(sh->mu);
      if (sh->pidfd >= 0) ::close(sh->pidfd);
      sh->pidfd = -1;
    }
    return {r, r < 0 ? err : status};
  };
  auto exited_within = [&](int ms) {
    // A pidfd turns readable when its process ends, and polling leaves the exit status for reap to
    // collect. An interrupted poll starts again with the full time.
    pollfd p{child.pidfd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    return n != 0;
  };
  bool killed = false;
  for (;;) {
    pollfd fds[2] = {{kill_fd, POLLIN, 0}, {child.pidfd, POLLIN, 0}};
    int n = ::poll(fds, child.pidfd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // If the stop signal and the exit arrive together, the stop wins and on_exit is not called. A
    // poll failure other than an interruption also counts as a stop.
    killed = n < 0 || (fds[0].revents != 0);
    break;
  }
  if (killed) {
    LOG_INFO("[Mesh] supervisor: kill signal received pid:{} \u2014 graceful shutdown", debug_pid(pid));
    bool done = false;
    if (pid && child.pidfd >= 0) {
      LOG_INFO("[Mesh] kill_child pid:{}", *pid);
      pidfd_signal(child.pidfd, SIGTERM);
      if (exited_within(3000)) {
        reap(0);
        done = true;
      } else {
        LOG_WARN("[Mesh] kill_child graceful shutdown timed out, sending SIGKILL pid:{}", *pid);
      }
    }
    if (!done) {
      if (child.pidfd < 0 || pidfd_signal(child.pidfd, SIGKILL) != 0)
        LOG_WARN("[Mesh] kill_child start_kill err:{}", os_text(errno));
      reap(0);
    }
  } else {
    auto [r, status] = reap(0);
    // The number is the raw wait status: exit code 1 shows as 256, death by SIGKILL as 9.
    std::string reason = r < 0 ? fmt::format("tailscaled wait() errored: {} \u2014 daemon likely gone", os_text(status))
                               : fmt::format("tailscaled exited unexpectedly status:ExitStatus(unix_wait_status({}))",
                                             status);
    LOG_WARN("[Mesh] supervisor: {} pid:{}", reason, debug_pid(pid));
    // Runs without the lock and before done is set, so the callback may call pid(), but waiting
    // there for this same supervisor would only run into the time limit.
    if (on_exit) on_exit(reason);
  }
  ::close(kill_fd);
  std::lock_guard lk(sh->mu);
  sh->done = true;
  sh->cv.notify_all();
}

// Dropping the handle does not stop the daemon: while the thread is still at work it is detached
// and goes on supervising. It is joined only when done is set, so the destructor does not wait for
// the daemon to end.
Supervisor::~Supervisor() {
  if (!thread_.joinable()) return;
  bool done;
  {
    std::lock_guard lk(shared_->mu);
    done = shared_->done;
  }
  // The thread may drop the last handle itself (its exit clears the service record).
  if (thread_.get_id() == std::this_thread::get_id() || !done)
    thread_.detach();
  else
    thread_.join();
}

bool Supervisor::wait_done(std::chrono::milliseconds limit) {
  std::unique_lock lk(shared_->mu);
  return shared_->cv.wait_for(lk, limit, [&] { return shared_->done; });
}

// Holding the lock keeps the pidfd open during the signal; after the reap it is -1 and nothing is
// sent. The thread still does the reaping.
void Supervisor::abort() {
  std::lock_guard lk(shared_->mu);
  if (shared_->pidfd >= 0) pidfd_signal(shared_->pidfd, SIGKILL);
}

// The pid is kept after the daemon has ended, so a value here does not show that it is running.
std::optional<std::uint32_t> Supervisor::pid() const {
  std::lock_guard lk(shared_->mu);
  return shared_->pid > 0 ? std::optional(static_cast<std::uint32_t>(shared_->pid)) : std::nullopt;
}

// Sends no stop request of its own, so the KillSender should have fired before. The 6 s leave room
// for the 3 s between SIGTERM and SIGKILL; with the 2 s after an abort the call blocks for about 8
// s at most.
void join_supervisor_with_timeout(const std::shared_ptr<Supervisor>& task, std::string_view label) {
  if (!task) return;
  if (task->wait_done(std::chrono::seconds(6))) return;
  LOG_WARN("[Mesh] {} supervisor join timed out at 6s \u2014 aborting task to force-drop Child (kill_on_drop SIGKILL)",
           label);
  task->abort();
  (void)task->wait_done(std::chrono::seconds(2));
}

}  // namespace kt::mesh_daemon

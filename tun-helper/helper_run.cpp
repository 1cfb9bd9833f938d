#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <thread>

#include "helper.hpp"
#include "kt/control_text.hpp"

namespace kt::tun_helper {

namespace {

struct LogSink {
  std::mutex mu;
  int fd = 2;
  Level max = Level::Info;
  // Without a filter from the environment the routing and DNS set-up is logged at debug level.
  bool net_debug = true;
};
LogSink& sink() {
  static LogSink* s = new LogSink;  // lives until _exit; watch threads may still log
  return *s;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    auto n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

constexpr const char* kTarget = "kt_tun_helper";
constexpr const char* kParentTarget = "kt_tun_helper::parent_watch";

void info(const std::string& m) { log(Level::Info, kTarget, m); }

void spawn_poll_fallback(std::uint32_t pid, std::shared_ptr<StopSignal> stop, Timing timing) {
  std::thread([pid, stop, timing] {
    for (;;) {
      std::this_thread::sleep_for(timing.parent_poll);
      if (!process_alive(pid)) {
        log(Level::Info, kParentTarget, fmt::format("[kt-tun-helper] parent {} gone (poll) \u2014 shutting down", pid));
        stop->raise();
        return;
      }
    }
  }).detach();
}

bool spawn_parent_watch(std::uint32_t pid, std::shared_ptr<StopSignal> stop, Timing timing) {
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return false;
  std::thread([fd = static_cast<int>(fd), pid, stop, timing] {
    pollfd p{fd, POLLIN, 0};
    int rc = 0;
    do {
      rc = ::poll(&p, 1, -1);
    } while (rc < 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (rc > 0) {
      log(Level::Info, kParentTarget,
          fmt::format("[kt-tun-helper] parent {} exited (pidfd) \u2014 shutting down", pid));
      stop->raise();
      return;
    }
    log(Level::Error, kParentTarget,
        fmt::format("[kt-tun-helper] pidfd parent watch failed err:{} \u2014 degrading to polling", errno_text(err)));
    spawn_poll_fallback(pid, stop, timing);
  }).detach();
  return true;
}

// Undoes the engine's routes within the bound, then ends the process.
[[noreturn]] void hard_exit(Engine& engine, const Timing& timing) {
  log(Level::Error, kTarget,
      fmt::format("[kt-tun-helper] graceful shutdown incomplete after {}s \u2014 hard exit",
                  std::chrono::duration_cast<std::chrono::seconds>(timing.hard_exit_grace).count()));
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([&engine, done] {
    engine.emergency_cleanup();
    done->set_value();
  }).detach();
  if (fut.wait_for(timing.cleanup_bound) != std::future_status::ready)
    log(Level::Error, kTarget, "[kt-tun-helper] route clean-up did not finish in time");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::_exit(3);
}

void spawn_shutdown_watch(std::shared_ptr<StopSignal> stop, std::uint32_t parent_pid,
                          std::optional<std::string> stop_file, Engine& engine, const Timing& timing) {
  std::thread([stop, &engine, timing] {
    stop->wait();
    std::this_thread::sleep_for(timing.hard_exit_grace);
    hard_exit(engine, timing);
  }).detach();
  // SIGINT and SIGTERM were blocked in main before any thread started; this thread takes them.
  std::thread([stop] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) return;
      if (sig == SIGINT)
        info("[kt-tun-helper] signal received \u2014 shutting down");
      else
        info("[kt-tun-helper] SIGTERM \u2014 shutting down");
      stop->raise();
    }
  }).detach();
  if (stop_file) {
    std::thread([stop, path = *stop_file, timing] {
      for (;;) {
        if (!stop_file_present(path)) {
          info("[kt-tun-helper] stop-file removed \u2014 shutting down");
          stop->raise();
          return;
        }
        if (stop->wait_for(timing.stop_poll)) return;
      }
    }).detach();
  }
  if (parent_pid != 0 && !spawn_parent_watch(parent_pid, stop, timing)) {
    log(Level::Warn, kTarget,
        fmt::format("[kt-tun-helper] event-driven parent watch unavailable pid:{} \u2014 falling back to polling",
                    parent_pid));
    spawn_poll_fallback(parent_pid, stop, timing);
  }
}

}  // namespace

void StopSignal::raise() {
  {
    std::lock_guard lk(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

bool StopSignal::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return raised_; });
}

void StopSignal::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return raised_; });
}

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Messages carry outside text (virtual-DNS names any local process can ask for): a line
  // break goes on as an indented line, every other control character is written escaped, so no
  // message can make a line that reads as one of the helper's own or move a terminal's cursor.
  std::string body;
  for (std::size_t at = 0;;) {
    const auto nl = message.find('\n', at);
    append_control_escaped(body, message.substr(at, nl == std::string_view::npos ? nl : nl - at));
    if (nl == std::string_view::npos) break;
    body += "\n    ";
    at = nl + 1;
  }
  return fmt::format("[{} {:<5} {}] {}\n", stamp, level_name(level), target, body);
}

void log(Level level, std::string_view target, std::string_view message) {
  auto& s = sink();
  if (level > s.max && !(s.net_debug && level == Level::Debug && target == "kt_tun_helper::net")) return;
  const std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
  std::lock_guard lk(s.mu);
  write_all(s.fd, line);
}

Result<int> open_private(const std::string& path, int flags, unsigned mode) {
  std::string dir = ".", name = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty()) return fail(errno_text(EISDIR));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(dfd, &st) != 0) {
    int e = errno;
    ::close(dfd);
    return fail(errno_text(e));
  }
  // We run as root: a folder that other users may write could hold a planted link or file.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(dfd);
    return failf("folder {} is writable by other users", dir);
  }
  int fd = ::openat(dfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  ::close(dfd);
  if (fd < 0) return fail(errno_text(e));
  return fd;
}

bool stop_file_present(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

void setup_logger(const std::optional<std::string>& log_file) {
  auto& s = sink();
  if (const char* f = std::getenv("KT_TUN_HELPER_LOG")) {
    const std::string_view v(f);
    s.net_debug = false;
    if (v == "error") s.max = Level::Error;
    if (v == "warn") s.max = Level::Warn;
    if (v == "debug") s.max = Level::Debug;
    if (v == "trace") s.max = Level::Trace;
  }
  if (!log_file) return;
  auto fd = open_private(*log_file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) {
    write_all(2, fmt::format("[kt-tun-helper] cannot open --log-file {}: {}\n", *log_file, fd.error().message));
    return;
  }
  std::lock_guard lk(s.mu);
  s.fd = *fd;
}

Status run(const Cli& cli, Engine& engine, const Timing& timing) {
  raise_fd_limit(cli.max_sessions);
  EngineSettings settings;
  auto proxy = parse_proxy_url(cli.proxy);
  if (!proxy) return failf("invalid --proxy '{}': {}", redact_proxy(cli.proxy), proxy.error().message);
  const bool loopback = proxy->ipv6 ? proxy->address == "::1" : proxy->address.starts_with("127.");
  if (!loopback) return failf("--proxy must be a loopback address, got {}", proxy->socket_text());
  settings.proxy = *proxy;
  if (cli.dns == "virtual")
    settings.dns = DnsMode::Virtual;
  else if (cli.dns == "over-tcp" || cli.dns == "overtcp" || cli.dns == "tcp")
    settings.dns = DnsMode::OverTcp;
  else
    return failf("invalid --dns '{}'", cli.dns);
  auto dns_server = parse_ip(cli.dns_addr);
  if (!dns_server) return failf("invalid --dns-addr '{}' (must be an IP)", cli.dns_addr);
  settings.dns_server = *dns_server;
  settings.ipv6 = cli.ipv6;
  settings.max_sessions = cli.max_sessions;
  for (const auto& b : cli.bypass) {
    auto net = parse_cidr(b);
    if (!net) return failf("invalid --bypass CIDR '{}'", b);
    settings.bypass.push_back(*net);
  }

  auto stop = std::make_shared<StopSignal>();
  spawn_shutdown_watch(stop, cli.parent_pid, cli.stop_file, engine, timing);
  info(
      fmt::format("[kt-tun-helper] starting proxy:{} parent_pid:{} bypass:{} dns:{} dns_addr:{} mtu:{} max_sessions:{}",
                  redact_proxy(cli.proxy), cli.parent_pid, cli.bypass.size(), cli.dns, settings.dns_server, cli.mtu,
                  cli.max_sessions));
  if (cli.stop_file && !stop_file_present(*cli.stop_file)) {
    info("[kt-tun-helper] stop-file already gone at startup \u2014 not starting");
    return ok();
  }
  auto task = std::make_shared<std::packaged_task<Result<std::uint64_t>()>>(
      [&engine, settings, mtu = cli.mtu, stop] { return engine.run(settings, mtu, false, stop); });
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(timing.startup_window) == std::future_status::ready) {
    auto r = result.get();
    if (!r) return failf("TUN forwarding engine exited during start-up: {}", r.error().message);
    return ok();
  }
  if (cli.ready_file) {
    const std::string pid = std::to_string(::getpid());
    auto fd = open_private(*cli.ready_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool written = false;
    std::string why;
    if (fd) {
      write_all(*fd, pid);
      written = ::close(*fd) == 0;
      if (!written) why = errno_text(errno);
    } else {
      why = fd.error().message;
    }
    if (!written) {
      log(Level::Error, kTarget, fmt::format("[kt-tun-helper] ready-file write failed ({}), aborting", why));
      stop->raise();
    }
  }
  // Linux keeps the bypass routes the engine set up at start; nothing refreshes them.
  auto r = result.get();
  if (!r) return failf("TUN forwarding engine: {}", r.error().message);
  info(fmt::format("[kt-tun-helper] stopped cleanly (sessions:{})", *r));
  return ok();
}

int helper_main(int argc, char** argv, Engine& engine) {
  std::vector<std::string> all(argv, argv + argc);
  if (wants_probe(all)) {
    write_all(1, kProbeLine);
    return 0;
  }
  auto parsed = parse_cli(std::vector<std::string>(all.begin() + (argc > 0 ? 1 : 0), all.end()));
  if (!parsed.cli) {
    write_all(1, parsed.out);
    write_all(2, parsed.err);
    return parsed.exit_status;
  }
  // Before any thread exists, so that only the signal watch receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  setup_logger(parsed.cli->log_file);
  if (auto r = run(*parsed.cli, engine); !r) {
    log(Level::Error, kTarget, fmt::format("[kt-tun-helper] fatal: {}", r.error().message));
    return 1;
  }
  return 0;
}

}  // namespace kt::tun_helper

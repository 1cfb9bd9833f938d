/*
 * Runs a separate helper program as root through pkexec and steers it with command-line arguments
 * and small files. A launch waits for the last stopped helper to exit, checks and probes the
 * binary, writes a stop file, spawns pkexec and polls for the ready file in which the helper
 * reports its pid. Stopping deletes the stop file and keeps the pid, which the next launch waits
 * on. The running helper and the stopping pid each have their own mutex; the two are never held
 * together, nor during a wait. When no ready file appears, the end of the helper's log supplies
 * the reason.
 */
#include "app/services/vpn/tun_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/utils/private_file.hpp"
#include "app/utils/process.hpp"
#include "kt/debug_text.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

extern char** environ;

namespace kt {

namespace {

// Shared by every manager in the process, so two launches never get the same file names. It
// restarts at 1 in a new process, so names left by an earlier process can come up again.
std::atomic<std::uint64_t> RUN_SEQ{1};

constexpr const char* kHelperName = "kt-tun-helper";

std::string os_text(int e) { return fmt::format("{} (os error {})", std::system_category().message(e), e); }

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// Ten characters at most keep v below 10^10, so the 64-bit sum cannot wrap before the range check.
// " 1234\n" gives 1234 and "4294967295" still passes, while "4294967296", "-5" and blank text give
// nothing.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Only the owner may enter: the helper (root) writes its ready file here.
Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failf("create vpn dir: {}", os_text(ec.value()));
  // create_directories leaves the mode of an existing folder alone, so the mode is set on each
  // call and not only at creation.
  if (::chmod(dir.c_str(), 0700) != 0) return failf("create vpn dir: {}", os_text(errno));
  return ok();
}

}  // namespace

namespace tun_manager {

bool process_alive(std::uint32_t pid) {
  // kill() takes pid 0 as the caller's own process group, and a number above the pid_t range would
  // turn negative and name a group too. Neither can be one process, so both count as not running.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// The process is tested before the clock, so even a zero limit gets one real check. The last sleep
// is not shortened: with limit 300 ms and poll 200 ms the checks fall at about 0, 200 and 400 ms,
// and false comes back at about 400.
bool wait_process_exit(std::uint32_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!process_alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace tun_manager

namespace {

// A line of the helper's own at level error: "[<time> ERROR <target>] ...". The level is the
// field after the time stamp; the words of a message (a name someone asked the DNS for, a
// continued line, which starts with spaces) never count.
// Enough of the log's end for the last lines of a failed start, however long the log has grown.
constexpr std::size_t kHelperLogTailBytes = 256 * 1024;

bool helper_error_line(std::string_view line) {
  if (!line.starts_with('[')) return false;
  // In "[x ERROR t] m" the first space is at 2 and the rest starts with "ERROR ", so it counts. A
  // space at 1 means the time field is empty, and the line is refused.
  const auto space = line.find(' ');
  return space != std::string_view::npos && space > 1 && line.substr(space + 1).starts_with("ERROR ");
}

}  // namespace

std::optional<std::string> last_helper_error(const std::filesystem::path& log_dir,
                                             std::chrono::system_clock::time_point since) {
  const auto path = log_dir / "kt-tun-helper.log";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto mtime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A log untouched since before this launch belongs to an earlier run and must not explain this
  // failure. The slack allows for a file time slightly behind the clock: for a launch at second
  // 10, a log changed at 8 is read and one changed at 7 is not.
  if (mtime + std::chrono::seconds(2) < since) return std::nullopt;
  // The helper's last words are at the end: only the log's tail is read, line by line, and a
  // line that is not UTF-8 is passed over, so it never hides the error line before it.
  std::string tail;
  {
    // O_NOFOLLOW makes the open fail if the log itself is a link. The type and size are then taken
    // from the open descriptor, so they describe the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat open_st {};
    if (::fstat(fd, &open_st) != 0 || !S_ISREG(open_st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(open_st.st_size);
    // A log of 1048576 bytes is read from offset 786432; one of 262144 bytes or less is read
    // whole, and its first line is then kept.
    const std::size_t from = size > kHelperLogTailBytes ? size - kHelperLogTailBytes : 0;
    tail.resize(size - from);
    std::size_t got = 0;
    // pread may return less than asked, so it is repeated. An error or an early end of file stops
    // the loop, and the tail shrinks to the bytes really read.
    while (got < tail.size()) {
      const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    tail.resize(got);
    // A line cut by the tail's start is no line of its own.
    if (from > 0) {
      const auto nl = tail.find('\n');
      tail.erase(0, nl == std::string::npos ? tail.size() : nl + 1);
    }
  }
  std::string_view rest(tail);
  // Walks backward one line per round. For "a\nb\n" the first round only drops the final newline,
  // the second takes "b" and leaves "a", and the third finds no newline and takes "a" as the last
  // candidate.
  while (!rest.empty()) {
    auto nl = rest.rfind('\n', rest.size() - 1);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = rest;
      rest = {};
    } else if (nl + 1 == rest.size()) {
      rest.remove_suffix(1);
      continue;
    } else {
      line = rest.substr(nl + 1);
      rest = rest.substr(0, nl);
    }
    if (helper_error_line(line) && utf8::is_valid(line)) return trim(line);
  }
  return std::nullopt;
}

TunManager::TunManager(std::filesystem::path data_dir, TunManagerOptions options)
    : data_dir_(std::move(data_dir)), options_(std::move(options)) {}

std::uint64_t TunManager::peek_run_seq() { return RUN_SEQ.load(); }

std::optional<std::uint32_t> TunManager::stopping_pid() const {
  std::lock_guard lk(stopping_mu_);
  return stopping_pid_;
}

bool TunManager::has_active() const {
  std::lock_guard lk(active_mu_);
  return active_.has_value();
}

// Matches by name alone and leaves active_ as it is. Called during a run it would delete the live
// stop file without noting a pid to wait for, so it belongs before the first launch.
void TunManager::clear_stale_sentinel() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(vpn_dir(), ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The converted name serves only matching and logging; removal uses the entry's own path, so a
    // name that is not UTF-8 is still deleted correctly.
    std::string name = utf8::from_lossy(it->path().filename().string());
    if (name.starts_with("tun-active-") || name.starts_with("tun-ready-")) {
      LOG_WARN("[VPN] clearing stale TUN file {}", name);
      remove_quietly(it->path());
    }
  }
}

Result<std::filesystem::path> TunManager::helper_path() const {
  std::filesystem::path dir = options_.helper_dir;
  if (dir.empty()) {
    std::error_code ec;
    // This link names the real executable, so the helper is still found when the program was
    // started through a symbolic link.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("current_exe: {}", os_text(ec.value()));
    dir = exe.parent_path();
  }
  // Only beside the executable: a build folder higher up may be writable by the user, and the
  // helper runs as root.
  const auto candidate = dir / kHelperName;
  // Not followed through links: whoever can change the file, or the folder it sits in, picks
  // what runs as root.
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0)
    return failf("{} not found; tried {}", kHelperName, debug_list({candidate.string()}));
  if (S_ISLNK(st.st_mode))
    return failf("{} at {} is a link; refusing to run it with administrator rights", kHelperName, candidate.string());
  if (!S_ISREG(st.st_mode)) return failf("{} at {} is not a regular file", kHelperName, candidate.string());
  // Turning require_root_owned off skips only the two ownership tests; the link, file type and
  // write permission tests still apply.
  if (options_.require_root_owned && st.st_uid != 0)
    return failf("{} at {} is not owned by root; refusing to run it with administrator rights", kHelperName,
                 candidate.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return failf("{} at {} is writable by other users; refusing to run it with administrator rights", kHelperName,
                 candidate.string());
  // Write permission on a folder is enough to swap the files in it whatever their own mode, so the
  // folder must meet the same ownership and mode rules as the helper.
  struct stat folder {};
  if (::lstat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
    return failf("the folder of {} ({}) is not a plain folder; refusing to run it with administrator rights",
                 kHelperName, dir.string());
  if (options_.require_root_owned && folder.st_uid != 0)
    return failf("the folder of {} ({}) is not owned by root; refusing to run it with administrator rights",
                 kHelperName, dir.string());
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return failf("the folder of {} ({}) is writable by other users; refusing to run it with administrator rights",
                 kHelperName, dir.string());
  return candidate;
}

Status TunManager::probe_helper(const std::filesystem::path& helper) const {
  // proc::run kills the probe's process group at the limit and reaps it.
  auto r =
      proc::run({helper.string(), "--probe"}, {.timeout = options_.timing.probe_limit, .stdin_data = std::string()});
  if (!r) return failf("TUN helper probe spawn failed: {}", r.error().message);
  // Tested before the exit status, so a probe killed at its limit is reported as hung and not as a
  // damaged binary.
  if (r->timed_out) return fail("TUN helper probe timed out");
  if (r->signaled || r->exit_code != 0)
    return failf(
        "TUN helper binary is stale or damaged (probe exit:{}) \u2014 most likely an app update did not complete. "
        "Please reinstall KesTerminal to restore the VPN helper.",
        r->signaled ? std::string("signal") : std::to_string(r->exit_code));
  return ok();
}

// Success means only that pkexec was started. A cancelled or refused prompt is not seen here;
// launch notices it because no ready file appears.
Status TunManager::elevate_spawn(const std::filesystem::path& helper, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{options_.pkexec, helper.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers lead into argv's own strings, so argv must be complete before this loop and
  // unchanged until the spawn returns.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto pid = proc::spawn_group_leader(argv[0].c_str(), cargv.data(), environ, {0, 1, 2});
  if (!pid) return failf("pkexec spawn (polkit missing?): {}", os_text(pid.error()));
  // No handle is kept; a background waiter reaps pkexec whenever it ends.
  std::thread([p = *pid] {
    int status = 0;
    // A signal can interrupt the wait, so it is repeated on EINTR; any other failure ends the
    // thread. The pid is captured by value, so the thread may outlive the manager.
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

// Each early return before the run number is taken leaves no run files behind. An active helper is
// not checked for, so callers must stop() it first: a successful launch overwrites its record, and
// with it the path needed to stop it.
Result<std::optional<std::uint32_t>> TunManager::launch(const TunLaunch& request) {
  TRY(wait_stopped());
  const auto helper = TRY(helper_path());
  TRY(probe_helper(helper));
  const auto dir = vpn_dir();
  TRY(ensure_private_dir(dir));
  const std::uint64_t n = RUN_SEQ.fetch_add(1);
  const auto stop_file = dir / fmt::format("tun-active-{}", n);
  const auto ready_file = dir / fmt::format("tun-ready-{}", n);
  // A ready file of the same number left by an earlier process would pass for this helper's
  // answer.
  remove_quietly(ready_file);
  // Must exist before the helper is spawned, since its absence is the signal to stop.
  if (auto w = private_file::write_atomic(stop_file, "active", 0600); !w)
    return failf("write stop file: {}", w.error().message);
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const auto log_file = log_dir() / "kt-tun-helper.log";
  {
    // The helper refuses a log folder other users could plant links in.
    std::error_code ec;
    std::filesystem::create_directories(log_dir(), ec);
    ::chmod(log_dir().c_str(), 0700);
  }
  std::vector<std::string> args{"--proxy",        "socks5://" + request.proxy,
                                "--parent-pid",   std::to_string(own_pid),
                                "--stop-file",    utf8::from_lossy(stop_file.string()),
                                "--ready-file",   utf8::from_lossy(ready_file.string()),
                                "--dns",          request.dns,
                                "--dns-addr",     request.dns_addr,
                                "--max-sessions", std::to_string(request.max_sessions),
                                "--log-file",     utf8::from_lossy(log_file.string())};
  // The flag is repeated for each entry: two entries a and b become --bypass a --bypass b.
  for (const auto& b : request.bypass) {
    args.emplace_back("--bypass");
    args.push_back(b);
  }
  LOG_INFO("[VPN] launching TUN helper run:{} proxy:{} bypass:{} dns:{} dns_addr:{} max_sessions:{} pid:{}", n,
           request.proxy, request.bypass.size(), request.dns, request.dns_addr, request.max_sessions, own_pid);
  // Taken before the spawn, so whatever this helper logs is new enough for last_helper_error.
  const auto launched_at = std::chrono::system_clock::now();
  if (auto s = elevate_spawn(helper, args); !s) {
    remove_quietly(stop_file);
    return std::unexpected(s.error());
  }
  // Kept apart from pid because a ready file without a usable number still means the helper is up;
  // launch then succeeds with an empty pid.
  bool seen = false;
  std::optional<std::uint32_t> pid;
  // With the defaults this is 40 rounds of 200 ms, about 8 seconds, and any password prompt from
  // pkexec has to be answered within that time.
  for (int round = 0; round < options_.timing.ready_rounds; ++round) {
    std::error_code ec;
    if (std::filesystem::exists(ready_file, ec)) {
      seen = true;
      if (auto text = private_file::read_small(ready_file, 64)) pid = parse_pid(*text);
      break;
    }
    std::this_thread::sleep_for(options_.timing.ready_sleep);
  }
  remove_quietly(ready_file);
  if (!seen) {
    // Also gives the stop signal to a helper that comes up after the wait has ended.
    remove_quietly(stop_file);
    auto tail = last_helper_error(log_dir(), launched_at);
    return failf("TUN helper did not start (elevation cancelled or setup failed){}",
                 tail ? " \u2014 helper: " + *tail : std::string());
  }
  {
    std::lock_guard lk(active_mu_);
    active_ = ActiveHelper{stop_file, pid};
  }
  return pid;
}

std::optional<std::uint32_t> TunManager::stop() {
  std::optional<ActiveHelper> helper;
  {
    std::lock_guard lk(active_mu_);
    // Taking the record out under the lock lets only one of several concurrent calls stop a given
    // helper; the others find nothing and return.
    helper = std::exchange(active_, std::nullopt);
  }
  if (!helper) return std::nullopt;
  // Recorded before the stop file goes, so the pid is already there to wait on when the helper
  // begins to exit. Without a known pid there is nothing to record, and the next launch does not
  // wait for this helper.
  if (helper->pid) {
    std::lock_guard lk(stopping_mu_);
    stopping_pid_ = helper->pid;
  }
  LOG_INFO("[VPN] stopping TUN helper (removing sentinel) helper_pid:{}",
           helper->pid ? std::to_string(*helper->pid) : std::string("unknown"));
  remove_quietly(helper->stop_file);
  return helper->pid;
}

// The pid is copied and the lock released before the wait, so stop() and stopping_pid() are not
// held up for its length. On a timeout the pid stays recorded, and the next call waits for it
// again.
Status TunManager::wait_stopped_with_timeout(std::chrono::milliseconds limit) {
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard lk(stopping_mu_);
    pid = stopping_pid_;
  }
  if (!pid) return ok();
  if (!tun_manager::wait_process_exit(*pid, limit, options_.timing.exit_poll))
    return fail("The previous TUN helper is still stopping; try again shortly");
  std::lock_guard lk(stopping_mu_);
  // stop() may have recorded another helper during the wait; that newer pid must stay for the next
  // launch.
  if (stopping_pid_ == pid) stopping_pid_.reset();
  return ok();
}

}  // namespace kt

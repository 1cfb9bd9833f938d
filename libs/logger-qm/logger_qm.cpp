/*
 * Turns log calls into lines of app.log without making callers wait for the disk. A message that
 * passes the level check is formatted on the calling thread and offered to a bounded queue; one
 * writer thread drains the queue in bursts, changes files with the hour and deletes expired ones.
 * Shutdown travels through the same queue as a message, which gives it a place behind the lines
 * already there. The free functions at the end wrap one process-wide Logger, created once by init,
 * and can also show each message to a tap.
 */
#include "logger_qm.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "kt/control_text.hpp"
#include "kt/runtime/channel.hpp"
#include "kt/runtime/clock.hpp"
#include "kt/runtime/task_failure.hpp"

namespace logger_qm {

namespace fs = std::filesystem;

namespace {

// Given to stdio so that a burst of lines reaches the file in few write calls.
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr auto kCleanupInterval = std::chrono::seconds(1800);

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

// localtime_r fills the caller's own struct. Logging threads and the writer convert times
// concurrently, and plain localtime would have them share one buffer.
std::tm local_tm(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

struct Shutdown {};
using Msg = std::variant<std::string, Shutdown>;

}  // namespace

// The largest unit comes first, so comparing two tags as text orders them by hour. cleanup()
// depends on this.
std::string hour_tag(std::chrono::system_clock::time_point t) {
  std::tm tm = local_tm(t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H", &tm);
  return buf;
}

// Works in whole hours and goes by the tag in the name, not the file's modification time. With now
// at 08:20 on 5 June 2025 and 24 hours to keep, the cutoff is 2025060408: tag 2025060407 is
// deleted and 2025060408 stays. A directory that cannot be opened is skipped silently.
void cleanup(const fs::path& dir, std::chrono::system_clock::time_point now, std::uint64_t retention_hours) {
  const std::string cutoff = hour_tag(now - std::chrono::hours(static_cast<long>(retention_hours)));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    // Uses an error code of its own, so an entry that cannot be examined is passed over without
    // ending the walk.
    if (!it->is_regular_file(fec) || fec) continue;
    std::string name = it->path().filename().string();
    // 18 is the 8 characters of the prefix plus the 10 of the tag. The active app.log fails this
    // test and is kept.
    if (name.size() != 18 || !name.starts_with("app.log.")) continue;
    std::string tag = name.substr(8);
    bool digits = true;
    for (char c : tag) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    if (tag < cutoff) fs::remove(it->path(), fec);
  }
}

// What callers and the writer thread share. file and file_tag are used by the writer alone and so
// need no lock.
struct Logger::Impl {
  Impl(const Config& c, kt::Clock* clk) : config(c), clock(clk ? clk : &kt::clock()), queue(kQueueCapacity) {}

  Config config;
  kt::Clock* clock;
  kt::Channel<Msg> queue;
  std::atomic<bool> shutdown_flag{false};
  std::atomic<std::uint64_t> dropped{0};
  std::thread writer;
  // Set by run() on both of its ways out. It lets shutdown() wait with a time limit, which a
  // thread join cannot do. ended_future is built from it and must stay declared after it.
  std::promise<void> ended;
  std::shared_future<void> ended_future = ended.get_future().share();
  std::once_flag shutdown_once;

  FILE* file = nullptr;
  std::string file_tag;

  FILE* open_active() {
    FILE* f = std::fopen((config.directory / "app.log").c_str(), "a");
    // setvbuf has to come before any other operation on the stream.
    if (f) std::setvbuf(f, nullptr, _IOFBF, kBufferSize);
    return f;
  }

  void run() {
    std::error_code ec;
    fs::create_directories(config.directory, ec);
    file = open_active();
    if (!file) {
      std::fprintf(stderr, "[logger-qm] Cannot open log file: %s\n", std::strerror(errno));
      // With the queue closed, log() counts further lines as dropped, and setting ended spares
      // shutdown() its full wait.
      queue.close();
      ended.set_value();
      return;
    }
    file_tag = hour_tag(clock->wall_now());
    cleanup(config.directory, clock->wall_now(), config.retention_hours);
    auto last_cleanup = clock->now();
    std::chrono::system_clock::time_point tag_second{};
    std::string tag;
    // A burst at a time, flushed once: a write call per line made the writer fall behind a
    // busy caller, and the full queue then dropped most of the burst.
    for (bool stop = false; !stop;) {
      auto batch = queue.recv_all();
      if (batch.empty()) break;
      for (auto& msg : batch) {
        if (std::holds_alternative<Shutdown>(msg)) {
          stop = true;
          break;
        }
        const std::string& line = std::get<std::string>(msg);
        // The hour can only change with the second: within one, the last tag holds.
        const auto second = std::chrono::floor<std::chrono::seconds>(clock->wall_now());
        if (second != tag_second) {
          tag_second = second;
          tag = hour_tag(second);
        }
        if (tag != file_tag) {
          std::fflush(file);
          // The open stream follows the renamed file. The new one is opened before the old is
          // closed, so if that fails the writer keeps the file it has, and the unchanged file_tag
          // makes the next line try again.
          fs::rename(config.directory / "app.log", config.directory / ("app.log." + file_tag), ec);
          if (FILE* next = open_active()) {
            std::fclose(file);
            file = next;
            file_tag = tag;
          } else {
            std::fprintf(stderr, "[logger-qm] Failed to open new log file: %s\n", std::strerror(errno));
          }
          cleanup(config.directory, clock->wall_now(), config.retention_hours);
          last_cleanup = clock->now();
        }
        // Looked at only when a line is handled, so an idle writer deletes nothing. A rotation
        // restarts the interval.
        if (clock->now() - last_cleanup > kCleanupInterval) {
          cleanup(config.directory, clock->wall_now(), config.retention_hours);
          last_cleanup = clock->now();
        }
        std::fwrite(line.data(), 1, line.size(), file);
      }
      // Comes before the next wait on the queue, so a quiet logger leaves no line sitting in the
      // buffer.
      std::fflush(file);
    }
    std::fclose(file);
    file = nullptr;
    queue.close();
    ended.set_value();
  }
};

// impl_ is built from config_, since the parameter has been moved from by then. This needs config_
// declared before impl_.
Logger::Logger(Config config, kt::Clock* clock) : config_(std::move(config)), impl_(new Impl(config_, clock)) {}

std::unique_ptr<Logger> Logger::create(Config config, kt::Clock* clock) {
  std::unique_ptr<Logger> l(new Logger(std::move(config), clock));
  // The thread gets the Impl and not the Logger, because a stuck writer may outlive the Logger.
  Impl* impl = l->impl_.get();
  try {
    impl->writer = std::thread([impl] { impl->run(); });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn logger thread\n");
    std::abort();
  }
  // The prefix takes 10 of the 15 characters, so "terminal" shows up as "logger-qm/termi".
  std::string tname = ("logger-qm/" + l->config_.name).substr(0, 15);  // kernel limit
  pthread_setname_np(impl->writer.native_handle(), tname.c_str());
  return l;
}

// After a finished shutdown this call does nothing. impl_ is null when an earlier one gave up on
// the writer.
Logger::~Logger() {
  if (impl_) shutdown(std::chrono::seconds(2));
}

std::string Logger::format_line(Level level, std::string_view message) const {
  auto now = impl_->clock->wall_now();
  std::tm tm = local_tm(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The remainder keeps its sign for times before 1970: -1 becomes 999.
  if (ms < 0) ms += 1000;
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = fmt::format("[{}.{:03}] [{}] {} - ", ts, ms, level_name(level), config_.name);
  // Messages carry outside text (links, host names, server replies, file names): a line break
  // or another control character in it is written escaped, so it can never start a line of
  // its own.
  if (kt::has_control(message)) {
    kt::append_control_escaped(line, message);
  } else {
    line += message;
  }
  line += '\n';
  return line;
}

void Logger::log(Level level, std::string_view message) {
  if (!enabled(level) || !impl_) return;
  if (impl_->shutdown_flag.load(std::memory_order_acquire)) {
    ++impl_->dropped;
    return;
  }
  std::string line = format_line(level, message);
  // Echoed before the line is queued, so stderr can show a line that the full queue then drops.
  if (config_.echo) std::fwrite(line.data(), 1, line.size(), stderr);
  if (!impl_->queue.try_send(std::move(line))) ++impl_->dropped;
}

void Logger::shutdown(std::chrono::milliseconds wait) {
  if (!impl_) return;
  std::call_once(impl_->shutdown_once, [&] {
    // Raised first, so that new lines are counted as dropped instead of queueing up behind the
    // stop message.
    impl_->shutdown_flag.store(true, std::memory_order_release);
    // FIFO: every line queued before this message is written before the writer ends.
    impl_->queue.send(Shutdown{});
    if (impl_->ended_future.wait_for(wait) == std::future_status::ready) {
      impl_->writer.join();
    } else {
      impl_->writer.detach();
      // The leak also keeps shutdown_once alive, which call_once is still using here. impl_ is
      // null from now on, so later calls return early and dropped() gives 0.
      impl_.release();  // the stuck writer still uses it; leak rather than free under it
    }
  });
}

std::uint64_t Logger::dropped() const { return impl_ ? impl_->dropped.load() : 0; }

// ---- facade ----

namespace {
std::mutex g_mu;
std::atomic<Logger*> g_logger{nullptr};  // never freed: other threads may log until exit
// 0 lies below Error, so without a tap no level is enabled before init().
std::atomic<int> g_max_level{0};
}  // namespace

kt::Status init(const Config& config) {
  std::lock_guard lk(g_mu);
  if (g_logger) return kt::fail("attempted to set a logger after the logging system was already initialized");
  // The Logger's destructor will never run, so the lines still queued at exit depend on a call to
  // shutdown().
  g_logger.store(Logger::create(config).release());
  g_max_level.store(static_cast<int>(config.level));
  return kt::ok();
}

// Waits outside g_mu. The logger stays set, so later messages still reach it and are counted as
// dropped, and a second init() still fails.
void shutdown() {
  Logger* l;
  {
    std::lock_guard lk(g_mu);
    l = g_logger.load();
  }
  if (l) l->shutdown();
}

// Mirrors whether g_tap is set, so that log() takes the mutex only while there is a tap.
std::atomic<bool> g_tapped{false};
std::mutex g_tap_mu;
std::shared_ptr<std::function<void(Level, std::string_view)>> g_tap;

// A tap turns on every level here, so the macros format even Trace messages; Logger::log checks
// the level again for the file.
bool enabled(Level level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed) ||
         g_tapped.load(std::memory_order_relaxed);
}

void log(Level level, std::string_view message) {
  if (g_tapped.load(std::memory_order_acquire)) {
    std::shared_ptr<std::function<void(Level, std::string_view)>> tap;
    {
      std::lock_guard lk(g_tap_mu);
      tap = g_tap;
    }
    if (tap) (*tap)(level, message);
  }
  if (Logger* l = g_logger.load(std::memory_order_acquire)) l->log(level, message);
}

void set_tap(std::function<void(Level, std::string_view)> tap) {
  std::shared_ptr<std::function<void(Level, std::string_view)>> old;
  {
    std::lock_guard lk(g_tap_mu);
    old = std::move(g_tap);
    g_tap = tap ? std::make_shared<std::function<void(Level, std::string_view)>>(std::move(tap)) : nullptr;
    g_tapped.store(g_tap != nullptr, std::memory_order_release);
  }
  // log() calls its copy of the tap outside the lock: wait until no thread still runs the old
  // one, so that whatever it writes into may go away once this returns.
  while (old && old.use_count() > 1) std::this_thread::yield();
}

// Wherever the logger is linked in, an exception that leaves an executor task is logged.
namespace {
void log_task_failure(std::string_view what) { LOG_ERROR("[Executor] task failed: {}", what); }
// The variable is there for its initialiser, which installs the reporter during static
// initialisation. A failure reported before init() finds no level enabled and is not logged.
[[maybe_unused]] const kt::TaskFailureReporter g_previous_reporter = kt::set_task_failure_reporter(&log_task_failure);
}  // namespace

}  // namespace logger_qm

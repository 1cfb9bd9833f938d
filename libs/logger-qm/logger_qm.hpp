// The program's one log facade: each record is formatted on the caller's thread into one line
// and offered to a bounded queue (8192 lines; a full queue drops the line, callers never wait).
// A writer thread owns logs/app.log, rotates it to app.log.<YYYYmmddHH> when the hour changes and
// deletes rotated files past the keep time. init and shutdown are called once, from main.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kt/result.hpp"

namespace kt {
class Clock;
}

namespace logger_qm {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Config {
  Level level = Level::Info;
  std::string name = "terminal";
  std::filesystem::path directory;
  std::uint64_t retention_hours = 72;
  bool echo = false;
};

inline constexpr std::size_t kQueueCapacity = 8192;

// One logger with its writer thread. The facade below holds the process's one instance; tests
// may create their own with a manual clock.
class Logger {
 public:
  static std::unique_ptr<Logger> create(Config config, kt::Clock* clock = nullptr);
  ~Logger();
  bool enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(config_.level); }
  void log(Level level, std::string_view message);
  // Writes what was queued before this call (waiting at most `wait`), then ends the writer.
  void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(2));
  // Lines dropped because the queue was full or the writer had ended.
  std::uint64_t dropped() const;

  std::string format_line(Level level, std::string_view message) const;

 private:
  struct Impl;
  explicit Logger(Config config, kt::Clock* clock);
  Config config_;
  std::unique_ptr<Impl> impl_;
};

// "YYYYmmddHH" of a wall time in local time.
std::string hour_tag(std::chrono::system_clock::time_point t);
// Deletes app.log.<tag> files whose tag is older than now minus retention; nothing else.
void cleanup(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
             std::uint64_t retention_hours);

// ---- the process-wide facade ----
kt::Status init(const Config& config);
void shutdown();
bool enabled(Level level);
void log(Level level, std::string_view message);
// Tests: while a tap is set it sees every message the facade is given, at every level, on the
// caller's thread (the file still gets what its level allows). An empty function removes it.
void set_tap(std::function<void(Level, std::string_view)> tap);

}  // namespace logger_qm

#define KT_LOG_AT(lvl, ...)                                                           \
  do {                                                                                \
    if (::logger_qm::enabled(lvl)) ::logger_qm::log(lvl, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define LOG_ERROR(...) KT_LOG_AT(::logger_qm::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) KT_LOG_AT(::logger_qm::Level::Warn, __VA_ARGS__)
#define LOG_INFO(...) KT_LOG_AT(::logger_qm::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) KT_LOG_AT(::logger_qm::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) KT_LOG_AT(::logger_qm::Level::Trace, __VA_ARGS__)

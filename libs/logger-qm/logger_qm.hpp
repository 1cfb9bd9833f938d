// The program's one log facade: lines go through a bounded queue to a writer thread that owns
// logs/app.log, rotates it hourly and deletes rotated files past the keep time. Any thread may
// log; init and shutdown are called once from main.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kt/result.hpp"

namespace logger_qm {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Settings {
  Level max_level = Level::Info;
  std::string name = "terminal";
  std::filesystem::path dir;
  std::chrono::hours keep{72};
  bool echo_stderr = false;
};

kt::Status init(const Settings& settings);
// Drains what was queued before the call (bounded wait), then stops the writer.
void shutdown();
bool enabled(Level level);
void log(Level level, std::string message);

}  // namespace logger_qm

#define KT_LOG_AT(lvl, ...)                                              \
  do {                                                                   \
    if (::logger_qm::enabled(lvl)) ::logger_qm::log(lvl, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define LOG_ERROR(...) KT_LOG_AT(::logger_qm::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) KT_LOG_AT(::logger_qm::Level::Warn, __VA_ARGS__)
#define LOG_INFO(...) KT_LOG_AT(::logger_qm::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) KT_LOG_AT(::logger_qm::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) KT_LOG_AT(::logger_qm::Level::Trace, __VA_ARGS__)

// Placeholder until the writer lands: keeps the facade linkable.
#include "logger_qm.hpp"

#include <atomic>
#include <cstdio>

namespace logger_qm {
namespace {
std::atomic<int> g_level{0};
}
kt::Status init(const Settings& s) {
  g_level = static_cast<int>(s.max_level);
  return kt::ok();
}
void shutdown() { g_level = 0; }
bool enabled(Level level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }
void log(Level, std::string message) { std::fprintf(stderr, "%s\n", message.c_str()); }
}  // namespace logger_qm

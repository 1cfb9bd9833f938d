// LogCapture: while it lives, every message given to the log facade (any level, any thread) is
// recorded as "LEVEL message", so tests can check exact log lines. One at a time per process.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kt::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "INFO [Auth] ..." / "WARN ..." / "ERROR ..." / "DEBUG ..." / "TRACE ...".
  std::vector<std::string> lines() const;
  // Messages (without level) that contain `part`.
  std::vector<std::string> matching(std::string_view part) const;
  bool contains(std::string_view exact_line) const;
  std::size_t count(std::string_view part) const;
  void clear();
  // Waits (bounded) until a line containing `part` was logged.
  bool wait_for(std::string_view part, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kt::testing

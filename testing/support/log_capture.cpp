/*
 * A tap on the logger appends each message to lines_ under the mutex. The queries work on a copy
 * from lines(), so logging threads wait only while that copy is made. The tap holds a plain
 * pointer to the object, and the destructor takes it out.
 */
#include "testing/support/log_capture.hpp"

#include <thread>

#include "logger_qm.hpp"

namespace kt::testing {
namespace {
const char* name(logger_qm::Level l) {
  switch (l) {
    case logger_qm::Level::Error: return "ERROR";
    case logger_qm::Level::Warn: return "WARN";
    case logger_qm::Level::Info: return "INFO";
    case logger_qm::Level::Debug: return "DEBUG";
    case logger_qm::Level::Trace: return "TRACE";
  }
  return "?";
}
}  // namespace

LogCapture::LogCapture() {
  logger_qm::set_tap([this](logger_qm::Level l, std::string_view m) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(name(l)) + " " + std::string(m));
  });
}

LogCapture::~LogCapture() { logger_qm::set_tap({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::matching(std::string_view part) const {
  std::vector<std::string> out;
  // The search covers the level too, so "WARN" finds every warning.
  for (const auto& l : lines()) {
    if (l.find(part) == std::string::npos) continue;
    auto sp = l.find(' ');
    // Level names hold no space, so the first one ends the level: "INFO [Auth] ok" gives "[Auth]
    // ok".
    out.push_back(l.substr(sp + 1));
  }
  return out;
}

bool LogCapture::contains(std::string_view exact) const {
  for (const auto& l : lines())
    if (l == exact) return true;
  return false;
}

std::size_t LogCapture::count(std::string_view part) const { return matching(part).size(); }

void LogCapture::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

bool LogCapture::wait_for(std::string_view part, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (count(part) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Catches a line logged during the last sleep, and checks once even with a zero limit.
  return count(part) > 0;
}

}  // namespace kt::testing

/*
 * The first log line containing one of the parts blocks its logging thread inside the tap. The
 * test waits for that with wait_held(), acts while the thread stands still, then calls release().
 * Later matches pass straight through.
 */
#include "testing/support/log_hold.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "logger_qm.hpp"

namespace kt::testing {

using namespace std::chrono_literals;

// Shared with the tap, which a logging thread may still be running after we are gone.
struct HoldAtLogLine::State {
  std::vector<std::string> parts;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  std::string line;
};

HoldAtLogLine::HoldAtLogLine(std::vector<std::string> parts) : state_(std::make_shared<State>()) {
  state_->parts = std::move(parts);
  logger_qm::set_tap([st = state_](logger_qm::Level, std::string_view m) {
    bool match = false;
    for (const auto& p : st->parts) match = match || m.find(p) != std::string_view::npos;
    if (!match) return;
    std::unique_lock lk(st->mu);
    // held is never reset, so just one line is held per object.
    if (st->held) return;
    st->held = true;
    st->line = std::string(m);
    st->cv.notify_all();
    // Waiting gives up the mutex, so the test can read held_line() and release; after 10 seconds
    // the thread goes on regardless.
    st->cv.wait_for(lk, 10s, [&] { return st->released; });
  });
}

HoldAtLogLine::~HoldAtLogLine() {
  logger_qm::set_tap({});
  release();
}

bool HoldAtLogLine::wait_held() {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, 10s, [&] { return state_->held; });
}

void HoldAtLogLine::release() {
  std::lock_guard lk(state_->mu);
  state_->released = true;
  state_->cv.notify_all();
}

std::string HoldAtLogLine::held_line() const {
  std::lock_guard lk(state_->mu);
  return state_->line;
}

}  // namespace kt::testing

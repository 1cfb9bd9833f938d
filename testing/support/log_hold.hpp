// HoldAtLogLine: while it lives, the first thread that logs a message containing one of the
// given parts is held inside that log call until release() (or 10 s), so that a test can make
// another call overlap with it at exactly that point. Replaces any LogCapture's tap meanwhile.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kt::testing {

class HoldAtLogLine {
 public:
  explicit HoldAtLogLine(std::vector<std::string> parts);
  ~HoldAtLogLine();  // releases
  HoldAtLogLine(const HoldAtLogLine&) = delete;
  HoldAtLogLine& operator=(const HoldAtLogLine&) = delete;

  // Waits (up to 10 s) until a thread is held; false if none came.
  bool wait_held();
  void release();
  // The message that held its thread.
  std::string held_line() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kt::testing

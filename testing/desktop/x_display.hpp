// XDisplay: a private Xvfb server for one test process. It lets Xvfb pick a free display
// number (-displayfd), sets DISPLAY, and kills the server (and so every X client of it, like
// xclip) when it ends, also when a test fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kt::testing {

class XDisplay {
 public:
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  bool ok() const { return number_ >= 0; }
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  pid_t pid_ = -1;
  int number_ = -1;
};

// Starts a program detached from the test with stdio on /dev/null and `input` on its stdin
// (for clipboard owners such as xclip, which keep serving after they return).
void spawn_with_input(const std::vector<std::string>& argv, const std::string& input);

}  // namespace kt::testing

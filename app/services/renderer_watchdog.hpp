// RendererWatchdog: notices when the interface stops answering. TrayNotificationManager: the
// tray's pending notification. Both are managed state of the shell.
#pragma once

#include <chrono>

namespace kt {

class RendererWatchdog {
 public:
  RendererWatchdog() : started_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  std::chrono::steady_clock::time_point started_;
};

struct TrayNotificationManager {};

}  // namespace kt

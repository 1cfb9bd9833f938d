#include "app/services/sftp/upload_window.hpp"

#include <algorithm>

namespace kt::sftp {

void UploadWindow::round_trip(Duration delay) {
  if (delay.count() > 0 && (!bare_ || delay < *bare_)) bare_ = delay;
}

void UploadWindow::answered(std::size_t len, Duration delay) {
  round_trip(delay);
  if (!bare_ || delay.count() <= 0) return;
  // Little's law: the path holds the rate (the window over the delay) times the bare trip. The
  // target is twice that and one write more (its own bytes take their time to cross), reached by
  // at most `len` up and a quarter of it down an answer, so one slow answer does not empty it.
  const double w = static_cast<double>(bytes_), l = static_cast<double>(len);
  const double target =
      2.0 * w * static_cast<double>(bare_->count()) / static_cast<double>(std::max(delay, *bare_).count()) + l;
  const double next = std::clamp(target, w - l / 4, w + l);
  bytes_ = static_cast<std::size_t>(std::clamp(next, static_cast<double>(floor_), static_cast<double>(ceiling_)));
}

}  // namespace kt::sftp

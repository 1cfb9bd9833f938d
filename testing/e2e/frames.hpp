// What a person sees of a display while a program starts: the screen read back over and over
// (through MIT-SHM where it can be had, every few milliseconds) from a thread, each new picture
// kept as its hash with the time it appeared. Used by the window tests and the start-up bench on
// their own Xvfb.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace kt::e2e {

struct Frame {
  double ms = 0;  // since the watch started
  std::uint64_t hash = 0;
  bool flat = false;  // one colour on the empty screen: a window with nothing drawn in it yet
};

// What the frames came to: the screen as it stood before anything was drawn, the settled
// screen (every picture of the last `tail` of the watch: a blinking caret gives two), and what
// came between.
struct FrameSummary {
  bool ok = false;            // the watch read the screen and something was drawn on it
  int before_settled = 0;     // distinct pictures after the empty screen and before the settled one
  int flat_before = 0;        // of them, windows of one colour with nothing drawn in them
  double settled_ms = 0;      // when the settled screen first appeared
  double first_drawn_ms = 0;  // when anything other than the empty screen first appeared
  std::size_t pictures = 0;   // changes seen in all
};

class FrameWatch {
 public:
  // Starts reading `display` (":N") at once; throws when it cannot be opened.
  explicit FrameWatch(const std::string& display);
  ~FrameWatch();
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;

  // Stops reading and sums up; the settled screen is what showed in the last `tail`.
  FrameSummary stop(std::chrono::milliseconds tail = std::chrono::milliseconds(1500));
  std::vector<Frame> frames();
  // Milliseconds since the watch started.
  double now_ms() const;
  // Why the screen could not be read (empty while it could).
  std::string failure();

 private:
  void run(_XDisplay* d);
  void fail(std::string why);
  std::string display_;
  std::chrono::steady_clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Frame> frames_;
  std::string why_;                 // why the screen could not be read; empty while it can
  std::uint32_t empty_colour_ = 0;  // reader thread only
  std::thread thread_;
};

FrameSummary summarize(const std::vector<Frame>& frames, double end_ms, double tail_ms);

}  // namespace kt::e2e

#include "testing/e2e/frames.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kt::e2e {

namespace {

std::uint64_t hash_bytes(const char* p, std::size_t n) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
  return h;
}

}  // namespace

namespace {

// A window of a program that is ending can go between the listing and the look at it: that
// window is no longer shown, which is no error of the watch. Every other error is Xlib's as ever.
XErrorHandler xlib_handler = nullptr;
int ignore_gone_windows(::Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
  return xlib_handler ? xlib_handler(d, e) : 0;
}

bool any_window_shown(::Display* d) {
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_back, &parent, &children, &n)) return false;
  bool shown = false;
  for (unsigned int i = 0; i < n && !shown; ++i) {
    XWindowAttributes a{};
    shown = XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
  }
  if (children) XFree(children);
  return shown;
}

}  // namespace

FrameWatch::FrameWatch(const std::string& display) : display_(display) {
  ::Display* d = XOpenDisplay(display_.c_str());
  if (!d) throw std::runtime_error("cannot open display " + display_);
  static std::once_flag handler_set;
  std::call_once(handler_set, [] { xlib_handler = XSetErrorHandler(ignore_gone_windows); });
  // The empty screen comes first: the windows of a program that ended a moment ago go first.
  for (int i = 0; i < 500 && any_window_shown(d); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t0_ = std::chrono::steady_clock::now();
  // The reader keeps this connection: closing it would leave the server without clients, and an
  // X server resets then, refusing connections for a moment.
  thread_ = std::thread([this, d] { run(d); });
}

FrameWatch::~FrameWatch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

double FrameWatch::now_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
}

void FrameWatch::run(::Display* d) {
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  // MIT-SHM spares a copy of the screen per read; without it (no segment to be had on a busy
  // machine, or the server refuses to attach it) every read goes through the X connection.
  XShmSegmentInfo shm{};
  shm.shmid = -1;
  XImage* image = XShmQueryExtension(d) ? XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                                          nullptr, &shm, w, h)
                                        : nullptr;
  bool attached = false;
  if (image) {
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
    void* at = shm.shmid < 0 ? reinterpret_cast<void*>(-1) : shmat(shm.shmid, nullptr, 0);
    shm.shmaddr = image->data = at == reinterpret_cast<void*>(-1) ? nullptr : static_cast<char*>(at);
    shm.readOnly = False;
    attached = shm.shmaddr && XShmAttach(d, &shm);
    XSync(d, False);
    if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shm.shmaddr) shmdt(shm.shmaddr);
      shm.shmaddr = nullptr;
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
    }
  }
  std::uint64_t last = 0;
  bool first = true;
  while (!stop_) {
    const double at = now_ms();
    XImage* read = image;
    if (image && !XShmGetImage(d, root, image, 0, 0, AllPlanes)) read = nullptr;
    if (!image) read = XGetImage(d, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!read) {
      fail(image ? "the screen could not be read through MIT-SHM" : "the screen could not be read");
      break;
    }
    const std::uint64_t hash =
        hash_bytes(read->data, static_cast<std::size_t>(read->bytes_per_line) * static_cast<std::size_t>(h));
    if (first || hash != last) {
      // Flat: every pixel is the empty screen's colour or one other.
      const auto* px = reinterpret_cast<const std::uint32_t*>(read->data);
      const std::size_t count = static_cast<std::size_t>(read->bytes_per_line / 4) * static_cast<std::size_t>(h);
      if (first) empty_colour_ = px[0] & 0xffffffu;
      bool flat = true, other_seen = false;
      std::uint32_t other = 0;
      for (std::size_t i = 0; i < count && flat; i += 3) {
        const std::uint32_t c = px[i] & 0xffffffu;
        if (c == empty_colour_) continue;
        if (!other_seen) {
          other = c;
          other_seen = true;
        }
        flat = c == other;
      }
      std::lock_guard lk(mu_);
      frames_.push_back({at, hash, !first && flat});
    }
    if (read != image) XDestroyImage(read);
    first = false;
    last = hash;
    std::this_thread::sleep_for(std::chrono::milliseconds(image ? 2 : 5));
  }
  if (image) {
    XShmDetach(d, &shm);
    shmdt(shm.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
  }
  XCloseDisplay(d);
}

void FrameWatch::fail(std::string why) {
  std::lock_guard lk(mu_);
  why_ = std::move(why);
}

std::string FrameWatch::failure() {
  std::lock_guard lk(mu_);
  return why_;
}

std::vector<Frame> FrameWatch::frames() {
  std::lock_guard lk(mu_);
  return frames_;
}

FrameSummary FrameWatch::stop(std::chrono::milliseconds tail) {
  const double end = now_ms();
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (!failure().empty()) return {};
  return summarize(frames(), end, static_cast<double>(tail.count()));
}

FrameSummary summarize(const std::vector<Frame>& frames, double end_ms, double tail_ms) {
  FrameSummary s;
  if (frames.size() < 2) return s;
  // The settled screen: what stood at the start of the tail and whatever came after.
  std::set<std::uint64_t> settled;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool last = i + 1 == frames.size();
    if (frames[i].ms >= end_ms - tail_ms || last || frames[i + 1].ms > end_ms - tail_ms) settled.insert(frames[i].hash);
  }
  const std::uint64_t empty = frames.front().hash;
  std::set<std::uint64_t> before;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (settled.contains(frames[i].hash)) {
      s.settled_ms = frames[i].ms;
      break;
    }
    if (frames[i].hash != empty && before.insert(frames[i].hash).second && frames[i].flat) ++s.flat_before;
  }
  s.ok = !settled.contains(empty) || settled.size() > 1;
  s.before_settled = static_cast<int>(before.size());
  s.first_drawn_ms = frames[1].ms;
  s.pictures = frames.size() - 1;
  return s;
}

}  // namespace kt::e2e

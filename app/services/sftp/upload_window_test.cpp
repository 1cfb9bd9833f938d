// The upload's window against model paths: each write's answer comes back after the bare trip
// and its own bytes' crossing, or after the window's bytes at the path's rate when they queue.
#include "app/services/sftp/upload_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kt::sftp {
namespace {

using namespace std::chrono;
using Duration = UploadWindow::Duration;

constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
constexpr std::size_t kFloor = 512 * kKiB, kCeiling = 8 * kMiB, kWrite = 256 * kKiB;

struct Path {
  double bytes_per_second;
  Duration bare;
  Duration answer(std::size_t window) const {
    auto crossing = [&](std::size_t bytes) {
      return duration_cast<Duration>(duration<double>(static_cast<double>(bytes) / bytes_per_second));
    };
    return std::max(bare + crossing(kWrite), crossing(window));
  }
};

// The window after `answers` writes over `path`, the idle session's round trip told first.
std::size_t settle(const Path& path, int answers = 2000) {
  UploadWindow w(kFloor, kCeiling);
  w.round_trip(path.bare);
  for (int i = 0; i < answers; ++i) w.answered(kWrite, path.answer(w.bytes()));
  return w.bytes();
}

TEST(SftpUploadWindow, HoldsWhatThePathHoldsAndNoMoreThanTwiceIt) {
  struct Case {
    const char* name;
    Path path;
    std::size_t low, high;
  } cases[] = {
      // A server on loopback answers as fast as it writes: anything past the floor would only
      // queue in its buffers.
      {"loopback", {500.0 * kMiB, microseconds(100)}, kFloor, kFloor},
      // 1.25 MB in the path's 100 ms: at least that in flight, at most twice it and a write.
      {"100 Mbit/s, 100 ms", {100e6 / 8, milliseconds(100)}, 1'250'000, 2'500'000 + kWrite},
      {"300 Mbit/s, 20 ms", {300e6 / 8, milliseconds(20)}, 750'000, 1'500'000 + kWrite},
      // 5 MB in the path: twice it is past the ceiling.
      {"1 Gbit/s, 40 ms", {1e9 / 8, milliseconds(40)}, kCeiling, kCeiling},
  };
  for (const auto& c : cases) {
    auto got = settle(c.path);
    EXPECT_GE(got, c.low) << c.name;
    EXPECT_LE(got, c.high) << c.name;
  }
}

TEST(SftpUploadWindow, OneSlowAnswerTakesAQuarterWriteOffAndAnEmptyPathDoublesIt) {
  const Path path{100e6 / 8, milliseconds(100)};
  UploadWindow w(kFloor, kCeiling);
  w.round_trip(path.bare);
  for (int i = 0; i < 2000; ++i) w.answered(kWrite, path.answer(w.bytes()));
  const auto steady = w.bytes();
  w.answered(kWrite, seconds(5));
  EXPECT_EQ(w.bytes(), steady - kWrite / 4);

  // Answers at the bare trip: a write more for each one, up to the ceiling.
  UploadWindow fresh(kFloor, kCeiling);
  fresh.round_trip(milliseconds(40));
  fresh.answered(kWrite, milliseconds(40));
  EXPECT_EQ(fresh.bytes(), kFloor + kWrite);
  for (int i = 0; i < 100; ++i) fresh.answered(kWrite, milliseconds(40));
  EXPECT_EQ(fresh.bytes(), kCeiling);
}

TEST(SftpUploadWindow, TheIdleTripSetsTheBareTimeALoadedPathNeverShows) {
  // Every write waits behind the window on loopback; told only of those, the window reads the
  // queue as the path's own time and grows into it.
  const Path loopback{500.0 * kMiB, microseconds(100)};
  UploadWindow blind(kFloor, kCeiling);
  for (int i = 0; i < 2000; ++i) blind.answered(kWrite, loopback.answer(blind.bytes()));
  EXPECT_GT(blind.bytes(), kFloor);
  EXPECT_EQ(settle(loopback), kFloor);
}

}  // namespace
}  // namespace kt::sftp

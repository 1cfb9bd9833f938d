// How many bytes of writes an upload keeps in flight: twice what the path holds, no more.
// Bytes beyond that only wait in the server's buffers, and a server process on a fresh
// connection grows those a packet at a time (OpenSSH's sshd moves its channel buffer to a new
// mapping at each step: a backlog of 2 MiB on loopback cost it some 250 MiB of fresh pages per
// upload, a third of the upload's time). What the path holds is its rate times its bare round
// trip: the rate is the window over a write's delay, the round trip the quickest answer seen,
// a small request's on the idle session included (a loaded path never shows it).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace kt::sftp {

class UploadWindow {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Starts at `floor` and stays within [floor, ceiling].
  UploadWindow(std::size_t floor, std::size_t ceiling) : floor_(floor), ceiling_(ceiling), bytes_(floor) {}

  std::size_t bytes() const { return bytes_; }

  // A request on the idle session was answered after `delay`.
  void round_trip(Duration delay);
  // A write of `len` bytes was answered `delay` after it was sent. The window grows by at most
  // `len` an answer (doubling each round trip while the path has room) and shrinks by at most a
  // quarter of `len`, so one slow answer does not empty it.
  void answered(std::size_t len, Duration delay);

 private:
  std::size_t floor_, ceiling_, bytes_;
  std::optional<Duration> bare_;  // the quickest answer: the path with nothing queued
};

}  // namespace kt::sftp

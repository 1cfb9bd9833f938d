// The byte plumbing of one local shell: its shared input writer, the startup payload typed once,
// and PtyOutput, which reads the terminal's output in batches (at most 64 KiB, within 8 ms of
// the first read) either straight from a descriptor or through a "pty-pump" thread.
// PtyWriter is thread-safe; a PtyOutput belongs to its session's one output thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/utils/unique_fd.hpp"
#include "kt/runtime/channel.hpp"

namespace kt {

inline constexpr std::size_t kPtyBatchLimit = 65536;
inline constexpr std::chrono::milliseconds kPtyBatchWindow{8};
inline constexpr std::size_t kPtyPumpCapacity = 32;

// The one input writer of a session: keystrokes, the startup command and the bootstrap's line
// clear all go through its mutex, so no two writes interleave. Dropping the last handle closes
// the descriptor (a duplicate of the master), which sends nothing into the terminal.
class PtyWriter {
 public:
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes all of data; 0 or the errno of the failed write.
  int write_all(std::string_view data);

 private:
  std::mutex mu_;
  UniqueFd fd_;
};

// The startup command as typed bytes, sent at most once by whoever flips `sent` first.
struct StartupPayload {
  std::string bytes;
  std::atomic<bool> sent{false};
};

// Sends the payload unless it was sent already; logs the length, never the text.
void send_startup_once(PtyWriter& writer, StartupPayload& payload, std::string_view session_id);

class PtyOutput {
 public:
  virtual ~PtyOutput() = default;
  // The next batch of at most `limit` (<= kPtyBatchLimit) bytes, a view valid until the next
  // call; empty at the end of output; or errno.
  virtual std::expected<std::string_view, int> read_coalesced(std::size_t limit = kPtyBatchLimit) = 0;

  // Reads from `reader`, using `probe` (a duplicate) only to ask whether more is ready.
  static std::unique_ptr<PtyOutput> direct(UniqueFd reader, UniqueFd probe);
  // Starts the "pty-pump" thread that reads `reader` and feeds a bounded channel.
  static std::unique_ptr<PtyOutput> pumped(UniqueFd reader, const std::string& session_id);
  // The direct form when the reader can be duplicated, else the pumped one.
  static std::unique_ptr<PtyOutput> create(UniqueFd reader, const std::string& session_id);
};

// True when `fd` has input (or a hang-up) within timeout_ms.
bool wait_readable(int fd, int timeout_ms);

}  // namespace kt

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

#include "app/services/terminal/terminal_stream.hpp"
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

// Sees a batch piece by piece while it is being read, in order; together the pieces are the batch.
class PtyPieceSink {
 public:
  virtual void piece(std::string_view bytes) = 0;

 protected:
  ~PtyPieceSink() = default;
};

class PtyOutput {
 public:
  virtual ~PtyOutput() = default;
  // The next batch of at most `limit` (<= kPtyBatchLimit) bytes, a view valid until the next
  // call; empty at the end of output; or errno. `pieces`, when given, sees each read's bytes
  // as soon as they are in, between the reads.
  virtual std::expected<std::string_view, int> read_coalesced(std::size_t limit = kPtyBatchLimit,
                                                              PtyPieceSink* pieces = nullptr) = 0;

  // Reads from `reader`, using `probe` (a duplicate) only to ask whether more is ready.
  static std::unique_ptr<PtyOutput> direct(UniqueFd reader, UniqueFd probe);
  // Starts the "pty-pump" thread that reads `reader` and feeds a bounded channel.
  static std::unique_ptr<PtyOutput> pumped(UniqueFd reader, const std::string& session_id);
  // The direct form when the reader can be duplicated, else the pumped one.
  static std::unique_ptr<PtyOutput> create(UniqueFd reader, const std::string& session_id);
};

// Turns the output thread's batches into "pty_data" text while they are read: the carry of the
// last batch (an incomplete UTF-8 sequence) and then each piece are checked as UTF-8 and the
// valid text escaped into the message at once. A batch with an ill-formed sequence is left to
// the caller (lossy() is true), which decodes the carry and the whole batch itself.
class PtyBatchFramer final : public PtyPieceSink {
 public:
  explicit PtyBatchFramer(std::string session_id) : session_id_(std::move(session_id)) {}

  // Begins a batch that continues `carry`.
  void begin(std::string_view carry);
  void piece(std::string_view bytes) override;

  bool lossy() const { return lossy_; }
  // Without lossy(): the batch's text so far, and the incomplete sequence it ends in.
  DataMessageText& message() { return message_; }
  const std::string& pending() const { return pending_; }

 private:
  std::string session_id_;
  DataMessageText message_;
  std::string pending_;
  bool lossy_ = false;
};

// True when `fd` has input (or a hang-up) within timeout_ms.
bool wait_readable(int fd, int timeout_ms);

}  // namespace kt

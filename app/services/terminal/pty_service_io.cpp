/*
 * Moves bytes between a session and its pseudo-terminal. Output is gathered into batches by one of
 * two forms: DirectOutput reads the descriptor itself, while PumpedOutput takes chunks that
 * pump_loop reads on another thread. Both wait as long as needed for the first bytes, then add
 * what follows within a short window, showing each part to the sink, where PtyBatchFramer can turn
 * it into message text before the batch is complete. The returned view points into a buffer that
 * the next call reuses. Input goes the other way through PtyWriter, under its mutex.
 */
#include "app/services/terminal/pty_service_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/services/terminal/output_budget.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

using Clock = std::chrono::steady_clock;

// A read that maps EIO (the slave side is gone) to the end of output.
ssize_t read_pty(int fd, char* buf, std::size_t n) {
  ssize_t r = ::read(fd, buf, n);
  if (r < 0 && errno == EIO) return 0;
  return r;
}

// Reads the master without blocking and waits only when nothing is ready: while output streams,
// each piece costs one read, not a poll and a read.
class DirectOutput final : public PtyOutput {
 public:
  DirectOutput(UniqueFd reader, UniqueFd probe)
      : reader_(std::move(reader)), probe_(std::move(probe)), buf_(new char[kPtyBatchLimit]) {
    // The flag belongs to the master's open file: the writer's copy already waits on EAGAIN.
    int flags = ::fcntl(reader_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(reader_.get(), F_SETFL, flags | O_NONBLOCK);
  }

  std::expected<std::string_view, int> read_coalesced(std::size_t limit, PtyPieceSink* pieces) override {
    // The lower bound matters: a read of 0 bytes returns 0, which would be taken for the end of
    // output.
    limit = std::clamp<std::size_t>(limit, 1, kPtyBatchLimit);
    ssize_t r;
    for (;;) {
      r = read_pty(reader_.get(), buf_.get(), limit);
      if (r >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(errno);
      // No time limit here, since an idle shell may print nothing for hours. The result is ignored
      // because the next read tells what happened.
      wait_readable(probe_.get(), -1);
    }
    if (r == 0) return std::string_view();
    std::size_t len = static_cast<std::size_t>(r);
    const auto t = Clock::now();
    // The piece is handled while the terminal refills its buffer behind the read.
    if (pieces) pieces->piece(std::string_view(buf_.get(), len));
    while (len < limit) {
      auto e = Clock::now() - t;
      if (e >= kPtyBatchWindow) break;
      ssize_t more = read_pty(reader_.get(), buf_.get() + len, limit - len);
      if (more > 0) {
        if (pieces) pieces->piece(std::string_view(buf_.get() + len, static_cast<std::size_t>(more)));
        len += static_cast<std::size_t>(more);
        continue;
      }
      if (more < 0 && errno == EINTR) continue;
      if (more == 0 || errno != EAGAIN) break;  // a later error shows again on the next batch's first read
      // poll counts whole milliseconds, so the last fraction of the 8 ms window gets no wait: 3 ms
      // in, it waits up to 1 ms; 7.4 ms in, it only asks whether input is ready. A quiet terminal
      // therefore ends the batch after about 1 ms, not 8.
      int step = e <= kPtyBatchWindow - std::chrono::milliseconds(1) ? 1 : 0;
      if (!wait_readable(probe_.get(), step)) break;
    }
    return std::string_view(buf_.get(), len);
  }

 private:
  UniqueFd reader_;
  UniqueFd probe_;
  std::unique_ptr<char[]> buf_;
};

// One message from the pump thread. End and Error are the last thing it sends; err has a meaning
// only for Error and bytes only for Chunk.
struct PumpItem {
  enum class Kind { Chunk, End, Error } kind = Kind::Chunk;
  std::string bytes;
  int err = 0;
};

using PumpChannel = Channel<PumpItem>;

void pump_loop(UniqueFd reader, std::shared_ptr<PumpChannel> ch) {
  pthread_setname_np(pthread_self(), "pty-pump");
  std::unique_ptr<char[]> buf(new char[kPtyBatchLimit]);
  for (;;) {
    ssize_t r = read_pty(reader.get(), buf.get(), kPtyBatchLimit);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ch->send(PumpItem{.kind = PumpItem::Kind::Error, .bytes = {}, .err = errno});
      return;
    }
    if (r == 0) {
      ch->send(PumpItem{.kind = PumpItem::Kind::End, .bytes = {}, .err = 0});
      return;
    }
    if (!ch->send(PumpItem{
            .kind = PumpItem::Kind::Chunk, .bytes = std::string(buf.get(), static_cast<std::size_t>(r)), .err = 0}))
      return;  // the output thread is gone
  }
}

class PumpedOutput final : public PtyOutput {
 public:
  explicit PumpedOutput(std::shared_ptr<PumpChannel> ch) : ch_(std::move(ch)) { batch_.reserve(kPtyBatchLimit); }
  // Closing the channel makes the pump's next send fail, which ends its thread. Nothing joins that
  // thread, so it may stay in a read until the terminal gives output or ends.
  ~PumpedOutput() override { ch_->close(); }

  std::expected<std::string_view, int> read_coalesced(std::size_t limit, PtyPieceSink* pieces) override {
    limit = std::clamp<std::size_t>(limit, 1, kPtyBatchLimit);
    pieces_ = pieces;
    batch_.clear();
    // What the last call held back comes first, or bytes would be delivered out of order and a
    // held End or Error would be lost.
    std::optional<PumpItem> item = std::exchange(held_, std::nullopt);
    if (!item) item = ch_->recv();
    // A closed channel with nothing left counts as the end of output; this is also how a pump
    // thread that failed to start shows itself.
    if (!item) return std::string_view();
    if (item->kind == PumpItem::Kind::End) return std::string_view();
    if (item->kind == PumpItem::Kind::Error) return std::unexpected(item->err);
    take(*item, limit);
    const auto t = Clock::now();
    while (batch_.size() < limit) {
      auto e = Clock::now() - t;
      if (e >= kPtyBatchWindow) break;
      // Rounded up, so the last fraction of the window still waits 1 ms rather than 0: at 7.4 ms
      // the 0.6 ms left becomes 1 ms, and the batch may overrun the window slightly.
      auto wait = e <= kPtyBatchWindow - std::chrono::milliseconds(1)
                      ? std::chrono::milliseconds(1)
                      : std::chrono::ceil<std::chrono::milliseconds>(kPtyBatchWindow - e);
      std::optional<PumpItem> next = ch_->recv_for(wait);
      if (!next) break;
      if (next->kind != PumpItem::Kind::Chunk) {
        held_ = std::move(next);  // deliver what was gathered first
        break;
      }
      take(*next, limit);
    }
    return std::string_view(batch_);
  }

  // Appends the chunk up to the limit; the rest waits as the next batch's first item, so that
  // no message grows past the limit.
  void take(PumpItem& item, std::size_t limit) {
    const std::size_t at = batch_.size();
    std::size_t room = limit - at;
    // With a limit of 65536 and 65000 bytes gathered, a chunk of 1000 gives 536 to this batch and
    // leaves 464 in held_. The batch is then full and the caller's loop stops, so held_ is not
    // overwritten before the next call takes it.
    if (item.bytes.size() <= room) {
      batch_.append(item.bytes);
    } else {
      batch_.append(item.bytes, 0, room);
      item.bytes.erase(0, room);
      held_ = std::move(item);
    }
    // Shows only the bytes added by this call; a held-back rest is shown with the batch it ends up
    // in.
    if (pieces_) pieces_->piece(std::string_view(batch_).substr(at));
  }

 private:
  PtyPieceSink* pieces_ = nullptr;
  std::shared_ptr<PumpChannel> ch_;
  std::optional<PumpItem> held_;
  std::string batch_;
};

}  // namespace

int PtyWriter::write_all(std::string_view data) {
  std::lock_guard lk(mu_);
  while (!data.empty()) {
    ssize_t w = ::write(fd_.get(), data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      // The descriptor shares its open file with the reader, so DirectOutput's O_NONBLOCK applies
      // here too. When the terminal's input buffer is full, wait up to 100 ms for room and try the
      // rest again, still holding the mutex so that no other write lands in the middle.
      if (errno == EAGAIN) {
        pollfd p{.fd = fd_.get(), .events = POLLOUT, .revents = 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return 0;
}

void send_startup_once(PtyWriter& writer, StartupPayload& payload, std::string_view session_id) {
  // The exchange lets exactly one caller through, even when two threads arrive together. The flag
  // is set before the write, so a failed write is not tried again.
  if (payload.sent.exchange(true)) return;
  writer.write_all(payload.bytes);  // a failed write is not reported: the shell may be gone
  LOG_INFO("[PTY] [{}] startup command sent bytes:{}", session_id, payload.bytes.size());
}

void PtyBatchFramer::begin(std::string_view carry) {
  message_.start(StreamEvent::Kind::PtyData, session_id_, kPtyBatchLimit);
  pending_.assign(carry);
  lossy_ = false;
}

void PtyBatchFramer::piece(std::string_view bytes) {
  if (lossy_) return;
  // First complete the sequence left open by the previous piece (or batch), a byte at a time.
  while (!pending_.empty() && !bytes.empty()) {
    pending_.push_back(bytes.front());
    bytes.remove_prefix(1);
    // For example, a pending E2 82 followed by AC becomes a whole character and goes into the
    // message. Followed by "A" it can no longer be completed, so the batch is marked lossy.
    if (utf8::is_valid(pending_)) {
      message_.append(pending_);
      pending_.clear();
    } else if (utf8::incomplete_tail(pending_) != pending_.size()) {
      lossy_ = true;
      return;
    }
  }
  if (bytes.empty()) return;
  if (is_valid_utf8(bytes)) {
    message_.append(bytes);
    return;
  }
  // The piece may just stop inside a character: "ab" E2 82 has a tail of 2, so "ab" is appended
  // and E2 82 waits in pending_. A tail of 0, or a head that is still invalid, means a bad byte
  // within the piece, as in "a" FF "b".
  const std::size_t tail = utf8::incomplete_tail(bytes);
  const std::string_view head = bytes.substr(0, bytes.size() - tail);
  if (tail == 0 || !is_valid_utf8(head)) {
    lossy_ = true;
    return;
  }
  message_.append(head);
  pending_.assign(bytes.substr(head.size()));
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int r = ::poll(&p, 1, timeout_ms);
  // A hang-up counts as readable because the read that follows reports the end of output. A
  // time-out or an interrupted poll gives false.
  return r > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

std::unique_ptr<PtyOutput> PtyOutput::direct(UniqueFd reader, UniqueFd probe) {
  return std::make_unique<DirectOutput>(std::move(reader), std::move(probe));
}

std::unique_ptr<PtyOutput> PtyOutput::pumped(UniqueFd reader, const std::string& session_id) {
  auto ch = std::make_shared<PumpChannel>(kPtyPumpCapacity);
  try {
    std::thread(pump_loop, std::move(reader), ch).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR("[PTY] [{}] pump thread spawn failed error:{}", session_id, e.what());
    // No thread will ever send, so the channel is closed to let the first read_coalesced return
    // the end of output instead of waiting forever.
    ch->close();
  }
  return std::make_unique<PumpedOutput>(std::move(ch));
}

std::unique_ptr<PtyOutput> PtyOutput::create(UniqueFd reader, const std::string& session_id) {
  // Duplication can fail, for instance when the process has no descriptors left; the pumped form
  // needs only the one it already has.
  auto probe = reader.dup();
  if (probe) return direct(std::move(reader), std::move(*probe));
  return pumped(std::move(reader), session_id);
}

}  // namespace kt

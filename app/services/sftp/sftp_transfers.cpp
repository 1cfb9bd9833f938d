// The transfers of the SFTP service: the cancel registry, uploads and downloads pipelined
// over the connection's session, and their progress events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "app/ports/event_sink.hpp"
#include "app/services/sftp/sftp_service.hpp"
#include "app/services/sftp/upload_window.hpp"
#include "app/utils/private_file.hpp"
#include "app/utils/unique_fd.hpp"
#include "kt/json_writer.hpp"
#include "kt/os_error.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An upload's writes in flight: from two pieces (what a loopback server needs to stay busy, and
// enough for 100 Mbit/s at 40 ms) up to 8 MiB where the replies show the path holds more.
constexpr std::size_t kUploadWindowFloor = 2 * SftpService::kChunk;
constexpr std::size_t kUploadWindowCeiling = 8u * 1024 * 1024;
constexpr std::size_t kDownloadRequests = 32;
// How far the download's writes may run ahead of the disk's writeback.
constexpr std::uint64_t kWriteBehindStep = 8u * 1024 * 1024;

void emit_progress(EventSink& events, const std::string& task_id, const char* op, std::uint64_t transferred,
                   std::uint64_t total) {
  json::JsonWriter w(task_id.size() + 80);
  w.begin_object().member("taskId", task_id).member("operation", op);
  w.member("transferred", transferred).member("total", total).end_object();
  events.emit_text(sftp_text::kProgressEvent, w.take());
}

// Emits at most once per interval, plus whatever the caller forces. The interval starts in the
// past (when the clock goes back that far) and the first event does not restart it, so the
// first piece always reports.
class ProgressGate {
 public:
  ProgressGate(EventSink& events, std::string task_id, const char* op, std::chrono::milliseconds interval)
      : events_(events), task_id_(std::move(task_id)), op_(op), interval_(interval) {
    auto now = SteadyClock::now();
    last_ = now.time_since_epoch() >= interval ? now - interval : now;
  }
  void first(std::uint64_t total) { emit_progress(events_, task_id_, op_, 0, total); }
  void emit(std::uint64_t transferred, std::uint64_t total) {
    emit_progress(events_, task_id_, op_, transferred, total);
    last_ = SteadyClock::now();
  }
  void maybe(std::uint64_t transferred, std::uint64_t total, bool force = false) {
    if (force || SteadyClock::now() - last_ >= interval_) emit(transferred, total);
  }

 private:
  EventSink& events_;
  std::string task_id_;
  const char* op_;
  std::chrono::milliseconds interval_;
  SteadyClock::time_point last_;
};

// Starts the disk's writeback of what a download has written, a stretch at a time, while the
// download goes on. The kernel keeps dirty pages for minutes, so the sync before the rename
// would otherwise write the whole file at the end, after the network part is done; now it
// waits for the last stretch only. A hint: where it does not apply (tmpfs) nothing changes.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}
  // Everything before `end` is written.
  void written_to(std::uint64_t end) {
    if (end < started_ + kWriteBehindStep) return;
    (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(end - started_),
                            SYNC_FILE_RANGE_WRITE);
    started_ = end;
  }

 private:
  int fd_;
  std::uint64_t started_ = 0;
};

std::string sys_error(int err) { return os_error(err); }

// A local file failure in the system's words.
std::string local_error(const Error& e) {
  int err = private_file::error_number(e);
  return err ? sys_error(err) : e.message;
}

// Releases a remote handle without waiting for the answer.
void release_handle(sftp::Client& c, const std::string& handle) {
  std::string p;
  sftp::put_str(p, handle);
  (void)c.send(sftp::kClose, std::move(p));
}

}  // namespace

// ---- transfers ---------------------------------------------------------------------------------

std::shared_ptr<std::atomic<bool>> SftpService::register_transfer(const std::string& task_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(transfers_mu_);
  transfers_[task_id] = flag;
  return flag;
}

void SftpService::unregister_transfer(const std::string& task_id) {
  std::lock_guard lk(transfers_mu_);
  transfers_.erase(task_id);
}

void SftpService::cancel_transfer(const std::string& task_id) {
  std::lock_guard lk(transfers_mu_);
  if (auto it = transfers_.find(task_id); it != transfers_.end()) {
    it->second->store(true);
    LOG_INFO("[SFTP] cancel_transfer task:{} signalled", task_id);
  } else {
    LOG_INFO("[SFTP] cancel_transfer task:{} no longer registered (finished?)", task_id);
  }
}

Status SftpService::upload(EventSink& events, const std::string& task_id, const std::string& sftp_id,
                           const std::string& local_path, const std::string& remote_path) {
  auto flag = register_transfer(task_id);
  auto result = [&]() -> Status {
    // Streamed from disk: memory stays bounded by the request window whatever the file's size.
    // Only regular files: a device or a FIFO has no end to read to (and a FIFO's open would
    // wait for a writer).
    std::string path = expand_local_path(local_path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return failf("Failed to read local file: {}", sys_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failf("Failed to read local file: {}", sys_error(errno));
    if (S_ISDIR(st.st_mode)) return failf("Failed to read local file: {}", sys_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("Failed to read local file: not a regular file");
    const auto total = static_cast<std::uint64_t>(st.st_size);
    if (flag->load()) {
      LOG_INFO("[SFTP] [{}] upload task:{} cancelled during local read (read {} bytes)", sftp_id, task_id, total);
      return fail(sftp_text::kCancelled);
    }
    auto s = TRY(session(sftp_id));
    const auto opening = SteadyClock::now();
    auto handle = s->open(remote_path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
    if (!handle) return failf("Failed to create remote file: {}", handle.error().text);

    ProgressGate progress(events, task_id, "upload", limits().progress_interval);
    progress.first(total);
    struct InFlight {
      sftp::Pending reply;
      std::size_t len;
      bool ends_piece;
      SteadyClock::time_point sent;
    };
    std::deque<InFlight> in_flight;
    std::size_t in_flight_bytes = 0;
    sftp::UploadWindow window(kUploadWindowFloor, kUploadWindowCeiling);
    window.round_trip(SteadyClock::now() - opening);
    std::uint64_t acked = 0, sent = 0;
    const std::size_t max_write = s->max_write();
    std::string piece(kChunk, '\0');

    auto cancelled = [&] {
      if (!flag->load()) return false;
      LOG_INFO("[SFTP] [{}] upload task:{} cancelled at {}/{} bytes", sftp_id, task_id, acked, total);
      return true;
    };
    auto settle_one = [&]() -> Status {
      InFlight f = std::move(in_flight.front());
      in_flight.pop_front();
      in_flight_bytes -= f.len;
      if (auto w = sftp::Client::status_reply(std::move(f.reply).wait()); !w) {
        return failf("Failed to write remote chunk: {}", w.error().text);
      }
      window.answered(f.len, SteadyClock::now() - f.sent);
      acked += f.len;
      if (f.ends_piece) progress.maybe(acked, total, acked == total);
      return ok();
    };
    auto stop_early = [&](Status why) {
      release_handle(*s, *handle);
      return why;
    };

    for (;;) {
      if (cancelled()) return stop_early(fail(sftp_text::kCancelled));
      std::size_t got = 0;
      while (got < kChunk) {
        ssize_t n = ::pread(fd.get(), piece.data() + got, kChunk - got, static_cast<off_t>(sent + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return stop_early(failf("Failed to read local file: {}", sys_error(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == 0) break;
      for (std::size_t off = 0; off < got; off += max_write) {
        std::size_t len = std::min(max_write, got - off);
        in_flight.push_back({s->send_write(*handle, sent + off, std::string_view(piece).substr(off, len)), len,
                             off + len == got, SteadyClock::now()});
        in_flight_bytes += len;
      }
      sent += got;
      while (in_flight_bytes > window.bytes()) {
        if (auto r = settle_one(); !r) return stop_early(r);
        if (cancelled()) return stop_early(fail(sftp_text::kCancelled));
      }
      if (got < kChunk) break;
    }
    // The pieces in flight are not written until the server says so: a cancel still counts
    // while they drain (a file smaller than the window is all in flight at once).
    while (!in_flight.empty()) {
      if (cancelled()) return stop_early(fail(sftp_text::kCancelled));
      if (auto r = settle_one(); !r) return stop_early(r);
    }
    if (auto c = s->close(*handle); !c) return failf("Failed to flush remote file: {}", c.error().text);
    return ok();
  }();
  unregister_transfer(task_id);
  return result;
}

Status SftpService::download(EventSink& events, const std::string& task_id, const std::string& sftp_id,
                             const std::string& remote_path, const std::string& local_path) {
  auto flag = register_transfer(task_id);
  auto result = [&]() -> Status {
    auto s = TRY(session(sftp_id));
    std::uint64_t total = 0;
    if (auto a = s->stat(remote_path); a) total = a->size.value_or(0);
    // The remote file first: a file we cannot read never touches the local side.
    auto handle = s->open(remote_path, sftp::kOpenRead);
    if (!handle) return failf("Failed to open remote file: {}", handle.error().text);
    auto give_back = [&](Status why) {
      release_handle(*s, *handle);
      return why;
    };

    // The data goes to a temporary file beside the target, renamed over it only when complete,
    // so a failure or a cancel leaves an existing local file as it was. Written as in place: an
    // existing file keeps its mode and owner, a link keeps pointing at the file it names, and a
    // file we may not write is refused.
    auto local = private_file::AtomicFile::create(expand_local_path(local_path), {.mode = 0666, .keep_existing = true});
    if (!local) return give_back(failf("Failed to create local file: {}", local_error(local.error())));

    ProgressGate progress(events, task_id, "download", limits().progress_interval);
    progress.first(total);
    struct InFlight {
      sftp::Pending reply;
      std::uint64_t offset;
      std::uint32_t len;
    };
    std::deque<InFlight> in_flight;
    const std::uint32_t req_len = std::min<std::uint32_t>(s->max_read(), static_cast<std::uint32_t>(kChunk));
    std::uint64_t next = 0, transferred = 0, since_check = kChunk;
    bool eof = false;
    WriteBehind write_behind(local->fd());
    auto cancelled = [&] {
      if (!flag->load()) return false;
      LOG_INFO("[SFTP] [{}] download task:{} cancelled at {}/{} bytes", sftp_id, task_id, transferred, total);
      return true;
    };
    for (;;) {
      while (!eof && in_flight.size() < kDownloadRequests) {
        // The cancel check comes once per piece of kChunk bytes asked for.
        if (since_check >= kChunk) {
          since_check = 0;
          if (cancelled()) return give_back(fail(sftp_text::kCancelled));
        }
        in_flight.push_back({s->send_read(*handle, next, req_len), next, req_len});
        next += req_len;
        since_check += req_len;
      }
      if (in_flight.empty()) break;
      // Before each reply is taken, also while the last ones drain after the end was seen.
      if (cancelled()) return give_back(fail(sftp_text::kCancelled));
      InFlight f = std::move(in_flight.front());
      in_flight.pop_front();
      bool at_end = false;
      const auto reply = std::move(f.reply).wait();
      auto data = sftp::Client::read_reply(reply, f.len, at_end);
      if (!data) return give_back(failf("Failed to read remote chunk: {}", data.error().text));
      if (at_end || data->empty()) {
        eof = true;
        continue;
      }
      std::size_t off = 0;
      while (off < data->size()) {
        ssize_t n = ::pwrite(local->fd(), data->data() + off, data->size() - off, static_cast<off_t>(f.offset + off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return give_back(failf("Failed to write local chunk: {}", sys_error(n < 0 ? errno : EIO)));
        off += static_cast<std::size_t>(n);
      }
      transferred += data->size();
      write_behind.written_to(f.offset + data->size());
      if (data->size() < f.len && !eof) {
        // A short read: ask again for the rest of that range.
        auto rest_off = f.offset + data->size();
        auto rest_len = static_cast<std::uint32_t>(f.len - data->size());
        in_flight.push_front({s->send_read(*handle, rest_off, rest_len), rest_off, rest_len});
      }
      progress.maybe(transferred, total);
    }
    release_handle(*s, *handle);
    if (cancelled()) return fail(sftp_text::kCancelled);
    if (auto c = local->commit(); !c) return failf("Failed to flush local file: {}", local_error(c.error()));
    progress.emit(transferred, total);
    return ok();
  }();
  unregister_transfer(task_id);
  return result;
}

}  // namespace kt

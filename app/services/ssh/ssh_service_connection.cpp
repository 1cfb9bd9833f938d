#include "app/services/ssh/ssh_service_connection.hpp"

// A standard header before Asio: Asio picks its frame allocator by what the standard library
// declares, and every file must pick the same one.
#include <cstddef>

#include <asio.hpp>

#include <fcntl.h>
#include <libssh/server.h>  // ssh_send_keepalive: declared there, usable by clients
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

std::atomic<int> g_live_owners{0};
std::mutex g_live_mu;
std::condition_variable g_live_cv;

void libssh_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

constexpr int kIdlePollMs = 1000;
constexpr int kBusyPollMs = 50;
// What one pass reads on from the socket before queued work and the steps get their turn.
constexpr std::uint64_t kReadOnMost = 128 * 1024;
// How long a closing connection waits for the socket to take what libssh holds (the channels'
// close messages, then the disconnect message).
constexpr std::chrono::milliseconds kCloseFlushLimit{1000};
// What a bare close reads and drops of what the server already sent.
constexpr std::size_t kCloseDrainLimit = 256 * 1024;

// Ends our side of a socket that is closed without a goodbye. Closing with the server's bytes
// still unread (its host keys notice comes just after authentication) sends a reset, which the
// server logs as a read error; our end of stream first, then what is already here read and
// dropped, lets it see an orderly close.
void half_close_and_drain(socket_t fd) {
  if (fd < 0 || ::shutdown(fd, SHUT_WR) != 0) return;
  char buf[16384];
  for (std::size_t taken = 0; taken < kCloseDrainLimit;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string ssh_error_text(ssh_session session) {
  const char* e = session ? ssh_get_error(session) : nullptr;
  // The text may quote the server (its disconnect description): bytes from outside, not UTF-8.
  return e && *e ? utf8::from_lossy(e) : std::string("unknown error");
}

std::string session_lost_reason(ssh_session session) {
  // The error is read and nothing else asked: ssh_get_disconnect_message() overwrites it with
  // "Connection not closed yet" whenever the server sent no disconnect message.
  std::string why = ssh_error_text(session);
  constexpr std::string_view kByServer = "Received SSH_MSG_DISCONNECT: ";  // then "<code>:<description>"
  if (why.starts_with(kByServer)) {
    std::string_view rest = std::string_view(why).substr(kByServer.size());
    auto colon = rest.find(':');
    if (colon != std::string_view::npos) rest.remove_prefix(colon + 1);
    return fmt::format("disconnected by server: {}", rest);
  }
  if (why == "unknown error") return "connection closed by server";
  return why;
}

// ---- SessionBox ---------------------------------------------------------------------------------

SessionBox::SessionBox() {
  libssh_init_once();
  session = ssh_new();
  if (session) ssh_set_counters(session, &socket_counter, nullptr);
}

void SessionBox::adopt_socket(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  socket_fd_ = fd;
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
}

SessionBox::~SessionBox() {
  if (session) {
    ssh_disconnect(session);
    ssh_free(session);
  }
  // Closed only when the number still names the same socket, never one opened since.
  struct stat st {};
  if (socket_fd_ >= 0 && ::fstat(socket_fd_, &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
    ::close(socket_fd_);
}

// ---- OwnerChannel -------------------------------------------------------------------------------

OwnerChannel::OwnerChannel(SshConnection* conn, ssh_channel ch, std::shared_ptr<ChannelEvents> events)
    : conn_(conn), channel_(ch), events_(std::move(events)) {}

OwnerChannel::~OwnerChannel() { release(); }

void OwnerChannel::attach() {
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &OwnerChannel::cb_data;
  callbacks_.channel_eof_function = &OwnerChannel::cb_eof;
  callbacks_.channel_close_function = &OwnerChannel::cb_close;
  callbacks_.channel_exit_status_function = &OwnerChannel::cb_exit_status;
  callbacks_.channel_exit_signal_function = &OwnerChannel::cb_exit_signal;
  ssh_set_channel_callbacks(channel_, &callbacks_);
}

bool OwnerChannel::usable() const { return !released_ && !lost_ && !peer_closed_ && ssh_channel_is_open(channel_); }

// The library sees the socket go before the pass ends and tells the channels: a step run in
// between gives the connection's own reason, not a bare "channel closed".
std::string OwnerChannel::unusable_text() const {
  if (lost_ || released_) return conn_->closed_text();
  if (!ssh_is_connected(conn_->session())) return session_lost_reason(conn_->session());
  return "channel closed";
}

void OwnerChannel::enqueue(Step step) {
  ops_.push_back(std::move(step));
  step_ops();
}

bool OwnerChannel::step_ops() {
  while (!ops_.empty()) {
    if (!ops_.front()()) return false;
    ops_.pop_front();
  }
  return true;
}

void OwnerChannel::request(std::string what, std::function<int(ssh_channel)> call, SteadyTime deadline, Done done) {
  auto self = shared_from_this();
  enqueue([self, what = std::move(what), call = std::move(call), deadline, done = std::move(done)]() {
    if (self->released_ || self->lost_) {
      done(fail(self->conn_->closed_text()));
      return true;
    }
    int rc = call(self->channel_);
    if (rc == SSH_AGAIN) {
      if (std::chrono::steady_clock::now() < deadline) return false;
      done(fail("timed out"));
      return true;
    }
    if (rc == SSH_OK) {
      done(ok());
    } else {
      // A failure reply leaves the session and channel as they were; anything else is the
      // library's own error.
      bool alive = ssh_is_connected(self->conn_->session()) && ssh_channel_is_open(self->channel_);
      done(fail(alive ? std::string("refused by server") : ssh_error_text(self->conn_->session())));
    }
    return true;
  });
}

namespace {
// Bytes handed to libssh in one call. It cuts them into packets and sends what the socket takes
// once a call, keeping the rest in a buffer it compacts by moving: a queued write goes a packet
// at a time, so that buffer stays short (larger calls slowed an upload by a fifth), while a
// proxied read goes whole, one call and one send for its two packets.
constexpr std::size_t kQueuedWriteCall = 32768;
constexpr std::size_t kWriteNowCall = 65536;
}  // namespace

// Writes from bytes at offset while the window is open: false on the library's error.
bool OwnerChannel::write_open(std::string_view bytes, std::size_t& offset, std::size_t per_call) {
  while (offset < bytes.size() && usable()) {
    std::uint32_t window = ssh_channel_window_size(channel_);
    if (window == 0) break;
    std::size_t n = std::min<std::size_t>({bytes.size() - offset, window, per_call});
    int wrote = ssh_channel_write(channel_, bytes.data() + offset, static_cast<std::uint32_t>(n));
    if (wrote == SSH_ERROR) return false;
    if (wrote <= 0) break;
    offset += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::size_t OwnerChannel::write_now(std::string_view bytes) {
  if (!ops_.empty() || !usable()) return 0;
  std::size_t offset = 0;
  (void)write_open(bytes, offset, kWriteNowCall);  // a failure is the session's: the next write reports it
  return offset;
}

void OwnerChannel::write(std::string bytes, SteadyTime deadline, Done done) {
  auto self = shared_from_this();
  auto rest = std::make_shared<std::string>(std::move(bytes));
  auto offset = std::make_shared<std::size_t>(0);
  enqueue([self, rest, offset, deadline, done = std::move(done)]() {
    if (*offset < rest->size()) {
      if (!self->usable()) {
        done(fail(self->unusable_text()));
        return true;
      }
      if (!self->write_open(*rest, *offset, kQueuedWriteCall)) {
        done(fail(ssh_error_text(self->conn_->session())));
        return true;
      }
      if (*offset < rest->size() && !self->usable()) {
        done(fail(self->unusable_text()));
        return true;
      }
    }
    if (*offset >= rest->size()) {
      done(ok());
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      done(fail("timed out"));
      return true;
    }
    return false;  // wait for the peer to open its window
  });
}

void OwnerChannel::send_eof(Done done) {
  auto self = shared_from_this();
  enqueue([self, done = std::move(done)]() {
    if (!self->usable()) {
      done(fail(self->unusable_text()));
      return true;
    }
    if (ssh_channel_send_eof(self->channel_) == SSH_OK) {
      done(ok());
    } else {
      done(fail(ssh_error_text(self->conn_->session())));
    }
    return true;
  });
}

void OwnerChannel::drain() {
  if (released_ || lost_) return;
  draining_ = true;
  for (int idx = 0; idx < 2; ++idx) {
    for (;;) {
      if (!held_[idx].empty()) {
        std::size_t took = events_->on_data(held_[idx], idx == 1);
        if (took > 0) delivered_in_pass_ = true;
        held_[idx].erase(0, took);
        if (!held_[idx].empty()) break;  // still paused
      }
      if (!lib_pending_[idx]) break;
      char buf[32768];
      int n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, idx);
      if (n <= 0) {
        lib_pending_[idx] = false;
        break;
      }
      held_[idx].assign(buf, static_cast<std::size_t>(n));
    }
  }
  draining_ = false;
  if (delivered_in_pass_) {
    delivered_in_pass_ = false;
    events_->on_pass_end();
  }
  deliver_deferred();
}

void OwnerChannel::keep_window_open(std::uint32_t bytes) {
  window_target_ = bytes;
  since_top_up_ = bytes;  // at the next pass
}

// libssh tops its window up to 1.28 MB only once it has fallen under half of that, which on a
// fast link left the server waiting on it (an SFTP download's server process idled a tenth of
// its time). A read that asks for more than the window is libssh's one way to widen it: asked
// with nothing buffered it adjusts the window to the size asked, reads what is already there
// and returns. Only while the sink takes everything, so that what libssh may hold stays within
// the target.
void OwnerChannel::top_up_window() {
  if (window_target_ == 0 || since_top_up_ < window_target_ / 8) return;
  if (released_ || lost_ || draining_ || lib_pending_[0] || !held_[0].empty()) return;
  if (!ssh_channel_is_open(channel_) || ssh_channel_is_eof(channel_)) return;
  since_top_up_ = 0;
  if (!top_up_into_) top_up_into_.reset(new char[window_target_]);
  const int n = ssh_channel_read_timeout(channel_, top_up_into_.get(), window_target_, 0, 0);
  if (n <= 0) return;  // an end or a failure is the session's, seen by its own checks
  held_[0].assign(top_up_into_.get(), static_cast<std::size_t>(n));
  lib_pending_[0] = true;  // whatever else libssh still holds
  drain();
}

void OwnerChannel::deliver_deferred() {
  bool data_pending = lib_pending_[0] || lib_pending_[1] || !held_[0].empty() || !held_[1].empty();
  if (data_pending) return;
  auto pending = std::move(deferred_);
  deferred_.clear();
  for (auto& fn : pending) {
    if (released_) return;
    fn();
  }
}

void OwnerChannel::release() {
  if (released_) return;
  released_ = true;
  if (channel_) {
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    ssh_channel_free(channel_);  // sends our close first when the channel is still open
  }
  channel_ = nullptr;
  events_.reset();
}

void OwnerChannel::connection_lost(const std::string& reason) {
  if (lost_ || released_) return;
  lost_ = true;
  auto events = events_;
  // Steps see lost_ and fail their callers.
  step_ops();
  if (events) events->on_connection_lost(reason);
}

namespace {
// Events that arrive while earlier data is still held back wait behind that data.
template <typename F>
void in_order(OwnerChannel* /*c*/, std::vector<std::function<void()>>& deferred, bool data_pending, F&& fn) {
  if (data_pending || !deferred.empty()) {
    deferred.emplace_back(std::forward<F>(fn));
  } else {
    fn();
  }
}
}  // namespace

int OwnerChannel::cb_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
  auto* c = static_cast<OwnerChannel*>(self);
  int idx = is_stderr ? 1 : 0;
  if (c->released_ || !c->events_) return static_cast<int>(len);
  if (c->draining_ || !c->held_[idx].empty()) {
    c->lib_pending_[idx] = true;
    return 0;
  }
  std::size_t took = c->events_->on_data(std::string_view(static_cast<const char*>(data), len), is_stderr != 0);
  if (took > len) took = len;
  c->since_top_up_ += took;
  if (took > 0) c->delivered_in_pass_ = true;
  c->lib_pending_[idx] = took < len;
  return static_cast<int>(took);
}

void OwnerChannel::cb_eof(ssh_session, ssh_channel, void* self) {
  auto* c = static_cast<OwnerChannel*>(self);
  if (c->released_ || !c->events_) return;
  bool pending = c->lib_pending_[0] || c->lib_pending_[1] || !c->held_[0].empty() || !c->held_[1].empty();
  auto events = c->events_;
  in_order(c, c->deferred_, pending, [events] { events->on_eof(); });
}

void OwnerChannel::cb_close(ssh_session, ssh_channel, void* self) {
  auto* c = static_cast<OwnerChannel*>(self);
  c->peer_closed_ = true;
  if (c->released_ || !c->events_) return;
  bool pending = c->lib_pending_[0] || c->lib_pending_[1] || !c->held_[0].empty() || !c->held_[1].empty();
  auto events = c->events_;
  in_order(c, c->deferred_, pending, [events] { events->on_close(); });
}

void OwnerChannel::cb_exit_status(ssh_session, ssh_channel, int status, void* self) {
  auto* c = static_cast<OwnerChannel*>(self);
  if (c->released_ || !c->events_) return;
  bool pending = c->lib_pending_[0] || c->lib_pending_[1] || !c->held_[0].empty() || !c->held_[1].empty();
  auto events = c->events_;
  auto code = static_cast<std::uint32_t>(status);
  in_order(c, c->deferred_, pending, [events, code] { events->on_exit_status(code); });
}

void OwnerChannel::cb_exit_signal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*,
                                  void* self) {
  auto* c = static_cast<OwnerChannel*>(self);
  if (c->released_ || !c->events_) return;
  bool pending = c->lib_pending_[0] || c->lib_pending_[1] || !c->held_[0].empty() || !c->held_[1].empty();
  auto events = c->events_;
  std::string name = sig ? sig : "";
  in_order(c, c->deferred_, pending, [events, name] { events->on_exit_signal(name); });
}

// ---- SshConnection ------------------------------------------------------------------------------

namespace {
// Marks the loop busy with this connection, so that work handed to it meanwhile is queued.
struct InTurn {
  explicit InTurn(bool& f) : flag(f) { flag = true; }
  ~InTurn() { flag = false; }
  InTurn(const InTurn&) = delete;
  InTurn& operator=(const InTurn&) = delete;
  bool& flag;
};
}  // namespace

// What an event loop needs to drive a connection: the socket watched for readiness (a
// duplicate of the session's, so that closing it leaves libssh's alone) and the pass timer.
// Readability is waited for by a peek of one byte: Asio tries it at once and then waits on the
// registration the socket already has, where a readiness wait re-registers the socket with the
// kernel each time and needed a poll() of its own for bytes a pass had left.
struct SshConnection::LoopDriver {
  explicit LoopDriver(std::shared_ptr<asio::io_context> loop) : io(std::move(loop)), socket(*io), timer(*io) {}
  std::shared_ptr<asio::io_context> io;  // declared first: it outlives the objects on it
  asio::generic::stream_protocol::socket socket;
  asio::steady_timer timer;
  std::atomic<bool> scheduled{false};
  bool reading = false, writing = false, timing = false, done = false;
  bool read_ended = false;  // the peek saw the end or an error: libssh's own read deals with it
  char peeked = 0;
  SteadyTime timer_at{};
};

SshConnection::SshConnection(std::unique_ptr<SessionBox> box, Options options)
    : box_(std::move(box)), options_(std::move(options)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SshConnection::~SshConnection() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::shared_ptr<SshConnection> SshConnection::start(std::unique_ptr<SessionBox> box, Options options) {
  ssh_set_blocking(box->session, 0);
  std::shared_ptr<SshConnection> conn(new SshConnection(std::move(box), std::move(options)));
  g_live_owners++;
  std::lock_guard lk(conn->mu_);
  std::thread t([conn] { conn->run(); });
  conn->owner_id_ = t.get_id();
  t.detach();
  return conn;
}

std::shared_ptr<SshConnection> SshConnection::start_on(std::unique_ptr<SessionBox> box, Options options,
                                                       std::shared_ptr<asio::io_context> loop) {
  ssh_set_blocking(box->session, 0);
  std::shared_ptr<SshConnection> conn(new SshConnection(std::move(box), std::move(options)));
  conn->driver_ = std::make_unique<LoopDriver>(std::move(loop));
  int fd = ::fcntl(ssh_get_fd(conn->box_->session), F_DUPFD_CLOEXEC, 0);
  std::error_code ec;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ec = std::error_code(errno, asio::system_category());
  if (fd >= 0 && !ec) conn->driver_->socket.assign(asio::generic::stream_protocol(addr.ss_family, 0), fd, ec);
  if (fd < 0 || ec) {
    if (fd >= 0) ::close(fd);
    // Without a socket to watch the session is unusable; it ends on its first turn.
    LOG_WARN("[SSH] [{}] socket control failed: {}", conn->options_.log_id,
             fd < 0 ? std::string("no descriptor left") : ec.message());
    conn->close_requested_ = true;
    conn->close_reason_ = "socket control failed";
    conn->send_disconnect_ = false;
  }
  g_live_owners++;
  // Nothing runs on the loop for this connection before its first turn.
  conn->begin();
  conn->schedule_turn();
  return conn;
}

bool SshConnection::on_owner_thread() const {
  if (driver_) return driver_->io->get_executor().running_in_this_thread();
  return std::this_thread::get_id() == owner_id_;
}

int SshConnection::live_owner_threads() { return g_live_owners.load(); }

bool SshConnection::wait_all_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lk(g_live_mu);
  return g_live_cv.wait_for(lk, timeout, [] { return g_live_owners.load() == 0; });
}

void SshConnection::wake() {
  if (driver_) {
    schedule_turn();
    return;
  }
  std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

int SshConnection::on_wake(socket_t fd, int, void*) {
  std::uint64_t n = 0;
  (void)!::read(fd, &n, sizeof n);
  return 0;
}

bool SshConnection::post(Task task) {
  {
    std::lock_guard lk(mu_);
    if (ended_.load() || close_requested_) return false;
    tasks_.push_back(std::move(task));
  }
  wake();
  return true;
}

bool SshConnection::run_now(const std::function<void()>& fn) {
  // Only the loop's own thread may read its state.
  if (!driver_ || !on_owner_thread() || in_turn_ || driver_->done) return false;
  {
    std::lock_guard lk(mu_);
    // Work queued earlier runs first, in its turn.
    if (ended_.load() || close_requested_ || !tasks_.empty()) return false;
  }
  // What fn left (libssh's wish to hear of writability, a new step to wait on) is settled by
  // the look a turn ends with, here rather than in a turn of its own.
  InTurn here{in_turn_};
  fn();
  arm();
  return true;
}

// post() refuses an ended or closing connection as run_now() does.
bool SshConnection::dispatch(Task task) { return run_now(task) || post(std::move(task)); }

void SshConnection::defer(Task fn) { post(std::move(fn)); }

void SshConnection::close(std::string reason, bool send_disconnect) {
  {
    std::lock_guard lk(mu_);
    if (ended_.load() || close_requested_) return;
    close_requested_ = true;
    close_reason_ = std::move(reason);
    send_disconnect_ = send_disconnect;
  }
  wake();
}

std::string SshConnection::end_reason() const {
  std::lock_guard lk(mu_);
  return end_reason_;
}

std::string SshConnection::closed_text() const {
  std::lock_guard lk(mu_);
  return lost_reason_.empty() ? std::string(kConnectionClosed) : lost_reason_;
}

void SshConnection::lost(std::string reason) {
  {
    std::lock_guard lk(mu_);
    if (lost_reason_.empty()) lost_reason_ = reason;
  }
  close(std::move(reason), false);
}

bool SshConnection::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return ended_cv_.wait_for(lk, timeout, [&] { return ended_.load(); });
}

void SshConnection::add_stepper(std::function<bool()> step) {
  if (!step()) steppers_.push_back(std::move(step));
}

void SshConnection::wait_at_most(std::chrono::milliseconds limit) {
  const int ms = static_cast<int>(std::max<long long>(limit.count(), 0));
  wait_cap_ms_ = std::min(wait_cap_ms_.value_or(ms), ms);
}

void SshConnection::gather_at_most(std::chrono::microseconds limit) {
  limit = std::max(limit, std::chrono::microseconds{0});
  gather_cap_ = std::min(gather_cap_.value_or(limit), limit);
}

void SshConnection::on_end(std::function<void(const std::string&)> fn) { end_hooks_.push_back(std::move(fn)); }

void SshConnection::open_channel(ChannelSpec spec, std::shared_ptr<ChannelEvents> events, SteadyTime deadline,
                                 OpenDone done) {
  ssh_channel ch = ssh_channel_new(box_->session);
  if (!ch) {
    done(fail(ssh_error_text(box_->session)));
    return;
  }
  auto self = shared_from_this();
  auto state = std::make_shared<ssh_channel>(ch);
  add_stepper([self, state, spec, events, deadline, done]() mutable {
    ssh_channel c = *state;
    if (!c) return true;
    if (self->finishing_ || !ssh_is_connected(self->box_->session)) {
      ssh_channel_free(c);
      *state = nullptr;
      done(fail(self->closed_text()));
      return true;
    }
    int rc = spec.kind == ChannelKind::Session
                 ? ssh_channel_open_session(c)
                 : ssh_channel_open_forward(c, spec.host.c_str(), static_cast<int>(spec.port), spec.originator.c_str(),
                                            static_cast<int>(spec.originator_port));
    if (rc == SSH_AGAIN) {
      if (std::chrono::steady_clock::now() < deadline) return false;
      ssh_channel_free(c);
      *state = nullptr;
      done(fail("timed out"));
      return true;
    }
    if (rc != SSH_OK) {
      std::string why = ssh_error_text(self->box_->session);
      ssh_channel_free(c);
      *state = nullptr;
      done(fail(why));
      return true;
    }
    std::shared_ptr<OwnerChannel> oc(new OwnerChannel(self.get(), c, events));
    *state = nullptr;
    oc->attach();
    self->channels_.push_back(oc);
    done(std::move(oc));
    return true;
  });
}

void SshConnection::keepalive_tick(SteadyTime now) {
  if (options_.keepalive.count() <= 0 || now < next_keepalive_) return;
  next_keepalive_ = now + options_.keepalive;
  std::uint64_t in = box_->socket_counter.in_bytes;
  missed_keepalives_ = in == last_in_bytes_ ? missed_keepalives_ + 1 : 0;
  last_in_bytes_ = in;
  if (missed_keepalives_ >= options_.keepalive_max_missed) {
    LOG_WARN("[SSH] [{}] keepalive unanswered count:{}, closing", options_.log_id, missed_keepalives_);
    lost("keepalive timeout");
    return;
  }
  // libssh tracks one global request at a time: the first call collects the answer to the
  // previous keepalive, the second sends a new one when none is outstanding.
  ssh_send_keepalive(box_->session);
  ssh_send_keepalive(box_->session);
}

void SshConnection::pass_end() {
  for (auto it = channels_.begin(); it != channels_.end();) {
    auto& c = *it;
    c->top_up_window();
    if (c->delivered_in_pass_) {
      c->delivered_in_pass_ = false;
      if (c->events_) c->events_->on_pass_end();
    }
    c->deliver_deferred();
    // A released channel whose queued steps are done has nothing more to do here.
    if (c->released_ && c->ops_.empty()) {
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

void SshConnection::begin() {
  event_ = ssh_event_new();
  ssh_event_add_session(event_, box_->session);
  if (!driver_) ssh_event_add_fd(event_, wake_fd_, POLLIN, &SshConnection::on_wake, this);
  if (options_.keepalive.count() > 0) {
    next_keepalive_ = std::chrono::steady_clock::now() + options_.keepalive;
    last_in_bytes_ = box_->socket_counter.in_bytes;
  }
}

bool SshConnection::pass(bool wait, bool look_first) {
  ssh_session s = box_->session;
  // Driven by a loop, the socket is read first: what it brings (a window adjust, a reply) is
  // then acted on in this same turn rather than at the next wake-up.
  if (!wait && look_first) {
    ssh_event_dopoll(event_, 0);
    pass_end();
  }
  std::deque<Task> batch;
  {
    std::lock_guard lk(mu_);
    if (close_requested_) {
      end_why_ = close_reason_;
      end_disconnect_ = send_disconnect_;
      return false;
    }
    batch.swap(tasks_);
  }
  for (auto& t : batch) t();
  batch.clear();

  wait_cap_ms_.reset();
  gather_cap_.reset();
  for (std::size_t i = 0; i < steppers_.size();) {
    if (steppers_[i]()) {
      steppers_.erase(steppers_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  bool busy = !steppers_.empty();
  for (auto& c : channels_) busy = !c->step_ops() || busy;
  pass_end();

  int status = ssh_get_status(s);
  if (!ssh_is_connected(s) || (status & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
    end_why_ = session_lost_reason(s);
    end_disconnect_ = false;
    {
      std::lock_guard lk(mu_);
      if (lost_reason_.empty()) lost_reason_ = end_why_;
    }
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  keepalive_tick(now);

  int timeout = busy ? kBusyPollMs : kIdlePollMs;
  if (wait_cap_ms_) timeout = std::min(timeout, *wait_cap_ms_);
  if (options_.keepalive.count() > 0) {
    auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive_ - now).count();
    timeout = static_cast<int>(std::clamp<long long>(until, 0, timeout));
  }
  {
    std::lock_guard lk(mu_);
    if (!tasks_.empty() || close_requested_) timeout = 0;
  }
  next_wait_ms_ = timeout;
  if (!wait) return true;
  // A write libssh still holds goes out at the socket's next look, not after the gather.
  if (gather_cap_ && caught_up_ && timeout > 0 && !(ssh_get_poll_flags(s) & SSH_WRITE_PENDING)) {
    gather(std::min<std::chrono::microseconds>(*gather_cap_, std::chrono::milliseconds(timeout)));
    return true;
  }
  const auto in = box_->socket_counter.in_bytes;
  ssh_event_dopoll(event_, timeout);
  pass_end();
  if (box_->socket_counter.in_bytes == in) {
    caught_up_ = true;
  } else if (gather_cap_) {
    read_on();
  } else {
    caught_up_ = false;
  }
  return true;
}

void SshConnection::gather(std::chrono::microseconds limit) {
  pollfd wake{wake_fd_, POLLIN, 0};
  const auto us = limit.count();
  const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  (void)::ppoll(&wake, 1, &ts, nullptr);
  read_on();
}

void SshConnection::read_on() {
  const auto start = box_->socket_counter.in_bytes;
  for (;;) {
    const auto before = box_->socket_counter.in_bytes;
    ssh_event_dopoll(event_, 0);
    pass_end();
    const auto now_in = box_->socket_counter.in_bytes;
    if (now_in == before) {
      caught_up_ = true;
      return;
    }
    caught_up_ = false;
    if (now_in - start >= kReadOnMost) return;
    std::lock_guard lk(mu_);
    if (!tasks_.empty() || close_requested_) return;
  }
}

void SshConnection::run() {
  { std::lock_guard lk(mu_); }  // start() has recorded owner_id_
  begin();
  while (pass(true)) {
  }
  finish();
}

void SshConnection::finish() {
  const std::string reason = end_why_;
  ssh_session s = box_->session;
  finishing_ = true;
  for (auto& c : channels_) c->connection_lost(reason);
  for (auto& step : steppers_) step();  // each sees the closed connection and fails its caller
  steppers_.clear();
  for (auto& hook : end_hooks_) hook(reason);
  end_hooks_.clear();
  for (auto& c : channels_) c->release();
  channels_.clear();
  const bool say_goodbye = end_disconnect_ && ssh_is_connected(s);
  if (say_goodbye) flush_writes(kCloseFlushLimit);
  if (!driver_) ssh_event_remove_fd(event_, wake_fd_);
  ssh_event_remove_session(event_, s);
  ssh_event_free(event_);
  event_ = nullptr;
  if (say_goodbye && ssh_is_connected(s)) {
    ssh_disconnect(s);
  } else {
    half_close_and_drain(ssh_get_fd(s));
    ssh_silent_disconnect(s);
  }
  std::deque<Task> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(tasks_);
    end_reason_ = reason;
    ended_.store(true);
  }
  dropped.clear();  // breaks the promises of call()ers still waiting
  box_.reset();
  ended_cv_.notify_all();
  LOG_DEBUG("[SSH] [{}] connection ended reason:{}", options_.log_id, reason);
  {
    std::lock_guard lk(g_live_mu);
    g_live_owners--;
  }
  g_live_cv.notify_all();
}

void SshConnection::flush_writes(std::chrono::milliseconds limit) {
  // libssh writes to the socket only after a poll has seen it writable since its last write;
  // what it is handed before that waits in its buffer, and is lost when the socket closes. So
  // the socket is polled until a pass finds it writable with nothing left to send.
  ssh_session s = box_->session;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ssh_is_connected(s) && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      LOG_DEBUG("[SSH] [{}] closing with unsent bytes after {} ms", options_.log_id, limit.count());
      return;
    }
    if (ssh_event_dopoll(event_, static_cast<int>(left.count())) == SSH_ERROR) return;
  }
}

// ---- event-loop mode ----------------------------------------------------------------------------

void SshConnection::schedule_turn() {
  if (driver_->scheduled.exchange(true)) return;
  asio::post(*driver_->io, [self = shared_from_this()] {
    // A turn that a wait's handler ran meanwhile did this one's work.
    if (self->driver_->scheduled) self->turn();
  });
}

void SshConnection::turn() {
  auto& d = *driver_;
  d.scheduled = false;
  if (d.done) return;
  InTurn here{in_turn_};
  // A wait still armed has seen no edge since the socket was last found quiet, so a turn that
  // work posted need not look at the socket: whatever arrives meanwhile fires that wait.
  const bool write_pending = (ssh_get_poll_flags(box_->session) & SSH_WRITE_PENDING) != 0;
  if (!pass(false, !d.reading || (write_pending && !d.writing))) {
    d.done = true;
    std::error_code ignored;
    d.socket.close(ignored);
    d.timer.cancel();
    finish();
    return;
  }
  arm();
}

void SshConnection::arm() {
  auto& d = *driver_;
  bool write_pending = (ssh_get_poll_flags(box_->session) & SSH_WRITE_PENDING) != 0;
  bool again = false;
  {
    std::lock_guard lk(mu_);
    again = !tasks_.empty() || close_requested_;
  }
  // libssh asks to hear that the socket is writable after every write, even one that sent
  // everything: its own look at the socket settles that here (and finds what came in) rather
  // than a turn more through the loop. A look that flushed more asks again.
  for (int i = 0; !again && write_pending && !d.writing; ++i) {
    if (i == 4) {
      again = true;
      break;
    }
    const auto in = box_->socket_counter.in_bytes;
    const auto out = box_->socket_counter.out_bytes;
    ssh_event_dopoll(event_, 0);
    pass_end();
    write_pending = (ssh_get_poll_flags(box_->session) & SSH_WRITE_PENDING) != 0;
    if (box_->socket_counter.in_bytes != in) again = true;  // what came in is a turn's work
    if (box_->socket_counter.out_bytes == out) break;       // all sent, or the socket is full
  }
  if (again) {
    schedule_turn();
    return;
  }
  // The waits' handlers run the turn themselves: a post would cost it a pass more of the loop.
  auto self = shared_from_this();
  if (!d.reading && !d.read_ended) {
    // Bytes a pass left on the socket complete the peek at once (Asio reports readiness by
    // edges, so a bare wait would sit until the timer).
    d.reading = true;
    d.socket.async_receive(asio::buffer(&d.peeked, 1), asio::socket_base::message_peek,
                           [self](std::error_code ec, std::size_t) {
                             auto& dr = *self->driver_;
                             dr.reading = false;
                             if (ec == asio::error::operation_aborted) return;
                             // At the end a peek would complete at once for ever.
                             if (ec) dr.read_ended = true;
                             self->turn();
                           });
  }
  if (write_pending && !d.writing) {
    d.writing = true;
    d.socket.async_wait(asio::socket_base::wait_write, [self](std::error_code ec) {
      self->driver_->writing = false;
      if (!ec) self->turn();
    });
  }
  auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(next_wait_ms_);
  if (!d.timing || at < d.timer_at) {
    d.timing = true;
    d.timer_at = at;
    d.timer.expires_at(at);
    d.timer.async_wait([self, at](std::error_code ec) {
      auto& dr = *self->driver_;
      if (ec || dr.timer_at != at) return;  // replaced by a nearer deadline
      dr.timing = false;
      self->turn();
    });
  }
}

}  // namespace kt

// SshConnection: one authenticated libssh session and the owner thread that alone touches it.
// A libssh session is not thread-safe, so every channel of the connection, every request and
// every write runs on this thread; other threads hand it work through post()/call(). The thread
// polls the socket and a wake-up eventfd, runs queued work, steps pending non-blocking libssh
// operations (channel opens, requests, writes that wait for window) and sends our keepalives.
//
// OwnerChannel is a channel as the owner thread sees it: libssh's callbacks feed a
// ChannelEvents sink; data the sink does not take stays in libssh's buffer, which keeps the
// peer's window shut (back-pressure) until drain() offers it again. Operations on one channel
// (requests, writes, EOF) run one at a time in the order they were queued.
//
// start_on() runs the same loop on an Asio event loop instead: that loop's thread is then the
// owner thread, so handlers on it reach the session without a hop between threads.
//
// Thread-safety: post(), call(), close(), ended(), wait_ended() from any thread; everything
// marked "owner thread" only there. Callbacks into ChannelEvents run on the owner thread and
// must not call libssh themselves (defer() the work instead).
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "kt/result.hpp"

namespace asio {
class io_context;
}

namespace kt {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr const char* kConnectionClosed = "SSH connection closed";

// Owns a libssh session (and the byte counters our keepalive reads) until it is handed to a
// connection or dropped.
struct SessionBox {
  ssh_session session = nullptr;
  ssh_counter_struct socket_counter{};
  // The socket handed to libssh with SSH_OPTIONS_FD: libssh leaves a caller's socket open,
  // so the box closes it after the session is freed (when it is still that socket).
  void adopt_socket(int fd);
  SessionBox();
  ~SessionBox();
  SessionBox(const SessionBox&) = delete;
  SessionBox& operator=(const SessionBox&) = delete;

 private:
  int socket_fd_ = -1;
  unsigned long socket_dev_ = 0, socket_ino_ = 0;
};

// What the owner thread tells a channel's user. Every call runs on the owner thread.
class ChannelEvents {
 public:
  virtual ~ChannelEvents() = default;
  // Returns how many bytes were taken. Fewer than offered pauses the stream: the rest stays in
  // libssh's buffer (the peer's window closes) until OwnerChannel::drain().
  virtual std::size_t on_data(std::string_view bytes, bool is_stderr) = 0;
  virtual void on_eof() {}
  virtual void on_exit_status(std::uint32_t) {}
  virtual void on_exit_signal(std::string_view /*signal*/) {}
  // The peer closed the channel. Always the last event unless the connection ends first.
  virtual void on_close() {}
  // The connection ended beneath the channel (it is unusable from now on).
  virtual void on_connection_lost(const std::string& /*reason*/) {}
  // After each poll pass in which this channel delivered data (batching hook).
  virtual void on_pass_end() {}
};

class SshConnection;

class OwnerChannel : public std::enable_shared_from_this<OwnerChannel> {
 public:
  // One queued step, called on every pass until it returns true.
  using Step = std::function<bool()>;
  using Done = std::function<void(Status)>;

  ~OwnerChannel();

  // Owner thread only.
  ssh_channel raw() const { return channel_; }
  SshConnection& connection() const { return *conn_; }
  bool usable() const;
  // Why a step cannot use the channel.
  std::string unusable_text() const;
  void enqueue(Step step);
  // A libssh request call that may answer SSH_AGAIN (exec, pty, env, shell, subsystem...): repeated
  // until it answers; done gets success, the server's refusal or the library's error.
  void request(std::string what, std::function<int(ssh_channel)> call, SteadyTime deadline, Done done);
  // Writes all bytes as the peer's window allows, then calls done.
  void write(std::string bytes, SteadyTime deadline, Done done);
  // Writes what the peer's window takes of bytes at once, when nothing is queued before them;
  // the count taken (0 when the channel cannot take them now).
  std::size_t write_now(std::string_view bytes);
  void send_eof(Done done);
  // Offers data held back by a paused sink again.
  void drain();
  // Keeps about `bytes` of the peer's sending window open while the sink takes everything,
  // for a channel that streams in bulk (libssh alone keeps 0.6 to 1.3 MB open).
  void keep_window_open(std::uint32_t bytes);
  // Drops the callbacks and frees the libssh channel (closing it if open). Idempotent.
  void release();

 private:
  friend class SshConnection;
  OwnerChannel(SshConnection* conn, ssh_channel ch, std::shared_ptr<ChannelEvents> events);
  void attach();
  bool step_ops();
  void deliver_deferred();
  void connection_lost(const std::string& reason);
  bool write_open(std::string_view bytes, std::size_t& offset, std::size_t per_call);
  void top_up_window();

  static int cb_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
  static void cb_eof(ssh_session, ssh_channel, void* self);
  static void cb_close(ssh_session, ssh_channel, void* self);
  static void cb_exit_status(ssh_session, ssh_channel, int status, void* self);
  static void cb_exit_signal(ssh_session, ssh_channel, const char* sig, int core, const char* msg, const char* lang,
                             void* self);

  SshConnection* conn_;
  ssh_channel channel_;
  std::shared_ptr<ChannelEvents> events_;
  ssh_channel_callbacks_struct callbacks_{};
  std::deque<Step> ops_;
  std::string held_[2];                   // data read back by drain() that the sink did not take yet
  bool lib_pending_[2] = {false, false};  // libssh's buffer holds data the sink left
  bool draining_ = false;
  std::uint32_t window_target_ = 0;      // 0: libssh's own window
  std::uint64_t since_top_up_ = 0;       // bytes the sink took since the window was last topped up
  std::unique_ptr<char[]> top_up_into_;  // where a top-up's read puts bytes libssh held
  bool delivered_in_pass_ = false;
  bool peer_closed_ = false;
  bool lost_ = false;
  bool released_ = false;
  std::vector<std::function<void()>> deferred_;  // EOF/status/close held behind pending data
};

class SshConnection : public std::enable_shared_from_this<SshConnection> {
 public:
  using Task = std::function<void()>;

  struct Options {
    std::string log_id;                      // the session id, for log lines
    std::chrono::milliseconds keepalive{0};  // 0: none
    int keepalive_max_missed = 3;            // silent intervals before giving up
  };

  enum class ChannelKind { Session, DirectTcpip };
  struct ChannelSpec {
    ChannelKind kind = ChannelKind::Session;
    std::string host;  // direct-tcpip: where the server connects
    std::uint32_t port = 0;
    std::string originator;
    std::uint32_t originator_port = 0;
  };
  using OpenDone = std::function<void(Result<std::shared_ptr<OwnerChannel>>)>;

  // Takes an authenticated session (it is switched to non-blocking mode) and starts the owner
  // thread.
  static std::shared_ptr<SshConnection> start(std::unique_ptr<SessionBox> box, Options options);
  // The same, driven by handlers on `loop` (run by one thread); the connection keeps the loop
  // object alive, and ends on its own once closed.
  static std::shared_ptr<SshConnection> start_on(std::unique_ptr<SessionBox> box, Options options,
                                                 std::shared_ptr<asio::io_context> loop);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Runs task on the owner thread, in posting order. False (task dropped) once the connection
  // has ended.
  bool post(Task task);
  // As post(), but runs task at once when called on the loop that drives this connection,
  // between its turns and with nothing queued before it: a proxied round trip then spares
  // itself a pass through the loop.
  bool dispatch(Task task);
  // Runs fn at once where dispatch() would, and only there (fn may use what the caller holds
  // on its stack); false, fn not run, anywhere else.
  bool run_now(const std::function<void()>& fn);
  // Runs fn on the owner thread and waits for its result; fails with kConnectionClosed when the
  // connection ends first. Runs inline when called on the owner thread.
  template <typename F>
  auto call(F&& fn) -> Result<std::invoke_result_t<F>>;

  // Ends the connection: pending work fails, channels hear on_connection_lost, a disconnect
  // (reason 11, by application) is sent when send_disconnect, the session is freed. Async.
  void close(std::string reason, bool send_disconnect = true);
  bool ended() const { return ended_.load(); }
  std::string end_reason() const;
  // What work that can no longer run is told: the reason when the peer or the network ended
  // the connection, else kConnectionClosed.
  std::string closed_text() const;
  bool wait_ended(std::chrono::milliseconds timeout) const;
  bool on_owner_thread() const;
  const std::string& log_id() const { return options_.log_id; }

  // ---- owner thread only ----
  ssh_session session() const { return box_->session; }
  void open_channel(ChannelSpec spec, std::shared_ptr<ChannelEvents> events, SteadyTime deadline, OpenDone done);
  // A step run after every pass until it returns true. When the connection ends it runs once
  // more with finishing() true, to fail whoever waits on it.
  void add_stepper(std::function<bool()> step);
  bool finishing() const { return finishing_; }
  // Bytes read from the socket so far, a partial packet's included.
  std::uint64_t bytes_in() const { return box_ ? box_->socket_counter.in_bytes : 0; }
  // Called by a step: this pass waits on the socket for at most `limit`.
  void wait_at_most(std::chrono::milliseconds limit);
  // Called by a step whose reader takes bytes still streaming in: once the loop has read all the
  // socket held, this pass lets what comes next gather for `limit` (waking at once only for
  // posted work), then reads all of it; a pass after a read that left bytes behind reads on at
  // once. A packet at a time would cost a wake-up and a short read each.
  void gather_at_most(std::chrono::microseconds limit);
  // Runs fn on the owner thread after the current callback or pass (for work that must not run
  // inside a libssh callback).
  void defer(Task fn);
  // Called once at the end, on the owner thread, before the session is freed.
  void on_end(std::function<void(const std::string& reason)> fn);

  // Owner threads still running in this process (tests wait for this to drop to zero).
  static int live_owner_threads();
  static bool wait_all_ended(std::chrono::milliseconds timeout);

 private:
  struct LoopDriver;

  SshConnection(std::unique_ptr<SessionBox> box, Options options);
  void run();
  void begin();
  // One pass: queued work, pending steps, then the socket, waiting for it as long as the
  // steps allow when `wait` (an event loop driving us reads the socket first, without
  // waiting, when `look_first`). False once the connection is to end.
  bool pass(bool wait, bool look_first = true);
  void pass_end();
  void keepalive_tick(SteadyTime now);
  void finish();
  // Ends the connection from the owner thread because the peer or the network did.
  void lost(std::string reason);
  // Lets libssh write what it holds, within limit, and waits until it may write again at once.
  void flush_writes(std::chrono::milliseconds limit);
  // Thread mode: waits up to limit for posted work only, then reads what the socket gathered.
  void gather(std::chrono::microseconds limit);
  // Reads from the socket until it is empty, or a bound is read, or work is posted.
  void read_on();
  void wake();
  static int on_wake(socket_t fd, int revents, void* self);
  // Event-loop mode: a turn is one pass; arm() waits for the socket and the timer.
  void schedule_turn();
  void turn();
  void arm();

  std::unique_ptr<SessionBox> box_;
  Options options_;
  int wake_fd_ = -1;
  std::thread::id owner_id_;
  std::unique_ptr<LoopDriver> driver_;

  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  std::deque<Task> tasks_;
  bool close_requested_ = false;
  bool send_disconnect_ = true;
  std::string close_reason_;
  std::string end_reason_;
  std::string lost_reason_;  // set when the connection was lost rather than closed by us
  std::atomic<bool> ended_{false};

  // owner-thread state
  ssh_event event_ = nullptr;
  std::string end_why_;
  bool end_disconnect_ = false;
  int next_wait_ms_ = 0;            // how long the last pass would have waited for the socket
  std::optional<int> wait_cap_ms_;  // a step's limit on this pass's wait
  bool in_turn_ = false;            // a turn (or a dispatched task) is running on the loop
  // A step's wish to let the socket's bytes gather this pass, and whether the last read found
  // the socket empty.
  std::optional<std::chrono::microseconds> gather_cap_;
  bool caught_up_ = false;
  bool finishing_ = false;
  std::list<std::shared_ptr<OwnerChannel>> channels_;
  std::vector<std::function<bool()>> steppers_;
  std::vector<std::function<void(const std::string&)>> end_hooks_;
  SteadyTime next_keepalive_{};
  std::uint64_t last_in_bytes_ = 0;
  int missed_keepalives_ = 0;
};

template <typename F>
auto SshConnection::call(F&& fn) -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if (on_owner_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto answer = task->get_future();
  if (!post([task] { (*task)(); })) return fail(closed_text());
  // Dropping the task unrun (the connection ended) breaks the promise.
  task.reset();
  try {
    if constexpr (std::is_void_v<R>) {
      answer.get();
      return {};
    } else {
      return answer.get();
    }
  } catch (const std::future_error&) {
    return fail(closed_text());
  }
}

// ssh_get_error text of a session (or "unknown error").
std::string ssh_error_text(ssh_session session);
// Why libssh gave a session up, from its error text: the server's disconnect description, or
// the socket's own reason.
std::string session_lost_reason(ssh_session session);

}  // namespace kt

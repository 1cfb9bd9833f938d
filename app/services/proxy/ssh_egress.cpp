/*
 * Carries proxied connections as channels of one SSH session and replaces that session when it
 * breaks. connect_verified dials the first session on a new event loop and starts two threads:
 * supervise redials with backoff while no session is live, and watch looks for clock gaps, closed
 * transports and uplink changes. open_stream takes the current handle, opens a channel on it and
 * returns a stream whose Pipe joins libssh's callbacks to the coroutines that read and write. Both
 * recovery and failed opens go through request_reconnect, which empties the live slot and signals
 * the supervisor. Where locks nest, slot_mu_ is taken before state_mu_ or signal_mu_.
 */
#include "app/services/proxy/ssh_egress.hpp"

// GCC 12 misreads the frame allocator of Asio coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <string_view>

#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/socks5_client.hpp"
#include "kt/os_error.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

constexpr std::size_t kInLimit = 1 << 20;   // channel bytes held for the client before the peer waits
// The limit is tested before a write is queued, so the last accepted write may pass it: with
// 1048575 bytes in flight, a write of 16384 is still taken whole.
constexpr std::size_t kOutLimit = 1 << 20;  // client bytes queued for the channel before the client waits

// Wakes the one coroutine of a stream that waits on the loop; woken from any thread.
struct Waker {
  // The timer's expiry is the largest time point, so a wait on it ends by cancel and not by time.
  explicit Waker(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

// On the loop already (the exit's session runs there) the timer is cancelled at once: a post
// would cost the waiter one more pass through the loop for each event of its stream.
void wake(const asio::any_io_executor& ex, const std::weak_ptr<Waker>& w) {
  // A cancel with no wait pending is lost, not remembered. Going through the loop's executor
  // closes that gap: a wake from another thread runs after the coroutine that just tested the Pipe
  // has armed its wait. The weak pointer lets a wake arrive after the stream is gone.
  asio::dispatch(ex, [w] {
    if (auto s = w.lock()) s->timer.cancel();
  });
}

// The error of a cancelled wait is the normal wake, so it is dropped. A wake proves nothing about
// the state; callers loop and test the Pipe again.
asio::awaitable<void> wait_woken(Waker& w) {
  std::error_code ec;
  co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// What the channel's owner thread and the loop share about one stream.
struct Pipe {
  // Guards the stream's changing fields below. The executor and the two wakers are set in the
  // stream's constructor, before the Pipe is shared, and are read without it.
  std::mutex mu;
  std::string in;
  // Bytes of `in` before this offset are already read; what is held is in.size() - in_off.
  std::size_t in_off = 0;
  bool in_paused = false;  // the sink left data in libssh's buffer
  bool eof = false;
  bool lost = false;
  // Set by close(). From then on the sink discards what arrives, and an open that completes late
  // releases its own channel.
  bool released = false;
  std::string pending_out;
  // A task that will collect pending_out is already on its way, so further writes just append to
  // it.
  bool out_posted = false;
  // Bytes queued or handed to the channel whose write has not completed yet. Zero means that
  // nothing is ahead of a new write.
  std::size_t out_inflight = 0;
  bool write_failed = false;
  bool eof_done = false;
  std::optional<Result<std::shared_ptr<OwnerChannel>>> opened;
  bool parked = false;  // the reader waits with nothing held
  int direct_fd = -1;   // where bytes may go while the reader is parked
  std::shared_ptr<std::atomic<std::uint64_t>> direct_sent;

  asio::any_io_executor ex;
  // The stream's reader waits for bytes and their end, its writer for room and acknowledgements:
  // each is woken only for what it waits for.
  std::weak_ptr<Waker> reader, writer;
  void notify_reader() { wake(ex, reader); }
  void notify_writer() { wake(ex, writer); }
  void notify_both() {
    notify_reader();
    notify_writer();
  }
};

// An executor of another type gives a null target and counts as off the loop, which selects the
// queued path.
bool on_loop(const asio::any_io_executor& ex) {
  auto* e = ex.target<asio::io_context::executor_type>();
  return e && e->running_in_this_thread();
}

// Receives the channel's events and moves them into the Pipe. It shares ownership of the Pipe and
// not of the stream, so it may outlive the stream.
class PipeSink final : public ChannelEvents {
 public:
  explicit PipeSink(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  std::size_t on_data(std::string_view bytes, bool is_stderr) override {
    const std::size_t taken = bytes.size();
    // Counted as taken though discarded, so that stderr output does not pile up in the channel and
    // hold back the data.
    if (is_stderr) return taken;
    {
      std::lock_guard lk(p_->mu);
      if (p_->released) return taken;
      // Tested on what is held already, so one delivery may overshoot the limit. Returning 0
      // leaves the bytes with libssh, and in_paused tells read_some to ask for them once it has
      // made room.
      if (p_->in.size() - p_->in_off >= kInLimit) {
        p_->in_paused = true;
        return 0;
      }
      // Straight to the client when nothing is held before these bytes and its writer is idle:
      // it reaches the client before libssh's window adjust is sent and without a pass more.
      // What the socket does not take (all of it when full or failing) waits for the reader.
      if (p_->parked && p_->direct_fd >= 0 && p_->in_off == p_->in.size() && on_loop(p_->ex)) {
        // direct_sent is set whenever direct_fd is valid, as deliver_to sets both together. If 600
        // of 1000 bytes go out, the counter grows by 600, the other 400 are appended to `in`, and
        // 1000 is returned. Those 400 then keep later bytes off this path until the reader has
        // taken them, which preserves the order.
        ssize_t n = ::send(p_->direct_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          p_->direct_sent->fetch_add(static_cast<std::uint64_t>(n));
          if (static_cast<std::size_t>(n) == taken) return taken;
          bytes.remove_prefix(static_cast<std::size_t>(n));
        }
      }
      p_->in.append(bytes);
    }
    p_->notify_reader();
    return taken;
  }
  void on_eof() override { end(false); }
  void on_close() override { end(false); }
  void on_connection_lost(const std::string&) override { end(true); }

 private:
  // A lost session sets eof as well; read_some tests lost first and so reports a reset, not a
  // clean end. Both sides are woken because a loss also ends a writer's wait.
  void end(bool lost) {
    {
      std::lock_guard lk(p_->mu);
      p_->eof = true;
      if (lost) p_->lost = true;
    }
    p_->notify_both();
  }
  std::shared_ptr<Pipe> p_;
};

// One channel as a byte stream for the proxy, for one reader and one writer at a time, since each
// side has a single waker. It holds the VpnHandle, so a session that was replaced is not destroyed
// while streams still refer to it.
class SshChannelStream final : public EgressIo {
 public:
  SshChannelStream(asio::any_io_executor ex, std::shared_ptr<VpnHandle> handle)
      : reader_(std::make_shared<Waker>(ex)),
        writer_(std::make_shared<Waker>(ex)),
        handle_(std::move(handle)),
        pipe_(std::make_shared<Pipe>()) {
    pipe_->ex = ex;
    pipe_->reader = reader_;
    pipe_->writer = writer_;
  }
  ~SshChannelStream() override { close(); }

  const std::shared_ptr<Pipe>& pipe() const { return pipe_; }
  // The open is a writer's wait: nothing reads before it.
  Waker& open_waker() { return *writer_; }
  // Must come before the first read or write, whose posted tasks call the channel. Until then
  // close() has no channel to release and leaves that to the open's callback.
  void set_channel(std::shared_ptr<OwnerChannel> ch) { channel_ = std::move(ch); }

  // Returns held bytes first, and reports a loss or the end once nothing is held. ec is written on
  // failure and not cleared on success, so the caller passes it in clear.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, std::error_code& ec) override {
    for (;;) {
      bool drain = false;
      std::size_t n = 0;
      {
        std::lock_guard lk(pipe_->mu);
        // Dropped by close(): a read waiting for the channel ends too.
        if (pipe_->released) {
          ec = asio::error::operation_aborted;
          co_return 0;
        }
        // The caller is about to hold bytes it has not yet passed to the client, so the sink must
        // stop sending past it.
        pipe_->parked = false;
        std::size_t avail = pipe_->in.size() - pipe_->in_off;
        if (avail > 0) {
          n = std::min(avail, buf.size());
          std::memcpy(buf.data(), pipe_->in.data() + pipe_->in_off, n);
          pipe_->in_off += n;
          if (pipe_->in_off == pipe_->in.size()) {
            pipe_->in.clear();
            pipe_->in_off = 0;
          } else if (pipe_->in_off > kInLimit / 2) {
            // The read prefix is cut off after more than 524288 bytes, not at each read, because
            // every cut moves the remaining bytes to the front.
            pipe_->in.erase(0, pipe_->in_off);
            pipe_->in_off = 0;
          }
          // Resuming below half the limit keeps the flow from switching at each read: paused at
          // 1048576 held bytes, it restarts under 524288.
          if (pipe_->in_paused && pipe_->in.size() - pipe_->in_off < kInLimit / 2) {
            pipe_->in_paused = false;
            drain = true;
          }
        } else if (pipe_->lost) {
          ec = asio::error::connection_reset;
          co_return 0;
        } else if (pipe_->eof) {
          ec = asio::error::eof;
          co_return 0;
        } else {
          // Set under the same lock that found the buffer empty, so no bytes can slip in between
          // the test and the permission to send directly.
          pipe_->parked = true;
        }
      }
      // The channel belongs to its owner's thread, so the drain is posted there, after the lock is
      // released.
      if (drain) post([ch = channel_] { ch->drain(); });
      if (n > 0) co_return n;
      co_await wait_woken(*reader_);
    }
  }

  // Accepts the whole buffer or fails; a partial count is not returned. Success means that the
  // bytes were given to libssh or queued, not that the peer has them, so a later failure shows up
  // in the next write or in flush.
  asio::awaitable<std::size_t> write_some(asio::const_buffer buf, std::error_code& ec) override {
    const std::size_t size = buf.size();
    for (;;) {
      bool accepted = false, post_now = false, direct = false;
      {
        std::lock_guard lk(pipe_->mu);
        if (pipe_->write_failed || pipe_->lost || pipe_->released) {
          ec = asio::error::broken_pipe;
          co_return 0;
        }
        // With bytes still in flight the direct path would overtake them, so it needs an empty
        // queue.
        direct = pipe_->out_inflight == 0 && channel_ && on_loop(pipe_->ex);
      }
      if (direct) {
        // Nothing queued before these bytes and the session's loop is this thread: what the
        // window takes goes to libssh straight from the caller's buffer, with no copy queued.
        // Unlocked: libssh may deliver the channel's bytes meanwhile, which takes the lock.
        std::size_t took = 0;
        const std::string_view bytes(static_cast<const char*>(buf.data()), buf.size());
        // buf moves past what the window took. Of 10000 bytes with 6000 taken, the remaining 4000
        // are queued below and the call returns 10000, the size saved at the start.
        if (handle_->connection()->run_now([&] { took = channel_->write_now(bytes); })) buf += took;
        if (buf.size() == 0) co_return size;
      }
      {
        std::lock_guard lk(pipe_->mu);
        // Tested again because the lock was free during the direct write, when the session may
        // have failed or been closed.
        if (pipe_->write_failed || pipe_->lost || pipe_->released) {
          ec = asio::error::broken_pipe;
          co_return 0;
        }
        if (pipe_->out_inflight < kOutLimit) {
          pipe_->pending_out.append(static_cast<const char*>(buf.data()), buf.size());
          pipe_->out_inflight += buf.size();
          accepted = true;
          // The write that sets the flag posts the task; others find it set and leave their bytes
          // for the same task.
          if (!pipe_->out_posted) pipe_->out_posted = post_now = true;
        }
      }
      if (!accepted) {
        co_await wait_woken(*writer_);
        continue;
      }
      // Bytes queued while this write waits for the owner thread travel with it.
      auto p = pipe_;
      // The task owns the Pipe and the channel but not the stream, so it can run after the stream
      // is gone. It clears out_posted in the same locked step that takes the bytes; a write after
      // that posts a new task and nothing is stranded.
      if (post_now && !post([p, ch = channel_] {
            std::string bytes;
            {
              std::lock_guard lk(p->mu);
              bytes.swap(p->pending_out);
              p->out_posted = false;
            }
            // Read before the move below, since the completion must subtract the exact count that
            // was added.
            std::size_t len = bytes.size();
            ch->write(std::move(bytes), SteadyTime::max(), [p, len](Status s) {
              {
                std::lock_guard lk(p->mu);
                p->out_inflight -= len;
                // The flag stays set: these bytes were already reported as written, so the error
                // can only reach the caller through a later call.
                if (!s) p->write_failed = true;
              }
              p->notify_writer();
            });
          })) {
        ec = asio::error::connection_reset;
        co_return 0;
      }
      co_return size;
    }
  }

  // Waits until the writes accepted so far have completed. As in read_some, ec is written on
  // failure alone.
  asio::awaitable<void> flush(std::error_code& ec) override {
    for (;;) {
      {
        std::lock_guard lk(pipe_->mu);
        if (pipe_->write_failed || pipe_->lost) {
          ec = asio::error::broken_pipe;
          co_return;
        }
        if (pipe_->out_inflight == 0) co_return;
      }
      co_await wait_woken(*writer_);
    }
  }

  asio::awaitable<void> shutdown_write(std::error_code& ec) override {
    // The end of the stream must follow the last byte, so queued writes complete first. ec has to
    // be clear on entry, or the test below mistakes an old error for a new one.
    co_await flush(ec);
    if (ec) co_return;
    auto p = pipe_;
    if (!post([p, ch = channel_] {
          // The status is ignored: sent or failed, the wait for the end is over.
          ch->send_eof([p](Status) {
            {
              std::lock_guard lk(p->mu);
              p->eof_done = true;
            }
            p->notify_writer();
          });
        })) {
      ec = asio::error::connection_reset;
      co_return;
    }
    for (;;) {
      {
        std::lock_guard lk(pipe_->mu);
        if (pipe_->eof_done || pipe_->lost) co_return;
      }
      co_await wait_woken(*writer_);
    }
  }

  // A null counter turns direct delivery off. The sink sends under this same lock, so once the
  // call returns it no longer writes to the previous descriptor.
  void deliver_to(int fd, std::shared_ptr<std::atomic<std::uint64_t>> sent) override {
    std::lock_guard lk(pipe_->mu);
    pipe_->direct_fd = sent ? fd : -1;
    pipe_->direct_sent = std::move(sent);
  }

  // May be called again, as the destructor does. The direct descriptor is dropped before the early
  // return, so a repeated call clears it too.
  void close() override {
    {
      std::lock_guard lk(pipe_->mu);
      pipe_->direct_fd = -1;
      pipe_->direct_sent.reset();
      if (pipe_->released) return;
      pipe_->released = true;
    }
    if (channel_) post([ch = channel_] { ch->release(); });
    // Cancelled in place, without wake()'s dispatch, so close() belongs on the loop's thread. The
    // coroutines then find `released` or the state they wait for.
    reader_->timer.cancel();
    writer_->timer.cancel();
  }

 private:
  bool post(SshConnection::Task t) { return handle_->connection()->dispatch(std::move(t)); }

  std::shared_ptr<Waker> reader_, writer_;
  std::shared_ptr<VpnHandle> handle_;
  std::shared_ptr<Pipe> pipe_;
  std::shared_ptr<OwnerChannel> channel_;
};

// The reason code in libssh's "Channel opening failure: channel N error (C) ..." text.
std::string refusal_reason(const std::string& text) {
  // For "Channel opening failure: channel 43 error (2)" the first digit run ends after 43, the
  // second yields 2, and the result is "ConnectFailed". An empty result means that the text is no
  // refusal, which makes open_stream suspect the session.
  constexpr std::string_view lead = "Channel opening failure: channel ";
  auto digits = [&](std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end;
  };
  std::size_t code = 0;
  bool found = false;
  for (auto at = text.find(lead); at != std::string::npos && !found; at = text.find(lead, at + 1)) {
    std::size_t p = digits(at + lead.size());
    if (p == at + lead.size() || text.compare(p, 8, " error (") != 0) continue;
    std::size_t q = digits(p + 8);
    // At most nine digits are accepted, so that stoul stays in range.
    if (q == p + 8 || q >= text.size() || text[q] != ')' || q - (p + 8) > 9) continue;
    code = std::stoul(text.substr(p + 8, q - (p + 8)));
    found = true;
  }
  if (!found) return {};
  switch (code) {
    case 1: return "AdministrativelyProhibited";
    case 2: return "ConnectFailed";
    case 3: return "UnknownChannelType";
    case 4: return "ResourceShortage";
    default: return "Unknown";
  }
}

}  // namespace

// Runs when the live slot and the last stream have let go of the handle.
VpnHandle::~VpnHandle() {
  shutdown_socket();
  conn_->close("VPN egress session dropped", false);
}

void VpnHandle::shutdown_socket() const {
  // This is a duplicate descriptor of the session's socket. shutdown acts on the connection
  // itself, so it also ends I/O on the session's own descriptor without closing it under its
  // owner.
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
}

// Attempts 0 to 4 give 1, 2, 4, 8 and 16, later ones 30. Returning early also keeps the shift in
// range for a large count.
std::chrono::seconds backoff_delay(std::uint32_t attempt) {
  if (attempt >= 5) return std::chrono::seconds(30);
  return std::chrono::seconds(std::min<std::uint64_t>(30, std::uint64_t{1} << attempt));
}

// Makes one attempt: connect through the SOCKS5 proxy, the uplink or directly, then verify the
// host key and authenticate. With a stop requested, an expired limit is not reported as a timeout.
Result<std::shared_ptr<VpnHandle>> dial_and_auth(const SshConnectParams& p,
                                                 const std::shared_ptr<KnownHostsService>& known_hosts,
                                                 const std::shared_ptr<TunNetSnapshot>& uplink,
                                                 const EgressTiming& timing, std::stop_token stop,
                                                 std::shared_ptr<asio::io_context> loop) {
  auto limits = DialLimits::within(timing.dial_limit, stop);
  auto timed_out = [&]() -> Result<std::shared_ptr<VpnHandle>> {
    return failf("VPN egress connection to {}:{} timed out after {}s", p.host, p.port, 30);
  };
  std::string via = p.socks5_proxy ? *p.socks5_proxy : uplink ? std::string("tun-bound") : std::string("direct");
  LOG_INFO("{} egress dial host:{}:{} user:{} via:{}", "[VPN]", p.host, p.port, p.username, via);
  UniqueFd fd;
  if (p.socks5_proxy) {
    auto d = socks5::dial(*p.socks5_proxy, p.host, p.port, limits);
    if (!d) {
      if (limits.expired() && !stop.stop_requested()) return timed_out();
      return failf("VPN egress SOCKS5 dial via {} to {}:{} failed: {}", *p.socks5_proxy, p.host, p.port,
                   d.error().message);
    }
    fd = std::move(*d);
  } else if (uplink) {
    auto d = uplink->dial_egress(p.host, p.port);
    if (!d) return failf("VPN egress connect to {}:{} failed: {}", p.host, p.port, d.error().message);
    fd = std::move(*d);
  } else {
    auto d = tcp_dial(p.host, p.port, limits);
    if (!d) {
      if (limits.expired() && !stop.stop_requested()) return timed_out();
      return failf("VPN egress connect to {}:{} failed: {}", p.host, p.port, d.error().message);
    }
    fd = std::move(*d);
  }
  // Duplicated before the handshake takes ownership of fd; the copy is what shutdown_socket uses
  // later.
  auto dup = fd.dup();
  if (!dup) return failf("VPN egress socket control failed: {}", os_error(dup.error()));
  if (!known_hosts) return fail(ssh_text::kKnownHostsUnavailable);
  // Obtained before the handshake, so a missing or failing known-hosts store ends the attempt
  // before any credential is used.
  auto verifier = known_hosts->verifier(p.host, p.port, p.socks5_proxy.has_value(), p.host_key_identity);
  if (!verifier) return std::unexpected(verifier.error());
  auto configure = [](ssh_session s) {
    // New keys are negotiated after 1073741824 bytes or 3600 seconds.
    std::uint64_t gib = std::uint64_t{1} << 30;
    std::uint32_t hour = 3600;
    ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &gib);
    ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &hour);
  };
  auto box = handshake_authenticated("vpn-egress", std::move(fd), p, *verifier, limits, configure);
  if (!box) {
    const auto& f = box.error();
    // A refused key or password keeps its own message even if the limit ran out meanwhile, since a
    // retry for lack of time would mislead the user.
    if (limits.expired() && !stop.stop_requested() && f.stage != DialStage::KeyRefused &&
        f.stage != DialStage::PasswordRefused)
      return timed_out();
    switch (f.stage) {
      case DialStage::Proxy:
      case DialStage::Handshake: return failf("VPN egress SSH handshake to {}:{} failed: {}", p.host, p.port, f.detail);
      case DialStage::KeyFile: return failf("VPN egress failed to read key file {}", f.detail);
      case DialStage::KeyParse: return failf("VPN egress failed to parse private key: {}", f.detail);
      case DialStage::KeyAuthError: return failf("VPN egress key auth error: {}", f.detail);
      case DialStage::KeyRefused: return fail("VPN egress key auth failed");
      case DialStage::PasswordAuthError: return failf("VPN egress password auth error: {}", f.detail);
      case DialStage::PasswordRefused: return fail("VPN egress password auth failed");
      case DialStage::NoCredentials: return fail("VPN egress: no auth credentials available");
      case DialStage::Other: return fail(f.detail);
    }
  }
  SshConnection::Options opts;
  opts.log_id = "vpn-egress";
  opts.keepalive = timing.keepalive;
  opts.keepalive_max_missed = 3;
  // On the given loop the channel callbacks run on the proxy's own thread, which is what makes
  // on_loop() true and enables the direct sends.
  auto conn = loop ? SshConnection::start_on(std::move(*box), opts, std::move(loop))
                   : SshConnection::start(std::move(*box), opts);
  return std::make_shared<VpnHandle>(std::move(conn), std::move(*dup));
}

// ---- SshEgress ----------------------------------------------------------------------------------

SshEgress::SshEgress(SshConnectParams params, std::shared_ptr<KnownHostsService> known_hosts,
                     std::shared_ptr<TunNetSnapshot> uplink, EgressTiming timing)
    : params_(std::move(params)), known_hosts_(std::move(known_hosts)), uplink_(std::move(uplink)), timing_(timing) {}

Result<std::shared_ptr<SshEgress>> SshEgress::connect_verified(SshConnectParams params,
                                                               std::shared_ptr<KnownHostsService> known_hosts,
                                                               std::shared_ptr<TunNetSnapshot> uplink,
                                                               std::stop_token cancel, EgressTiming timing) {
  auto loop = ProxyLoop::start();
  auto handle = dial_and_auth(params, known_hosts, uplink, timing, cancel, loop->io_ptr());
  // Tested before the dial's result, so a cancelled start is reported as such, and a session that
  // was finished anyway is dropped.
  if (cancel.stop_requested()) return fail("VPN egress start cancelled");
  if (!handle) return std::unexpected(handle.error());
  std::shared_ptr<SshEgress> e(new SshEgress(std::move(params), std::move(known_hosts), std::move(uplink), timing));
  e->loop_ = std::move(loop);
  e->live_ = std::move(*handle);
  // Each thread turns this into a strong reference for its whole run. Releasing the last outside
  // reference therefore does not end them; the owner calls stop().
  std::weak_ptr<SshEgress> weak = e;
  e->supervisor_ = std::jthread([weak](std::stop_token st) {
    if (auto self = weak.lock()) self->supervise(st);
  });
  e->watch_ = std::jthread([weak](std::stop_token st) {
    if (auto self = weak.lock()) self->watch(st);
  });
  return e;
}

SshEgress::~SshEgress() { stop(); }

void SshEgress::stop() {
  // Set first, so that request_reconnect and a finishing dial change nothing more.
  cancelled_ = true;
  supervisor_.request_stop();
  watch_.request_stop();
  {
    // supervise replaces dial_stop_ under this lock; without it the request could go to a source
    // already discarded.
    std::lock_guard lk(signal_mu_);
    dial_stop_.request_stop();
  }
  signal_cv_.notify_all();
  // The tasks hold strong references while they run; never join from inside one of them.
  for (auto* t : {&supervisor_, &watch_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id())
      t->join();
    else if (t->joinable())
      t->detach();
  }
  std::shared_ptr<VpnHandle> h;
  {
    std::lock_guard lk(slot_mu_);
    // Taken under the lock but shut down outside it. Streams may still hold the handle, and their
    // I/O ends with the socket.
    h = std::exchange(live_, nullptr);
  }
  if (h) h->shutdown_socket();
}

EgressState SshEgress::state() const {
  std::lock_guard lk(state_mu_);
  return state_;
}

// Null while no session is up. The copy keeps a session valid for its user even if it is replaced
// meanwhile.
std::shared_ptr<VpnHandle> SshEgress::live_handle() const {
  std::lock_guard lk(slot_mu_);
  return live_;
}

// A new listener is not told the current state; it hears of changes from the next publish on.
void SshEgress::subscribe(Listener listener) {
  std::lock_guard lk(state_mu_);
  listeners_.push_back(std::move(listener));
}

void SshEgress::on_backoff_wait(std::function<void(std::uint32_t, std::chrono::milliseconds)> hook) {
  std::lock_guard lk(slot_mu_);
  backoff_hook_ = std::move(hook);
}

// Listeners run outside the state lock, so that they may read the state.
void SshEgress::publish(EgressState s) {
  // The calls in request_reconnect and supervise hold slot_mu_, so a listener may call state() but
  // must not call live_handle, request_reconnect or stop, which lock it.
  std::vector<Listener> listeners;
  {
    std::lock_guard lk(state_mu_);
    state_ = s;
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(s);
}

// True means that a signal was pending and is now consumed; false means timeout or stop. Signals
// that arrive before the wait are kept, and several count as one.
bool SshEgress::wait_signal(std::stop_token stop, std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lk(signal_mu_);
  auto pred = [&] { return signal_pending_; };
  bool woke = limit ? signal_cv_.wait_for(lk, stop, *limit, pred) : signal_cv_.wait(lk, stop, pred);
  if (woke) signal_pending_ = false;
  return woke;
}

void SshEgress::request_reconnect(const std::string& reason, const std::shared_ptr<VpnHandle>& stale) {
  std::shared_ptr<VpnHandle> taken;
  {
    std::lock_guard lk(slot_mu_);
    if (cancelled_) return;
    if (state().is<EgressState::HostKeyChanged>()) return;
    // A caller that saw a failure names its session, so a late report cannot tear down the
    // replacement. When many streams fail together, the first empties the slot and the others
    // return here.
    if (stale && live_ != stale) return;
    // Marks a dial already under way as outdated; supervise compares the number before it installs
    // the result.
    generation_.fetch_add(1);
    publish(EgressState{EgressState::Reconnecting{0}});
    taken = std::exchange(live_, nullptr);
  }
  if (taken) taken->shutdown_socket();
  taken.reset();
  LOG_WARN("{} egress recovery requested host:{} reason:{}", "[VPN]", params_.host, reason);
  {
    std::lock_guard lk(signal_mu_);
    // Flag and stop request change under one lock. supervise either sees the flag before it dials
    // or has its fresh stop source triggered.
    signal_pending_ = true;
    dial_stop_.request_stop();
  }
  signal_cv_.notify_all();
}

void SshEgress::request_resume(const std::string& reason) {
  {
    std::lock_guard lk(resume_mu_);
    auto now = std::chrono::system_clock::now();
    // A clock set back makes now smaller than the last time; that does not count as recent, so the
    // request goes through.
    if (last_resume_ && now >= *last_resume_ && now - *last_resume_ < timing_.resume_debounce) return;
    last_resume_ = now;
  }
  request_reconnect(reason);
}

// At most one request per check, the clock gap first. The closed session is passed along, so one
// installed in the meantime is spared.
void SshEgress::check_recovery(std::chrono::milliseconds gap, bool uplink_changed) {
  if (gap > timing_.resume_gap) {
    request_resume("resume_gap");
  } else if (uplink_changed) {
    request_reconnect("physical_network_changed");
  } else if (auto h = live_handle(); h && h->closed()) {
    request_reconnect("transport_closed", h);
  }
}

// Alternates between sleeping while a session is live and a cycle of publish, backoff and dial
// while none is. Ends on stop or when the host key has changed, which retrying cannot settle.
void SshEgress::supervise(std::stop_token stop) {
  std::uint32_t attempt = 0;
  for (;;) {
    if (stop.stop_requested()) break;
    bool have_session = live_handle() != nullptr;
    if (have_session) {
      if (wait_signal(stop, std::nullopt)) {
        attempt = 0;
        continue;
      }
      if (stop.stop_requested()) break;
      continue;
    }
    std::function<void(std::uint32_t, std::chrono::milliseconds)> hook;
    {
      std::lock_guard lk(slot_mu_);
      if (state().is<EgressState::HostKeyChanged>()) break;
      publish(EgressState{EgressState::Reconnecting{attempt}});
      hook = backoff_hook_;
    }
    // Scaled by timing_.second: attempt 3 waits eight of these units. Even attempt 0 waits one
    // before it dials.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.second * backoff_delay(attempt).count());
    if (hook) hook(attempt, wait);
    // A signal during the wait means that conditions changed, so the backoff starts over.
    if (wait_signal(stop, wait)) {
      attempt = 0;
      continue;
    }
    if (stop.stop_requested()) break;
    std::uint64_t dial_generation = generation_.load();
    std::stop_token dial_token;
    {
      std::lock_guard lk(signal_mu_);
      // A request that came after the wait is left pending; the next wait_signal consumes it at
      // once and resets the attempt.
      if (signal_pending_) continue;
      dial_stop_ = std::stop_source();
      dial_token = dial_stop_.get_token();
    }
    // Passes the thread's stop on to the dial, which listens to its own source so that
    // request_reconnect can abort it alone.
    std::stop_callback relay(stop, [this] {
      std::lock_guard lk(signal_mu_);
      dial_stop_.request_stop();
    });
    auto result = dial_and_auth(params_, known_hosts_, uplink_, timing_, dial_token, loop_->io_ptr());
    if (stop.stop_requested()) break;
    std::unique_lock lk(slot_mu_);
    // A session dialled before the latest request may use the old network and is discarded. lk is
    // declared after result, so the lock is released before that session is torn down.
    if (cancelled_ || generation_.load() != dial_generation) {
      attempt = 0;
      continue;
    }
    if (result) {
      live_ = std::move(*result);
      publish(EgressState{EgressState::Connected{}});
      LOG_INFO("{} egress reconnected host:{}", "[VPN]", params_.host);
      continue;
    }
    const std::string& err = result.error().message;
    if (auto change = HostKeyChange::from_error(err)) {
      publish(EgressState{EgressState::HostKeyChanged{*change}});
      break;
    }
    LOG_WARN("{} egress reconnect attempt:{} host:{} failed:{}", "[VPN]", attempt, params_.host, err);
    publish(EgressState{EgressState::Failed{err}});
    // Without the bound the count would wrap to 0 and restart the short delays.
    if (attempt < UINT32_MAX) ++attempt;
  }
  std::shared_ptr<VpnHandle> h;
  {
    std::lock_guard lk(slot_mu_);
    h = std::exchange(live_, nullptr);
  }
  if (h) h->shutdown_socket();
  LOG_INFO("{} egress supervisor stopped host:{}", "[VPN]", params_.host);
}

void SshEgress::watch(std::stop_token stop) {
  // Wall-clock time, because a steady clock may stand still while the machine sleeps, and the gap
  // is what reveals a resume.
  auto last_tick = std::chrono::system_clock::now();
  std::optional<TunDirectNet> last_uplink;
  if (uplink_) last_uplink = uplink_->current();
  bool probe_failure_logged = false;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lk(mu);
      // The predicate stays false, so this is a sleep of two units that a stop request cuts short.
      cv.wait_for(lk, stop, timing_.second * 2, [] { return false; });
    }
    if (stop.stop_requested()) return;
    auto now = std::chrono::system_clock::now();
    auto gap = now > last_tick ? std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick)
                               : std::chrono::milliseconds(0);
    last_tick = now;
    check_recovery(gap, false);
    if (!uplink_) continue;
    auto fresh = uplink_->refresh();
    if (stop.stop_requested()) return;
    // A failed probe does not prove that the network changed, so the session stays. The warning is
    // logged once until a probe succeeds.
    if (!fresh) {
      if (!probe_failure_logged) {
        LOG_WARN("{} physical uplink probe failed, retaining live egress error:{}", "[VPN]", fresh.error().message);
        probe_failure_logged = true;
      }
      continue;
    }
    // With no uplink known so far, the first successful probe counts as a change.
    if (!last_uplink || *last_uplink != *fresh) {
      last_uplink = *fresh;
      check_recovery(std::chrono::milliseconds(0), true);
    }
    probe_failure_logged = false;
  }
}

// Fails at once while no session is live instead of waiting for one. The callback shares the Pipe
// and the reply, not the stream, so the client may leave before the open completes.
asio::awaitable<Result<EgressStream>> SshEgress::open_stream(std::string host, std::uint16_t port,
                                                             std::shared_ptr<OpenReply> reply) {
  auto handle = live_handle();
  if (!handle) co_return fail("VPN egress is reconnecting");
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_unique<SshChannelStream>(ex, handle);
  auto pipe = stream->pipe();
  auto conn = handle->connection();
  SshConnection::ChannelSpec spec{SshConnection::ChannelKind::DirectTcpip, host, port, "127.0.0.1", 0};
  auto sink = std::make_shared<PipeSink>(pipe);
  auto deadline = std::chrono::steady_clock::now() + timing_.channel_open_limit;
  bool posted = conn->dispatch([conn, spec = std::move(spec), sink, deadline, pipe, reply]() mutable {
    conn->open_channel(std::move(spec), sink, deadline, [pipe, reply](Result<std::shared_ptr<OwnerChannel>> r) {
      bool unwanted = false;
      {
        std::lock_guard lk(pipe->mu);
        // Read under the lock that close() uses, so an open either hands its channel to the waiter
        // or learns that it must release it.
        unwanted = pipe->released;
        if (!unwanted) pipe->opened = r;
      }
      // Nobody waits any more (the client went away): the channel goes at once.
      if (unwanted && r) (*r)->release();
      // The client hears of the open now, not a pass of the loop later when its waiter runs.
      if (r && !unwanted && reply && reply->fd >= 0 && on_loop(pipe->ex)) {
        ssize_t n = ::send(reply->fd, reply->bytes.data(), reply->bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A short or failed send leaves the remainder to the caller, who continues from `sent`.
        if (n > 0) reply->sent = static_cast<std::size_t>(n);
      }
      pipe->notify_writer();
    });
  });
  std::optional<Result<std::shared_ptr<OwnerChannel>>> outcome;
  // A refused dispatch runs no callback, so the result is supplied here; it then ends in the
  // reconnect below.
  if (!posted) outcome = Result<std::shared_ptr<OwnerChannel>>(fail(kConnectionClosed));
  while (!outcome) {
    {
      std::lock_guard lk(pipe->mu);
      if (pipe->opened) outcome = std::move(pipe->opened);
      if (pipe->released) co_return fail("VPN egress channel open abandoned");
    }
    if (!outcome) co_await wait_woken(stream->open_waker());
  }
  if (*outcome) {
    stream->set_channel(std::move(**outcome));
    co_return EgressStream(std::move(stream));
  }
  const std::string& why = outcome->error().message;
  if (why == kDialTimedOut) co_return failf("VPN egress channel open to {}:{} timed out after {}s", host, port, 20);
  if (auto reason = refusal_reason(why); !reason.empty())
    co_return failf("VPN egress target {}:{} refused by exit host: {}", host, port, reason);
  // A timeout or a refusal concerns the destination and keeps the session. Other errors cast doubt
  // on the session itself, and passing handle limits the reconnect to the one that failed.
  request_reconnect("channel_transport_error", handle);
  co_return failf("VPN egress channel open to {}:{} failed: {}", host, port, why);
}

}  // namespace kt

#include "app/services/sftp/port_forward_bridge.hpp"

#include "app/services/ssh/ssh_service.hpp"
#include "logger_qm.hpp"

namespace kt::port_forward {
namespace {

constexpr std::size_t kReadBuffer = 65536;
// Bytes from the channel waiting for the local socket before the channel is held back.
constexpr std::size_t kMaxRemotePending = 256 * 1024;
// Local reads handed to the channel and not yet written there before reading pauses.
constexpr int kMaxWritesInFlight = 4;

}  // namespace

// ---- sink (owner thread) -----------------------------------------------------------------------

std::size_t BridgeSink::on_data(std::string_view bytes, bool is_stderr) {
  if (is_stderr) return bytes.size();  // extended data has no place on a TCP stream
  bool schedule = false;
  {
    std::lock_guard lk(side_->mu);
    if (side_->closed) return bytes.size();
    if (side_->pending.size() >= kMaxRemotePending) {
      side_->refused = true;
      return 0;
    }
    side_->pending.append(bytes);
    if (!side_->writing) side_->writing = schedule = true;
  }
  if (schedule) {
    post_to(io_, [b = bridge_] {
      if (auto s = b.lock()) s->flush_remote();
    });
  }
  return bytes.size();
}

void BridgeSink::on_eof() {
  post_to(io_, [b = bridge_] {
    if (auto s = b.lock()) s->remote_eof();
  });
}

void BridgeSink::on_close() {
  post_to(io_, [b = bridge_] {
    if (auto s = b.lock()) s->remote_closed();
  });
}

// ---- bridge (loop thread) ----------------------------------------------------------------------

static std::string open_failure(const std::string& why) {
  if (why == kDialTimedOut) return "channel_open_direct_tcpip timed out";
  return fmt::format("channel_open_direct_tcpip failed: {}", why);
}

void Bridge::open(const std::shared_ptr<SshService>& ssh, const std::string& ssh_id, const std::string& host,
                  std::uint16_t port, const tcp::endpoint& peer, const std::shared_ptr<std::atomic<bool>>& cancelled) {
  if (cancelled->load()) return end();
  auto client = ssh->live_client(ssh_id);
  if (!client) return open_failed(client.error().message);
  // Only the connection is held, not the session's client handle: the forward must never keep a
  // connection open that its session let go.
  auto conn = (*client)->connection();
  client->reset();
  SshConnection::ChannelSpec spec{SshConnection::ChannelKind::DirectTcpip, host, port, peer.address().to_string(),
                                  peer.port()};
  auto sink = std::make_shared<BridgeSink>(side_, io_weak_, weak_from_this());
  auto deadline = std::chrono::steady_clock::now() + ssh->limits().channel_open;
  std::weak_ptr<Bridge> weak = shared_from_this();
  auto on_open = [weak, loop = io_weak_, conn, cancelled](Result<std::shared_ptr<OwnerChannel>> r) {
    // Owner thread: hand the outcome to the loop; a channel nobody takes any more is released.
    auto unwanted = [conn](const Result<std::shared_ptr<OwnerChannel>>& opened) {
      if (opened) conn->post([ch = *opened] { ch->release(); });
    };
    if (loop.expired()) return unwanted(r);
    post_to(loop, [weak, conn, cancelled, unwanted, r = std::move(r)]() mutable {
      auto self = weak.lock();
      if (!self) return unwanted(r);
      if (!r) return self->open_failed(open_failure(r.error().message));
      if (cancelled->load() || self->ended_) {
        conn->post([ch = *r] { ch->release(); });
        return self->end();
      }
      self->opened(conn, std::move(*r));
    });
  };
  if (!conn->post([conn, spec = std::move(spec), sink, deadline, on_open]() mutable {
        conn->open_channel(std::move(spec), sink, deadline, on_open);
      })) {
    open_failed(open_failure(conn->closed_text()));
  }
}

void Bridge::open_failed(const std::string& why) {
  LOG_WARN("[PF] open channel failed fwd_id:{} error:{}", forward_id_, why);
  if (outcome_) outcome_->set(why);
  end();
}

void Bridge::opened(std::shared_ptr<SshConnection> conn, std::shared_ptr<OwnerChannel> channel) {
  if (outcome_) outcome_->set("");
  conn_ = std::move(conn);
  channel_ = std::move(channel);
  read_buf_.resize(kReadBuffer);
  read_local();
  // Channel data may have arrived before the channel was handed over.
  flush_remote();
}

void Bridge::read_local() {
  if (ended_ || local_end_ || reading_ || writes_in_flight_ >= kMaxWritesInFlight) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(read_buf_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
    self->reading_ = false;
    if (self->ended_) return;
    if (ec == asio::error::eof) {
      self->local_end_ = true;
      auto ch = self->channel_;
      auto io = self->io_weak_;
      std::weak_ptr<Bridge> weak = self;
      // Queued behind the writes, so it reaches the peer after the last byte.
      bool posted = self->conn_->post([ch, io, weak] {
        ch->send_eof([io, weak](Status) {
          post_to(io, [weak] {
            if (auto b = weak.lock()) {
              b->eof_sent_ = true;
              b->finish_if_done();
            }
          });
        });
      });
      if (!posted) return self->end();
      return;
    }
    if (ec) return self->end();
    ++self->writes_in_flight_;
    auto ch = self->channel_;
    auto io = self->io_weak_;
    std::weak_ptr<Bridge> weak = self;
    bool posted = self->conn_->post([ch, io, weak, bytes = std::string(self->read_buf_.data(), n)]() mutable {
      ch->write(std::move(bytes), SteadyTime::max(), [io, weak](Status s) {
        post_to(io, [weak, ok = s.has_value()] {
          if (auto b = weak.lock()) b->wrote_to_channel(ok);
        });
      });
    });
    if (!posted) return self->end();
    self->read_local();
  });
}

void Bridge::wrote_to_channel(bool ok) {
  --writes_in_flight_;
  if (!ok) return end();
  read_local();
}

void Bridge::finish_if_done() {
  if (ended_) return;
  if (local_end_ && eof_sent_ && writes_in_flight_ == 0 && remote_end_done_) end();
}

void Bridge::flush_remote() {
  if (ended_ || !channel_) return;
  bool ask_drain = false;
  {
    std::lock_guard lk(side_->mu);
    out_.clear();
    out_.swap(side_->pending);
    if (out_.empty()) side_->writing = false;
    ask_drain = side_->refused;
    side_->refused = false;
  }
  if (ask_drain) {
    conn_->post([ch = channel_] { ch->drain(); });
  }
  if (out_.empty()) {
    apply_remote_end();
    return;
  }
  asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](std::error_code ec, std::size_t) {
    if (self->ended_) return;
    if (ec) return self->end();
    self->flush_remote();
  });
}

static bool writer_idle(ChannelSide& side) {
  std::lock_guard lk(side.mu);
  return !side.writing;
}

void Bridge::remote_eof() {
  if (ended_) return;
  remote_end_ = true;
  if (writer_idle(*side_)) apply_remote_end();
}

void Bridge::remote_closed() {
  if (ended_) return;
  remote_closed_ = true;
  if (writer_idle(*side_)) apply_remote_end();
}

// Runs once the socket writer has nothing left: what the channel's end asked for.
void Bridge::apply_remote_end() {
  if (ended_) return;
  if (remote_closed_) return end();
  if (remote_end_ && !remote_end_done_) {
    remote_end_done_ = true;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    finish_if_done();
  }
}

void Bridge::end() {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lk(side_->mu);
    side_->closed = true;
    side_->pending.clear();
  }
  if (channel_) {
    // Releasing sends our close; it runs on the owner thread and never waits for the peer.
    conn_->post([ch = channel_] { ch->release(); });
  }
  std::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  if (on_end_) {
    auto cb = std::move(on_end_);
    cb(this);
  }
}

}  // namespace kt::port_forward

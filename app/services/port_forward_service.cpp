#include "app/services/port_forward_service.hpp"

#include <asio.hpp>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "app/services/ssh_service.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 65536;
// Bytes from the channel waiting for the local socket before the channel is held back.
constexpr std::size_t kMaxRemotePending = 256 * 1024;
// Local reads handed to the channel and not yet written there before reading pauses.
constexpr int kMaxWritesInFlight = 4;

struct ForwardTable;
struct Forward;

using WeakLoop = std::weak_ptr<asio::io_context>;

// Hands work to the loop from another thread; dropped when the service (and its loop) is gone.
// Only the service owns the loop: handlers that own bridges must never keep it alive.
template <typename F>
void post_to(const WeakLoop& loop, F&& f) {
  if (auto io = loop.lock()) asio::post(*io, std::forward<F>(f));
}

// The running part of a forward, as the table holds it.
class ForwardTask {
 public:
  explicit ForwardTask(std::shared_ptr<Forward> f) : forward_(std::move(f)) {}
  ForwardTask(ForwardTask&&) = default;
  ForwardTask& operator=(ForwardTask&&) = default;
  ~ForwardTask() { cancel(); }
  void cancel();
  // Cancels and waits for the accept loop to end, at most kShutdownWait.
  static void shutdown(std::optional<ForwardTask> task);

 private:
  std::shared_ptr<Forward> forward_;
};

struct ForwardEntry {
  PortForward record;
  std::uint64_t generation = 0;
  std::optional<ForwardTask> task;
};

struct ForwardTable {
  mutable std::shared_mutex mu;
  std::map<std::string, ForwardEntry, std::less<>> forwards;
};

// What the connection's owner thread hands to a bridge (and the bridge back). Shared by both.
struct ChannelSide {
  std::mutex mu;
  std::string pending;   // channel data not yet taken by the socket writer
  bool writing = false;  // a flush is scheduled or running on the loop
  bool refused = false;  // data was left in libssh's buffer: the writer must ask for a drain
  bool closed = false;   // the bridge ended: further data is dropped
};

class Bridge;

// Owner-thread sink of a forwarded channel.
class BridgeSink final : public ChannelEvents {
 public:
  // A sink may outlive the service by a moment (its channel is released on the owner thread).
  BridgeSink(std::shared_ptr<ChannelSide> side, WeakLoop io, std::weak_ptr<Bridge> bridge)
      : side_(std::move(side)), io_(std::move(io)), bridge_(std::move(bridge)) {}
  std::size_t on_data(std::string_view bytes, bool is_stderr) override;
  void on_eof() override;
  void on_close() override;
  void on_connection_lost(const std::string&) override { on_close(); }

 private:
  std::shared_ptr<ChannelSide> side_;
  WeakLoop io_;
  std::weak_ptr<Bridge> bridge_;
};

// One accepted connection and its channel. Every member is touched on the loop thread only,
// except `side`, which has its own lock.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(WeakLoop weak, asio::io_context& io, tcp::socket socket, std::string forward_id,
         std::function<void(Bridge*)> on_end)
      : io_weak_(std::move(weak)), io_(io), socket_(std::move(socket)), forward_id_(std::move(forward_id)), on_end_(std::move(on_end)) {}

  void open(const std::shared_ptr<SshService>& ssh, const std::string& ssh_id, const std::string& host,
            std::uint16_t port, const tcp::endpoint& peer, const std::shared_ptr<std::atomic<bool>>& cancelled);
  // Ends the pair: the channel is released on its thread, the socket half-closed and closed.
  void end();

  // Loop-thread entry points from the sink.
  void flush_remote();
  void remote_eof();
  void remote_closed();

 private:
  void opened(std::shared_ptr<SshConnection> conn, std::shared_ptr<OwnerChannel> channel);
  void read_local();
  void wrote_to_channel(bool ok);
  void apply_remote_end();
  // Ends the pair once both sides have ended and everything read was handed to the channel.
  void finish_if_done();

  WeakLoop io_weak_;
  asio::io_context& io_;
  tcp::socket socket_;
  std::string forward_id_;
  std::function<void(Bridge*)> on_end_;
  std::shared_ptr<SshConnection> conn_;
  std::shared_ptr<OwnerChannel> channel_;
  std::shared_ptr<ChannelSide> side_ = std::make_shared<ChannelSide>();
  std::vector<char> read_buf_;
  std::string out_;  // the chunk being written to the socket
  int writes_in_flight_ = 0;
  bool reading_ = false;
  bool local_end_ = false;
  bool eof_sent_ = false;        // our end-of-data reached the channel (after the last write)
  bool remote_end_ = false;      // end-of-data from the channel was seen
  bool remote_end_done_ = false; // and the socket's sending side is shut
  bool remote_closed_ = false;
  bool ended_ = false;
};

// One forward on the loop: its listener, its accept loop and its bridges.
struct Forward : std::enable_shared_from_this<Forward> {
  Forward(WeakLoop weak, asio::io_context& io_ctx, tcp::acceptor acc)
      : io_weak(std::move(weak)), io(io_ctx), acceptor(std::move(acc)) {}

  WeakLoop io_weak;
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::string id, ssh_id, remote_host;
  std::uint16_t remote_port = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<ForwardTable> table;
  std::shared_ptr<SshService> ssh;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> done_promise;
  std::shared_future<void> done = done_promise.get_future().share();
  std::set<std::shared_ptr<Bridge>> bridges;
  bool finished = false;

  void start() { accept_next(); }
  void accept_next();
  void finish();
  void cancel() {
    if (cancelled->exchange(true)) return;
    asio::post(io, [self = shared_from_this()] { self->finish(); });
  }
};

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

std::string open_failure(const std::string& why) {
  if (why == kDialTimedOut) return "channel_open_direct_tcpip timed out";
  return fmt::format("channel_open_direct_tcpip failed: {}", why);
}

void Bridge::open(const std::shared_ptr<SshService>& ssh, const std::string& ssh_id, const std::string& host,
                  std::uint16_t port, const tcp::endpoint& peer, const std::shared_ptr<std::atomic<bool>>& cancelled) {
  if (cancelled->load()) return end();
  auto client = ssh->live_client(ssh_id);
  if (!client) {
    LOG_WARN("[PF] open channel failed fwd_id:{} error:{}", forward_id_, client.error().message);
    return end();
  }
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
      if (!r) {
        LOG_WARN("[PF] open channel failed fwd_id:{} error:{}", self->forward_id_, open_failure(r.error().message));
        return self->end();
      }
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
    LOG_WARN("[PF] open channel failed fwd_id:{} error:{}", forward_id_, open_failure(kConnectionClosed));
    end();
  }
}

void Bridge::opened(std::shared_ptr<SshConnection> conn, std::shared_ptr<OwnerChannel> channel) {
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

bool writer_idle(ChannelSide& side) {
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

// ---- forward (loop thread) ---------------------------------------------------------------------

void Forward::accept_next() {
  if (finished) return;
  acceptor.async_accept([self = shared_from_this()](std::error_code ec, tcp::socket socket) {
    if (self->finished) return;
    if (self->cancelled->load()) return self->finish();
    if (ec) {
      LOG_WARN("[PF] accept error fwd_id:{} error:{}", self->id, os_error_text(ec.value()));
      {
        std::unique_lock lk(self->table->mu);
        auto it = self->table->forwards.find(self->id);
        if (it != self->table->forwards.end() && it->second.generation == self->generation) {
          it->second.record.status = "error";
        }
      }
      self->cancelled->store(true);
      return self->finish();
    }
    std::error_code pe;
    tcp::endpoint peer = socket.remote_endpoint(pe);
    LOG_INFO("[PF] accepted connection fwd_id:{} peer:{}:{}", self->id, peer.address().to_string(), peer.port());
    std::weak_ptr<Forward> weak = self;
    auto bridge = std::make_shared<Bridge>(self->io_weak, self->io, std::move(socket), self->id, [weak](Bridge* b) {
      if (auto f = weak.lock()) {
        for (auto it = f->bridges.begin(); it != f->bridges.end(); ++it) {
          if (it->get() == b) {
            // Erased after the current handler returns, so the bridge outlives its own call.
            asio::post(f->io, [keep = *it] {});
            f->bridges.erase(it);
            break;
          }
        }
      }
    });
    self->bridges.insert(bridge);
    bridge->open(self->ssh, self->ssh_id, self->remote_host, self->remote_port, peer, self->cancelled);
    self->accept_next();
  });
}

void Forward::finish() {
  if (finished) return;
  finished = true;
  std::error_code ignored;
  acceptor.close(ignored);  // the port is free from here on
  auto all = std::move(bridges);
  bridges.clear();
  for (auto& b : all) b->end();
  done_promise.set_value();
}

void ForwardTask::cancel() {
  if (forward_) forward_->cancel();
}

void ForwardTask::shutdown(std::optional<ForwardTask> task) {
  if (!task || !task->forward_) return;
  auto done = task->forward_->done;
  task->cancel();
  done.wait_for(PortForwardService::kShutdownWait);
}

void shutdown_all(std::vector<ForwardTask> tasks) {
  for (auto& t : tasks) t.cancel();
  std::vector<std::optional<ForwardTask>> each;
  for (auto& t : tasks) each.emplace_back(std::move(t));
  // Cancelled together; the waits overlap, so the whole set takes at most one wait.
  for (auto& t : each) ForwardTask::shutdown(std::move(t));
}

}  // namespace

nlohmann::json PortForward::to_json() const {
  nlohmann::json j;
  j["id"] = id;
  j["ssh_id"] = ssh_id;
  j["forward_type"] = forward_type;
  j["local_port"] = local_port;
  j["remote_host"] = remote_host;
  j["remote_port"] = remote_port;
  j["status"] = status;
  return j;
}

struct PortForwardService::Impl {
  std::shared_ptr<SshService> ssh;
  std::shared_ptr<ForwardTable> table = std::make_shared<ForwardTable>();
  std::atomic<std::uint64_t> next_generation{1};
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*io);
  std::thread loop;

  std::promise<void> loop_ended;

  ~Impl() {
    // Let the loop run out (closed sockets finish their handlers, which frees the bridges),
    // then stop whatever is left.
    auto ended = loop_ended.get_future();
    work.reset();
    if (ended.wait_for(std::chrono::seconds(2)) != std::future_status::ready) io->stop();
    if (loop.joinable()) loop.join();
  }
};

PortForwardService::PortForwardService(std::shared_ptr<SshService> ssh) : impl_(std::make_shared<Impl>()) {
  impl_->ssh = std::move(ssh);
  impl_->loop = std::thread([impl = impl_.get()] {
    impl->io->run();
    impl->loop_ended.set_value();
  });
}

PortForwardService::~PortForwardService() { stop_all(); }

Result<std::uint16_t> PortForwardService::start_local_forward(const std::string& forward_id, const std::string& ssh_id,
                                                              std::uint16_t local_port, const std::string& remote_host,
                                                              std::uint16_t remote_port) {
  if (!impl_->ssh || !impl_->ssh->has_live_session(ssh_id)) {
    return failf("SSH session {} is not connected \xe2\x80\x94 cannot start port forward", ssh_id);
  }
  tcp::acceptor acceptor(*impl_->io);
  std::error_code ec;
  tcp::endpoint want(asio::ip::make_address_v4("127.0.0.1"), local_port);
  acceptor.open(want.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(want, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("bind 127.0.0.1:{} failed: {}", local_port, os_error_text(ec.value()));
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return failf("local_addr failed: {}", os_error_text(ec.value()));
  const std::uint16_t port = bound.port();
  LOG_INFO("[PF] local forward listening fwd_id:{} port:{} remote:{}:{} ssh_id:{}", forward_id, port, remote_host,
           remote_port, ssh_id);

  auto fwd = std::make_shared<Forward>(impl_->io, *impl_->io, std::move(acceptor));
  fwd->id = forward_id;
  fwd->ssh_id = ssh_id;
  fwd->remote_host = remote_host;
  fwd->remote_port = remote_port;
  fwd->generation = impl_->next_generation.fetch_add(1);
  fwd->table = impl_->table;
  fwd->ssh = impl_->ssh;
  asio::post(*impl_->io, [fwd] { fwd->start(); });

  ForwardEntry entry;
  entry.record = PortForward{forward_id, ssh_id, "local", port, remote_host, remote_port, "active"};
  entry.generation = fwd->generation;
  entry.task.emplace(fwd);
  std::optional<ForwardTask> previous;
  {
    std::unique_lock lk(impl_->table->mu);
    auto it = impl_->table->forwards.find(forward_id);
    if (it != impl_->table->forwards.end()) {
      previous = std::move(it->second.task);
      it->second = std::move(entry);
    } else {
      impl_->table->forwards.emplace(forward_id, std::move(entry));
    }
  }
  ForwardTask::shutdown(std::move(previous));
  return port;
}

std::size_t PortForwardService::stop_forwards_for_session(const std::string& session_id) {
  std::vector<ForwardTask> tasks;
  std::size_t count = 0;
  {
    std::unique_lock lk(impl_->table->mu);
    for (auto& [id, entry] : impl_->table->forwards) {
      if (entry.record.ssh_id != session_id) continue;
      if (entry.task) {
        tasks.push_back(std::move(*entry.task));
        entry.task.reset();
        tasks.back().cancel();
      } else if (entry.record.status != "active" && entry.record.status != "error") {
        continue;
      }
      entry.record.status = "disconnected";
      ++count;
    }
    if (count > 0) LOG_INFO("[PF] disconnected forwards for session count:{} ssh_id:{}", count, session_id);
  }
  shutdown_all(std::move(tasks));
  return count;
}

void PortForwardService::stop_all() {
  std::vector<ForwardTask> tasks;
  {
    std::unique_lock lk(impl_->table->mu);
    for (auto& [id, entry] : impl_->table->forwards) {
      if (entry.task) {
        tasks.push_back(std::move(*entry.task));
        entry.task.reset();
        tasks.back().cancel();
      }
      LOG_INFO("[PF] stopped forward by stop_all fwd_id:{}", id);
    }
    impl_->table->forwards.clear();
  }
  shutdown_all(std::move(tasks));
}

void PortForwardService::stop_forward(const std::string& forward_id) {
  std::optional<ForwardTask> task;
  {
    std::unique_lock lk(impl_->table->mu);
    if (auto it = impl_->table->forwards.find(forward_id); it != impl_->table->forwards.end()) {
      it->second.record.status = "stopped";
      task = std::move(it->second.task);
      it->second.task.reset();
    }
  }
  ForwardTask::shutdown(std::move(task));
}

void PortForwardService::remove_forward(const std::string& forward_id) {
  std::optional<ForwardTask> task;
  {
    std::unique_lock lk(impl_->table->mu);
    if (auto it = impl_->table->forwards.find(forward_id); it != impl_->table->forwards.end()) {
      LOG_INFO("[PF] removed forward fwd_id:{}", forward_id);
      task = std::move(it->second.task);
      impl_->table->forwards.erase(it);
    }
  }
  ForwardTask::shutdown(std::move(task));
}

std::optional<PortForward> PortForwardService::get_forward(const std::string& forward_id) const {
  std::shared_lock lk(impl_->table->mu);
  auto it = impl_->table->forwards.find(forward_id);
  if (it == impl_->table->forwards.end()) return std::nullopt;
  return it->second.record;
}

std::vector<PortForward> PortForwardService::list_forwards() const {
  std::shared_lock lk(impl_->table->mu);
  std::vector<PortForward> out;
  out.reserve(impl_->table->forwards.size());
  for (const auto& [id, entry] : impl_->table->forwards) out.push_back(entry.record);
  return out;
}

Status PortForwardService::start_remote_forward(const std::string&, const std::string&, std::uint16_t,
                                                const std::string&, std::uint16_t) {
  return fail(pf_text::kRemoteUnsupported);
}

}  // namespace kt

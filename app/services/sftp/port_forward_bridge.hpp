// The bridge of a local forward: one accepted connection and the SSH channel it is forwarded
// over, pumped both ways on the forward service's loop, with the owner-thread sink of the
// channel. Internal to the port-forward service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// After the standard headers, as in the service: asio picks its handler allocator by what the
// library has declared, and both files must free what the other allocated the same way.
#include <asio.hpp>

#include "app/services/ssh/ssh_service_channel.hpp"
#include "app/services/ssh/ssh_service_connection.hpp"

namespace kt {

class SshService;

namespace port_forward {

using asio::ip::tcp;

using WeakLoop = std::weak_ptr<asio::io_context>;

// Hands work to the loop from another thread; dropped when the service (and its loop) is gone.
// Only the service owns the loop: handlers that own bridges must never keep it alive.
template <typename F>
void post_to(const WeakLoop& loop, F&& f) {
  if (auto io = loop.lock()) asio::post(*io, std::forward<F>(f));
}

// What the connection's owner thread hands to a bridge (and the bridge back). Shared by both.
// How the forward's newest connection fared at opening its channel: empty when it opened, the
// failure text when it did not. Written on the loop, read by the service's callers.
struct OpenOutcome {
  mutable std::mutex mu;
  std::string failure;
  void set(std::string text) {
    std::lock_guard lk(mu);
    failure = std::move(text);
  }
  std::string get() const {
    std::lock_guard lk(mu);
    return failure;
  }
};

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
         std::function<void(Bridge*)> on_end, std::shared_ptr<OpenOutcome> outcome = nullptr)
      : io_weak_(std::move(weak)),
        io_(io),
        socket_(std::move(socket)),
        forward_id_(std::move(forward_id)),
        on_end_(std::move(on_end)),
        outcome_(std::move(outcome)) {}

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
  // The channel could not be opened: logged, noted for the forward, and the pair ends.
  void open_failed(const std::string& why);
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
  std::shared_ptr<OpenOutcome> outcome_;
  std::shared_ptr<SshConnection> conn_;
  std::shared_ptr<OwnerChannel> channel_;
  std::shared_ptr<ChannelSide> side_ = std::make_shared<ChannelSide>();
  std::vector<char> read_buf_;
  std::string out_;  // the chunk being written to the socket
  int writes_in_flight_ = 0;
  bool reading_ = false;
  bool local_end_ = false;
  bool eof_sent_ = false;         // our end-of-data reached the channel (after the last write)
  bool remote_end_ = false;       // end-of-data from the channel was seen
  bool remote_end_done_ = false;  // and the socket's sending side is shut
  bool remote_closed_ = false;
  bool ended_ = false;
};

}  // namespace port_forward
}  // namespace kt

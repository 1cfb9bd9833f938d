// EgressIo: the upstream byte stream of one proxied connection (a TCP socket or an SSH
// channel), as the proxy's event loop drives it. Every method runs on the loop thread.
#pragma once

// A standard header before Asio: Asio picks its frame allocator by what the standard library
// declares, and every file must pick the same one (else frames are freed by the other one).
#include <cstddef>

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>

namespace kt {

class EgressIo {
 public:
  virtual ~EgressIo() = default;
  // End of stream is 0 bytes with asio::error::eof.
  virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, std::error_code& ec) = 0;
  virtual asio::awaitable<std::size_t> write_some(asio::const_buffer buf, std::error_code& ec) = 0;
  virtual asio::awaitable<void> flush(std::error_code& ec) = 0;
  // Ends our sending side (TCP half close, or end of data on a channel).
  virtual asio::awaitable<void> shutdown_write(std::error_code& ec) = 0;
  // Drops the stream at once; pending operations end with an error.
  virtual void close() = 0;
  // Lets bytes that arrive while the reader waits with nothing held go straight to `fd` (the
  // client's socket), sparing the loop a pass; `sent` counts them. The fd must stay open until
  // close(). Streams that cannot do better ignore it.
  virtual void deliver_to(int /*fd*/, std::shared_ptr<std::atomic<std::uint64_t>> /*sent*/) {}
};

using EgressStream = std::unique_ptr<EgressIo>;

class TcpEgressStream final : public EgressIo {
 public:
  explicit TcpEgressStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  // Coroutine bodies live in egress_io.cpp: GCC 12 names a coroutine frame's fields per
  // translation unit, so an inline coroutine breaks the one-definition rule under LTO.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf, std::error_code& ec) override;
  asio::awaitable<std::size_t> write_some(asio::const_buffer buf, std::error_code& ec) override;
  asio::awaitable<void> flush(std::error_code& ec) override;
  asio::awaitable<void> shutdown_write(std::error_code& ec) override;
  void close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace kt

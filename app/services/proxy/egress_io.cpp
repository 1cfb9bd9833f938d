/*
 * Passes stream calls to the TCP socket, with failures reported through the caller's ec rather
 * than thrown.
 */
#include "app/services/proxy/egress_io.hpp"

namespace kt {

asio::awaitable<std::size_t> TcpEgressStream::read_some(asio::mutable_buffer buf, std::error_code& ec) {
  co_return co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::size_t> TcpEgressStream::write_some(asio::const_buffer buf, std::error_code& ec) {
  co_return co_await socket_.async_write_some(buf, asio::redirect_error(asio::use_awaitable, ec));
}

// No bytes are held above the socket, so ec stays untouched.
asio::awaitable<void> TcpEgressStream::flush(std::error_code&) { co_return; }

asio::awaitable<void> TcpEgressStream::shutdown_write(std::error_code& ec) {
  // Closes only the sending side; reads can continue.
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  co_return;
}

}  // namespace kt

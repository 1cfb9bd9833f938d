// TCP dialling for outgoing SSH connections: name resolution and a non-blocking connect to each
// resolved address in turn, both abandoned at a deadline or when stop is requested. Used by
// SshService::connect and the SOCKS5 client. Stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "app/utils/unique_fd.hpp"
#include "kt/result.hpp"

namespace kt {

// When a network step must give up: a monotonic deadline and an optional stop request.
struct DialLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;

  static DialLimits within(std::chrono::milliseconds limit, std::stop_token stop = {});
  bool expired() const;
  // Milliseconds left for one poll() slice (at most slice), 0 when expired.
  int poll_slice_ms(int slice = 100) const;
};

inline constexpr const char* kDialTimedOut = "timed out";
inline constexpr const char* kDialCancelled = "cancelled";

// Resolves host (names are looked up on a worker so the deadline holds) and connects to each
// address in turn until one accepts. The socket is non-blocking and close-on-exec.
Result<UniqueFd> tcp_dial(std::string_view host, std::uint16_t port, const DialLimits& limits);

// Waits until fd is ready for events (POLLIN/POLLOUT); fails with the limit's text.
Status wait_fd(int fd, short events, const DialLimits& limits);
// Sends all bytes / reads exactly n bytes on a non-blocking socket within the limits.
Status send_all(int fd, std::string_view bytes, const DialLimits& limits);
Result<std::string> recv_exact(int fd, std::size_t n, const DialLimits& limits);

}  // namespace kt

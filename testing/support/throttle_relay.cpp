/*
 * Accepts loopback connections, opens a matching one to the target port, and copies bytes both
 * ways at a limited rate. One thread accepts, and an accepted pair gets two pump threads, one per
 * direction, so the directions are paced independently. The accept thread fills sockets_ and
 * pumps_ under mu_. The destructor shuts the sockets down to wake the blocked threads, joins them,
 * and then closes the descriptors.
 */
#include "testing/support/throttle_relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace kt::testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Small socket buffers, so that the pace holds end to end instead of the kernel queueing
// megabytes ahead of it.
void small_buffers(int fd) {
  int size = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Copies from one socket to the other at `rate` bytes per second until either side ends.
void pump(int from, int to, std::size_t rate) {
  constexpr std::size_t kSlice = 4096;
  char buf[kSlice];
  auto next = Clock::now();
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream is passed on as a half-close of the other socket, so the opposite
    // direction can go on.
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(from, SHUT_RD);
        return;
      }
      done += w;
    }
    // No credit is saved up while idle: a burst after a pause is paced like the rest.
    next = std::max(next, Clock::now()) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / double(rate)));
    // With a rate of 40960, a full slice of 4096 bytes moves next on by 100 ms.
    std::this_thread::sleep_until(next);
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

ThrottleRelay::ThrottleRelay(std::uint16_t target_port, std::size_t bytes_per_second)
    : target_port_(target_port), rate_(bytes_per_second) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0)
    throw std::runtime_error("throttle relay: cannot listen on loopback");
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottleRelay::~ThrottleRelay() {
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as the shutdowns: a pair registered later sees the flag in
    // accept_loop and is shut down there.
    stopping_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
  // The acceptor is joined first because it appends to pumps_; after that the vector no longer
  // changes and can be walked without the lock.
  acceptor_.join();
  for (auto& t : pumps_) t.join();
  // Closed after the joins, so that no pump can touch a descriptor number that has been reused.
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void ThrottleRelay::accept_loop() {
  for (;;) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A client that gave up while still queued is no reason to stop accepting.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    small_buffers(server);
    small_buffers(client);
    auto a = loopback(target_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    std::lock_guard lk(mu_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    if (stopping_) {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    }
    pumps_.emplace_back(pump, client, server, rate_);
    pumps_.emplace_back(pump, server, client, rate_);
  }
}

}  // namespace kt::testing

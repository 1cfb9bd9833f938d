/*
 * Turns a host and port into a connected non-blocking socket and moves bytes over such sockets,
 * cutting waits into short slices so that a deadline or stop request is noticed soon. tcp_dial
 * resolves first, then tries the addresses in order; wait_fd does the waiting for connect, send
 * and receive alike. The deadline is absolute and passed through every step, so time spent on the
 * lookup or a silent address is not given back to the next one.
 */
#include "app/services/ssh/ssh_service_dial.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include "kt/os_error.hpp"
#include "kt/runtime/executor.hpp"

namespace kt {

DialLimits DialLimits::within(std::chrono::milliseconds limit, std::stop_token stop) {
  DialLimits l;
  auto now = std::chrono::steady_clock::now();
  // A limit too large to represent means no limit.
  l.deadline =
      limit >= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now)
          ? std::chrono::steady_clock::time_point::max()
          : now + limit;
  l.stop = std::move(stop);
  return l;
}

bool DialLimits::expired() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }

// With 30 ms left and a slice of 100 this gives 30; with 5 s left it gives 100, so a stop request
// waits about one slice at most. Under 1 ms rounds down to 0, which makes callers loop without
// sleeping until expired() turns true.
int DialLimits::poll_slice_ms(int slice) const {
  if (stop.stop_requested()) return 0;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, slice));
}

namespace {

// A stop request outranks a passed deadline when both hold. Callers compare these texts to
// recognise a timeout, so they must reach them unchanged.
Status limit_error(const DialLimits& limits) {
  return fail(limits.stop.stop_requested() ? kDialCancelled : kDialTimedOut);
}

struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

Result<Resolved> lookup(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_ADDRFAMILY || (rc == EAI_NONAME && (flags & AI_NUMERICHOST))) {
    // AI_ADDRCONFIG hides ::1 on hosts without a global IPv6 address; loopback must still work.
    hints.ai_flags = flags;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? os_error(errno) : ::gai_strerror(rc);
    return fail("failed to lookup address information: " + why);
  }
  Resolved out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(a->ai_addrlen);
  }
  ::freeaddrinfo(res);
  return out;
}

Result<Resolved> resolve(std::string_view host_view, std::uint16_t port, const DialLimits& limits) {
  std::string host(host_view);
  // Address literals need no lookup (and no worker).
  if (auto numeric = lookup(host, port, AI_NUMERICHOST)) return numeric;
  // Shared with the worker's lambda, which also copies host: the caller may give up and return
  // while the lookup still runs, and set_value must then still have a live promise.
  auto promise = std::make_shared<std::promise<Result<Resolved>>>();
  auto answer = promise->get_future();
  executor().spawn([promise, host, port] { promise->set_value(lookup(host, port, 0)); });
  // Readiness is tested before the limits, so an answer that is already there wins even if the
  // deadline has just passed.
  while (answer.wait_for(std::chrono::milliseconds(limits.poll_slice_ms(50))) != std::future_status::ready) {
    // An abandoned lookup finishes on its worker and its answer is dropped.
    if (limits.expired()) return std::unexpected(limit_error(limits).error());
  }
  return answer.get();
}

}  // namespace

Status wait_fd(int fd, short events, const DialLimits& limits) {
  for (;;) {
    if (limits.expired()) return limit_error(limits);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, limits.poll_slice_ms());
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // POLLERR and POLLHUP also count as ready; the caller learns the actual error from its next
    // call on the socket.
    if (rc > 0) return ok();
  }
}

Result<UniqueFd> tcp_dial(std::string_view host, std::uint16_t port, const DialLimits& limits) {
  auto resolved = TRY(resolve(host, port, limits));
  if (resolved.addrs.empty()) return fail("failed to lookup address information: no addresses");
  std::string last_error;
  for (std::size_t i = 0; i < resolved.addrs.size(); ++i) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&resolved.addrs[i]);
    UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      last_error = os_error(errno);
      continue;
    }
    int rc = ::connect(fd.get(), sa, resolved.lens[i]);
    if (rc != 0 && errno != EINPROGRESS) {
      last_error = os_error(errno);
      continue;
    }
    if (rc != 0) {
      // Running out of time here ends the whole dial rather than moving on, since the remaining
      // addresses share the same expired limits.
      auto waited = wait_fd(fd.get(), POLLOUT, limits);
      if (!waited) return std::unexpected(waited.error());
      // Writable only means the connect has finished. SO_ERROR tells whether it succeeded: 0 is
      // connected, while a refusal shows up here and sends the loop to the next address.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last_error = os_error(err);
        continue;
      }
    }
    return fd;
  }
  // Reports the last address's failure only; earlier ones are overwritten.
  return fail(last_error);
}

Status send_all(int fd, std::string_view bytes, const DialLimits& limits) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. A short send is normal: if 4 of 10 bytes go out, the loop continues
    // with the other 6.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        TRY(wait_fd(fd, POLLOUT, limits));
        continue;
      }
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::string> recv_exact(int fd, std::size_t n, const DialLimits& limits) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // Asks for no more than is missing, so bytes that follow the n wanted stay in the socket for
    // the next reader.
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        TRY(wait_fd(fd, POLLIN, limits));
        continue;
      }
      return fail(os_error(errno));
    }
    if (r == 0) return fail("connection closed by peer");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace kt

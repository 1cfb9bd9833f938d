// The relay behind a direct-tcpip channel: connect to the target (10 s at most; what the client
// sends meanwhile waits in the channel's input, which holds at most its bound before the
// channel's window shuts), then copy both ways until both sides have ended, or until the
// channel or its session is gone.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "logger_qm.hpp"
#include "mesh_ssh/server_internal.hpp"

namespace mesh_ssh {
namespace {

constexpr std::size_t kRelayBuffer = 8192;

// False also when the channel ends while the target takes nothing.
bool write_all(int fd, std::string_view bytes, int end_fd) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {end_fd, POLLIN, 0}};
        ::poll(p, 2, -1);
        if (p[1].revents) {
          errno = ECONNABORTED;
          return false;
        }
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void run_direct_tcpip(std::string target, std::uint32_t channel, std::shared_ptr<ChunkQueue> inbound,
                      std::shared_ptr<Outbox> outbox) {
  using namespace std::chrono;
  block_sigpipe();
  const auto deadline = steady_clock::now() + seconds(10);
  auto finish = [&] {
    inbound->receiver_gone();
    outbox->close_channel(channel);
  };
  const auto session_end = outbox->end_signal(channel);

  const auto colon = target.rfind(':');
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    LOG_WARN("[MeshSSH] direct-tcpip connect failed target:{} error:{}", target, ::gai_strerror(rc));
    return finish();
  }
  int sock = -1;
  std::string last_error = "no address";
  // End-of-file from the client while connecting is a half-close: what it sent still goes to the
  // target, whose answer still comes back.
  bool timed_out = false, channel_gone = false;
  for (addrinfo* ai = res; ai && sock < 0 && !timed_out && !channel_gone; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last_error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    for (;;) {
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {session_end->efd, POLLIN, 0}};
      ::poll(p, 2, static_cast<int>(left));
      if (p[1].revents) {
        channel_gone = true;
        ::close(fd);
        break;
      }
      if (p[0].revents) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          sock = fd;
        } else {
          last_error = std::strerror(err);
          ::close(fd);
        }
        break;
      }
    }
    if (sock < 0 && timed_out) ::close(fd);
  }
  ::freeaddrinfo(res);
  if (channel_gone) {
    // The session went while the target was still being reached: the same end as in the relay.
    LOG_DEBUG("[MeshSSH] direct-tcpip bridge ended target:{} error:session ended", target);
    return finish();
  }
  if (timed_out) {
    LOG_WARN("[MeshSSH] direct-tcpip connect timed out target:{}", target);
    return finish();
  }
  if (sock < 0) {
    LOG_WARN("[MeshSSH] direct-tcpip connect failed target:{} error:{}", target, last_error);
    return finish();
  }
  // What came before the target answered is not counted as relayed.
  std::uint64_t early = inbound->queued();
  std::uint64_t c2s = 0, s2c = 0;
  bool c2s_open = true, s2c_open = true;
  std::string error;
  std::string buf(kRelayBuffer, '\0');
  while ((c2s_open || s2c_open) && error.empty()) {
    pollfd p[3] = {
        {s2c_open ? sock : -1, POLLIN, 0}, {c2s_open ? inbound->fd() : -1, POLLIN, 0}, {session_end->efd, POLLIN, 0}};
    int rc = ::poll(p, 3, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (p[2].revents) {
      error = "session ended";
      break;
    }
    if (p[0].revents) {
      ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
      if (n > 0) {
        s2c += static_cast<std::uint64_t>(n);
        if (!outbox->send_data(channel, buf.substr(0, static_cast<std::size_t>(n)))) error = "channel closed";
      } else if (n == 0) {
        outbox->send_eof(channel);
        s2c_open = false;
      } else if (errno != EAGAIN && errno != EINTR) {
        error = std::strerror(errno);
      }
    }
    if (p[1].revents) {
      bool ended = false;
      while (auto c = inbound->try_pop(ended)) {
        const std::uint64_t skip = std::min<std::uint64_t>(early, c->size());
        early -= skip;
        c2s += c->size() - skip;
        if (!write_all(sock, *c, session_end->efd)) {
          error = std::strerror(errno);
          break;
        }
      }
      if (ended && error.empty()) {
        ::shutdown(sock, SHUT_WR);
        c2s_open = false;
      }
    }
  }
  if (error.empty())
    LOG_DEBUG("[MeshSSH] direct-tcpip closed target:{} c2s_bytes:{} s2c_bytes:{}", target, c2s, s2c);
  else
    LOG_DEBUG("[MeshSSH] direct-tcpip bridge ended target:{} error:{}", target, error);
  ::close(sock);
  finish();
}

}  // namespace mesh_ssh

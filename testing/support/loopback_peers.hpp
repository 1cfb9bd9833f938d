// Loopback helpers of the proxy tests: an echo server (each connection gets back what it sends
// and a half close after the client's), a server that plays a script on each connection, and a
// blocking client with a receive limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt::testing {

// backlog 0 with one connection left waiting: the next ones are never answered.
inline int listen_loopback(std::uint16_t& port, int backlog = 64) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  ::listen(fd, backlog);
  return fd;
}

// Each connection it takes runs `script` on a thread of its own and is closed when it returns.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> script) : script_(std::move(script)) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, c] {
          script_(c);
          ::close(c);
        });
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

class EchoServer {
 public:
  EchoServer()
      : server_([this](int c) {
          accepted_.fetch_add(1);
          char buf[65536];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
              ssize_t w = ::write(c, buf + off, static_cast<std::size_t>(n - off));
              if (w <= 0) break;
              off += w;
            }
          }
          ::shutdown(c, SHUT_WR);
        }) {}
  std::uint16_t port() const { return server_.port(); }
  int accepted() const { return accepted_.load(); }

 private:
  std::atomic<int> accepted_{0};
  ScriptedServer server_;
};

// Takes connections and holds them, never reading nor sending, until it is destroyed.
class MuteServer {
 public:
  MuteServer()
      : server_([this](int) {
          accepted_.fetch_add(1);
          while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }) {}
  ~MuteServer() { released_ = true; }
  std::uint16_t port() const { return server_.port(); }
  // A connection the proxy finished may still wait in the listen queue.
  int accepted() const { return accepted_.load(); }

 private:
  std::atomic<bool> released_{false};
  std::atomic<int> accepted_{0};
  ScriptedServer server_;
};

// A script: reads until the client's end, then sends the digits 0, 1, ... one each `gap`.
inline std::function<void(int)> digits_after_end(int count, std::chrono::milliseconds gap) {
  return [count, gap](int fd) {
    char b[256];
    while (::read(fd, b, sizeof b) > 0) {
    }
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(gap);
      const char digit = static_cast<char>('0' + i % 10);
      if (::write(fd, &digit, 1) != 1) return;
    }
  };
}

// A port that refuses connections: bound, never listened on, closed at the end.
inline std::uint16_t refused_port() {
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

class Client {
 public:
  // `host_order_addr`: another of this machine's addresses, so that the peer sees that one;
  // `source`: the address to connect from (any of 127.0.0.0/8 reaches loopback).
  explicit Client(std::uint16_t port, int recv_timeout_ms = 3000, std::uint32_t host_order_addr = INADDR_LOOPBACK,
                  const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order_addr);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Exactly n bytes, or fewer when the peer closes or the limit passes.
  std::string recv(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Everything until the peer closes (a reset counts as closing); "<timeout>" appended when it
  // does not close in time.
  std::string recv_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return out;
      if (r < 0) return out + "<timeout>";
      out.append(buf, static_cast<std::size_t>(r));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace kt::testing

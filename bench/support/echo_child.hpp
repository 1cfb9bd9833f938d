// An echo peer in a child process: every connection gets back what it sends, from one epoll
// loop. Its threads, descriptors and memory are not the bench's own, so they neither count as
// ours nor share our address space. Make it before the bench starts any thread (the fork copies
// none); it ends with the bench.
#pragma once

#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "testing/support/loopback_peers.hpp"

namespace kt::bench {

class EchoChild {
 public:
  EchoChild() {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      serve(up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    quit_ = down[1];
    if (::read(up[0], &port_, sizeof port_) != sizeof port_) std::abort();
    ::close(up[0]);
  }
  ~EchoChild() {
    ::close(quit_);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  // One epoll loop: every connection gets back what it sends; ends when the parent goes.
  [[noreturn]] static void serve(int up, int quit) {
    std::uint16_t port = 0;
    int listener = kt::testing::listen_loopback(port);
    ::listen(listener, 4096);
    (void)!::write(up, &port, sizeof port);
    int ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    ev.data.fd = quit;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, quit, &ev);
    std::vector<epoll_event> events(256);
    char buf[65536];
    for (;;) {
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == quit) ::_exit(0);
        if (fd == listener) {
          int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          epoll_event ce{};
          ce.events = EPOLLIN;
          ce.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
          continue;
        }
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) {
          ::close(fd);
          continue;
        }
        for (ssize_t off = 0; off < r;) {
          ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(r - off));
          if (w <= 0) break;
          off += w;
        }
      }
    }
  }

  pid_t pid_ = -1;
  int quit_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kt::bench

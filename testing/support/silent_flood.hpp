// SilentFlood: keeps `count` TCP connections open to a loopback port from one source address
// (any of 127.0.0.0/8), sending nothing on them; each one the server closes is opened again at
// once, as a peer holding the server's pre-authentication places would. For tests and benches of
// the mesh SSH server's admission.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kt::testing {

class SilentFlood {
 public:
  SilentFlood(std::uint16_t port, std::string source, int count)
      : port_(port), source_(std::move(source)), fds_(static_cast<std::size_t>(count), -1) {
    for (auto& fd : fds_) fd = open_one();
    thread_ = std::thread([this] { run(); });
  }
  ~SilentFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  // Connections the server closed and the flood opened again.
  std::uint64_t renewed() const { return renewed_.load(); }

 private:
  int open_one() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_.c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
  }
  void run() {
    std::vector<pollfd> p(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!p[i].revents) continue;
        char buf[4096];
        ssize_t n = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;  // the server's banner
        ::close(fds_[i]);
        fds_[i] = open_one();
        renewed_.fetch_add(1);
      }
    }
  }

  std::uint16_t port_;
  std::string source_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> renewed_{0};
  std::thread thread_;
};

}  // namespace kt::testing

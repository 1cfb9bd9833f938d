// SilentFlood: keeps `count` TCP connections open to a loopback port from one source address
// (any of 127.0.0.0/8), or from several in turn, sending nothing on them (or only `greeting`,
// once, as soon as each is connected); each one the server closes is opened again at once, as a
// peer holding the server's pre-authentication places would. For tests and benches of the
// servers' admission (mesh SSH, the local proxy).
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
#include <string_view>
#include <thread>
#include <vector>

namespace kt::testing {

// What a client that stalls in its key exchange sends: its version line and a well-formed
// KEXINIT offering what the mesh server speaks, then nothing more.
inline std::string stalled_handshake_greeting() {
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string payload(1, '\x14');  // SSH_MSG_KEXINIT
  payload += std::string(16, '\x2a');  // cookie
  for (const char* list : {"curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
                           "hmac-sha2-256", "none", "none", "", ""})
    payload += u32(static_cast<std::uint32_t>(std::string_view(list).size())) + list;
  payload += std::string(1, '\0') + u32(0);  // first_kex_packet_follows, reserved
  std::size_t pad = 8 - (5 + payload.size()) % 8;
  if (pad < 4) pad += 8;
  std::string packet = u32(static_cast<std::uint32_t>(1 + payload.size() + pad));
  packet += static_cast<char>(pad);
  packet += payload + std::string(pad, '\0');
  return "SSH-2.0-Stalled_1.0\r\n" + packet;
}

class SilentFlood {
 public:
  SilentFlood(std::uint16_t port, std::string source, int count)
      : SilentFlood(port, std::vector<std::string>{std::move(source)}, count) {}
  SilentFlood(std::uint16_t port, std::vector<std::string> sources, int count, std::string greeting = {})
      : port_(port),
        sources_(std::move(sources)),
        greeting_(std::move(greeting)),
        fds_(static_cast<std::size_t>(count), -1),
        greeted_(fds_.size(), greeting_.empty()) {
    for (std::size_t i = 0; i < fds_.size(); ++i) fds_[i] = open_one(i);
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
  int open_one(std::size_t slot) {
    greeted_[slot] = greeting_.empty();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // The port is left to the connect, which finds one far faster among thousands in use.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, sources_[slot % sources_.size()].c_str(), &from.sin_addr);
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
      for (std::size_t i = 0; i < fds_.size(); ++i)
        p[i] = {fds_[i], static_cast<short>(greeted_[i] ? POLLIN : POLLIN | POLLOUT), 0};
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!p[i].revents) continue;
        if (!greeted_[i] && (p[i].revents & POLLOUT)) {
          greeted_[i] = ::send(fds_[i], greeting_.data(), greeting_.size(), MSG_NOSIGNAL) > 0;
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
        char buf[4096];
        ssize_t n = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;  // the server's banner
        ::close(fds_[i]);
        fds_[i] = open_one(i);
        renewed_.fetch_add(1);
      }
    }
  }

  std::uint16_t port_;
  std::vector<std::string> sources_;
  std::string greeting_;
  std::vector<int> fds_;
  std::vector<bool> greeted_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> renewed_{0};
  std::thread thread_;
};

}  // namespace kt::testing

#include "mesh_ssh/early_refusal.hpp"

#include <libssh/libssh_version.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "logger_qm.hpp"

namespace mesh_ssh {
namespace {

// The reason code for a server at its connections' limit.
constexpr std::uint32_t kTooManyConnections = 12;
constexpr unsigned char kMsgDisconnect = 1;
// Before the key exchange packets are framed to blocks of eight.
constexpr std::size_t kBlock = 8;
// What one drain reads of one socket, so that a peer that keeps sending holds nobody up.
constexpr std::size_t kDrainPerTurn = 64 * 1024;

void put_u32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

}  // namespace

std::string refusal_bytes(std::string_view words) {
  // The same identification libssh sends for a connection it serves.
  std::string out = fmt::format("SSH-2.0-libssh_{}.{}.{}\r\n", LIBSSH_VERSION_MAJOR, LIBSSH_VERSION_MINOR,
                                LIBSSH_VERSION_MICRO);
  std::string payload(1, static_cast<char>(kMsgDisconnect));
  put_u32(payload, kTooManyConnections);
  put_string(payload, words);
  put_string(payload, "");  // language tag
  // Length, padding length, payload and padding fill whole blocks, with four bytes of padding
  // at least. Nothing is encrypted yet: the padding's content does not matter.
  std::size_t padding = kBlock - (4 + 1 + payload.size()) % kBlock;
  if (padding < 4) padding += kBlock;
  put_u32(out, static_cast<std::uint32_t>(1 + payload.size() + padding));
  out += static_cast<char>(padding);
  out += payload;
  out.append(padding, '\0');
  return out;
}

EarlyRefusals::~EarlyRefusals() {
  for (const auto& h : held_) ::close(h.fd);
}

void EarlyRefusals::refuse(int fd, std::string_view words) {
  // A fresh socket's send buffer takes these few bytes whole; a peer that left already gets none.
  const std::string bytes = refusal_bytes(words);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  if (held_.size() >= most_) {
    LOG_DEBUG("[MeshSSH] {} refused connections linger already — closing another at once", held_.size());
    ::close(fd);
    return;
  }
  held_.push_back({fd, std::chrono::steady_clock::now() + linger_});
}

void EarlyRefusals::add_to_poll(std::vector<pollfd>& fds) const {
  for (const auto& h : held_) fds.push_back({h.fd, POLLIN, 0});
}

std::optional<std::chrono::milliseconds> EarlyRefusals::next_due() const {
  if (held_.empty()) return std::nullopt;
  auto first = held_.front().until;
  for (const auto& h : held_) first = std::min(first, h.until);
  const auto left = first - std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
}

void EarlyRefusals::drain() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(held_, [&](const Held& h) {
    bool done = now >= h.until;
    char buf[4096];
    for (std::size_t read = 0; !done && read < kDrainPerTurn;) {
      const ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        read += static_cast<std::size_t>(n);
      } else {
        done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
      }
    }
    if (done) ::close(h.fd);
    return done;
  });
}

}  // namespace mesh_ssh

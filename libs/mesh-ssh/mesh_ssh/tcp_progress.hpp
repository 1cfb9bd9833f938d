// What the kernel knows of an accepted TCP connection's inbound side: how many bytes the peer
// has sent and how long ago the last of them came. It tells a handshake that moves from one
// that stalls without asking the thread that runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace mesh_ssh {

struct TcpProgress {
  std::uint64_t bytes_received = 0;
  std::chrono::milliseconds since_last_data{0};
};

std::optional<TcpProgress> tcp_progress(int fd);

}  // namespace mesh_ssh

// What the kernel knows of an accepted TCP connection's inbound side: how many bytes the peer
// has sent, how long ago the last of them came and how many the server has not read yet. It
// tells a handshake whose peer has gone quiet from one that waits on the server, without asking
// the thread that runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mesh_ssh {

struct TcpProgress {
  std::uint64_t bytes_received = 0;
  std::chrono::milliseconds since_last_data{0};  // since the connection began when nothing came
  std::size_t unread = 0;
};

std::optional<TcpProgress> tcp_progress(int fd);

}  // namespace mesh_ssh

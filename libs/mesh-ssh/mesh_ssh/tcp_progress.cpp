#include "mesh_ssh/tcp_progress.hpp"

// The kernel's own tcp_info: the C library's copy lacks the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace mesh_ssh {

std::optional<TcpProgress> tcp_progress(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return TcpProgress{info.tcpi_bytes_received, std::chrono::milliseconds(info.tcpi_last_data_recv)};
}

}  // namespace mesh_ssh

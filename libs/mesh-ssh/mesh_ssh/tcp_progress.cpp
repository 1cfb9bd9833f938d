/*
 * Asks the kernel for a socket's TCP_INFO and adds the count of unread bytes; failure of the first
 * query gives nullopt, failure of the second only a zero.
 */
#include "mesh_ssh/tcp_progress.hpp"

// The kernel's own tcp_info: the C library's copy lacks the byte counts.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace mesh_ssh {

std::optional<TcpProgress> tcp_progress(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // An older kernel fills a shorter struct and reports that in len; the zero left in the field
  // must not pass for a real count.
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  int unread = 0;
  if (::ioctl(fd, SIOCINQ, &unread) != 0) unread = 0;
  return TcpProgress{info.tcpi_bytes_received, std::chrono::milliseconds(info.tcpi_last_data_recv),
                     static_cast<std::size_t>(unread > 0 ? unread : 0)};
}

}  // namespace mesh_ssh

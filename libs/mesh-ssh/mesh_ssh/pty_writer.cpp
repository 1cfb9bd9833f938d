/*
 * Copies a terminal master's descriptor into a writer that loops until its buffer is written.
 */
#include "mesh_ssh/pty_writer.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace pty_writer {

bool PtyWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write, 4 of 10 bytes say, the next pass sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

kt::Result<PtyWriter> eot_safe_take_writer(std::optional<int> master_fd) {
  if (!master_fd) return kt::fail(std::string(kNoRawFd));
  // Close-on-exec keeps the duplicate from leaking into programs started later.
  int fd = ::fcntl(*master_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return kt::fail(std::strerror(errno));
  return PtyWriter(fd);
}

}  // namespace pty_writer

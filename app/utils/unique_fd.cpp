/*
 * Replaces or duplicates the owned descriptor, with negative values meaning none.
 */
#include "app/utils/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kt {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, int> UniqueFd::dup() const {
  if (fd_ < 0) return std::unexpected(EBADF);
  // Duplicating and setting close-on-exec in one call leaves no gap for a concurrent exec.
  int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(errno);
  return UniqueFd(d);
}

}  // namespace kt

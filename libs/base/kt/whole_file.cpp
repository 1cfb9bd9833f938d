/*
 * Reads a file in blocks into one string, checking the limit after each block, so an oversized
 * file is given up early and not read to its end.
 */
#include "kt/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kt/os_error.hpp"

namespace kt {

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the read's error is kept first.
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::unexpected(Error("EFBIG", "File too large"));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace kt

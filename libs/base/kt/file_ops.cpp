/*
 * Sends file calls through one process-wide pointer to an Ops object, using the system's when that
 * pointer is null. ScopedOps swaps the pointer and later puts the old one back. write_all and
 * sync_dir go through the same redirected calls, so an installed Ops meets their opens, writes and
 * syncs too.
 */
#include "kt/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace kt::file_ops {

namespace {

Ops& system_ops() {
  static Ops* ops = new Ops();  // lives until the process ends
  return *ops;
}

std::atomic<Ops*>& installed() {
  static std::atomic<Ops*> ops{nullptr};
  return ops;
}

}  // namespace

int Ops::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t Ops::write(int fd, const void* bytes, std::size_t n) { return ::write(fd, bytes, n); }
int Ops::fsync(int fd) { return ::fsync(fd); }
int Ops::rename(const char* from, const char* to) { return std::rename(from, to); }
int Ops::link(const char* from, const char* to) { return ::link(from, to); }
int Ops::unlink(const char* path) { return ::unlink(path); }

Ops& current() {
  Ops* ops = installed().load(std::memory_order_acquire);
  return ops ? *ops : system_ops();
}

ScopedOps::ScopedOps(Ops& ops) : previous_(installed().exchange(&ops, std::memory_order_acq_rel)) {}
// Scopes must end in the reverse order of their start, or a stale pointer is put back.
ScopedOps::~ScopedOps() { installed().store(previous_, std::memory_order_release); }

int write_all(int fd, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // After a short write, n = 10 and w = 4 leave 6 bytes from p + 4.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int sync_dir(const std::filesystem::path& dir) {
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = fsync(fd);
  // Saved because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory (EINVAL); their renames are as durable as they get.
  if (r != 0 && err == EINVAL) r = 0;
  errno = err;
  return r;
}

}  // namespace kt::file_ops

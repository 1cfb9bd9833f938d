// Sets or clears an inode attribute of a directory (FS_IMMUTABLE_FL: nothing can be added or
// removed, even by root; FS_APPEND_FL: entries can be neither removed nor renamed over, while the
// files in it can still be rewritten). False where the file system has no such attributes.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace kt::testing {

inline bool set_dir_flag(const std::filesystem::path& dir, int flag, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | flag) : (flags & ~flag);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace kt::testing

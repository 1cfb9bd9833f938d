// The file operations that crash-safe writers go through (open, write, fsync, rename, link, unlink),
// as leveldb writes through its Env: the program uses the system's; a test installs others for
// the whole process to fail or end it at a chosen step, and then shows that every file is the
// old one or the new one. The installed operations are read on every call, from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace kt::file_ops {

class Ops {
 public:
  virtual ~Ops() = default;
  // Each returns what the system call returns, with errno set on failure.
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* bytes, std::size_t n);
  virtual int fsync(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int link(const char* from, const char* to);
  virtual int unlink(const char* path);
};

// The system's, unless a test installed others.
Ops& current();

// Installs `ops` for the whole process while alive; scopes nest.
class ScopedOps {
 public:
  explicit ScopedOps(Ops& ops);
  ~ScopedOps();
  ScopedOps(const ScopedOps&) = delete;
  ScopedOps& operator=(const ScopedOps&) = delete;

 private:
  Ops* previous_;
};

inline int open(const char* path, int flags, mode_t mode = 0) { return current().open(path, flags, mode); }
inline ssize_t write(int fd, const void* bytes, std::size_t n) { return current().write(fd, bytes, n); }
inline int fsync(int fd) { return current().fsync(fd); }
inline int rename(const char* from, const char* to) { return current().rename(from, to); }
inline int link(const char* from, const char* to) { return current().link(from, to); }
inline int unlink(const char* path) { return current().unlink(path); }

// Writes all of `n` bytes, again after EINTR; 0, or -1 with errno.
int write_all(int fd, const void* bytes, std::size_t n);
// Syncs a directory, so that a rename or a new name in it outlives a crash; 0, or -1 with errno.
int sync_dir(const std::filesystem::path& dir);

}  // namespace kt::file_ops

// UniqueFd: owns one file descriptor and closes it when dropped (PTY masters, sockets, pipes).
#pragma once

#include <expected>
#include <utility>

namespace kt {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }
  // A close-on-exec duplicate, or errno.
  std::expected<UniqueFd, int> dup() const;

 private:
  int fd_ = -1;
};

}  // namespace kt

// A writer onto a pseudo-terminal master that can be dropped without writing anything to the
// terminal: it owns a duplicate of the master's descriptor, so dropping it closes only that.
#pragma once

#include <unistd.h>

#include <optional>
#include <string_view>

#include "kt/result.hpp"

namespace pty_writer {

class PtyWriter {
 public:
  explicit PtyWriter(int fd) : fd_(fd) {}
  PtyWriter(PtyWriter&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PtyWriter& operator=(PtyWriter&&) = delete;
  ~PtyWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Writes the whole buffer; false on a write error.
  bool write_all(std::string_view bytes);
  int fd() const { return fd_; }

 private:
  int fd_;
};

inline constexpr std::string_view kNoRawFd = "pty master exposes no raw fd";

// master_fd: the master's raw descriptor, when the pseudo-terminal layer exposes one.
kt::Result<PtyWriter> eot_safe_take_writer(std::optional<int> master_fd);

}  // namespace pty_writer

// File-system steps for unpacking archives below a directory without ever leaving it: entry
// names checked as relative paths, every directory opened without following links, and files
// replaced rather than written through whatever the name held. Plain functions; thread-safe.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt::agent {

class UniqueDir {
 public:
  explicit UniqueDir(int fd = -1) : fd_(fd) {}
  UniqueDir(UniqueDir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueDir& operator=(UniqueDir&& o) noexcept;
  ~UniqueDir();
  int get() const { return fd_; }

 private:
  int fd_;
};

// An archive entry name as its components, "." and empty ones dropped; ".." climbs within the
// name (allow_climb) or is refused. Nothing for an absolute name, a NUL byte or a climb above
// the top. "\" counts as a separator when asked (zip names written on Windows).
std::optional<std::vector<std::string>> relative_components(std::string_view name, bool allow_climb,
                                                            bool backslash = false);

// Opens comps[0..n) below root, creating missing directories when asked. Nothing when one of
// them is a link or not a directory (or missing without create).
std::expected<std::optional<UniqueDir>, std::string> open_dirs(int root, const std::vector<std::string>& comps,
                                                               std::size_t n, bool create);
// Removes a non-directory entry of that name, if any.
Status remove_entry(int dir, const std::string& name);
// A fresh regular file in place of whatever the name held (never a write through a link).
std::expected<int, std::string> create_file(int dir, const std::string& name, mode_t mode);
Status write_all(int fd, const char* p, std::size_t len);

}  // namespace kt::agent

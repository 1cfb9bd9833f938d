/*
 * Works on the file system one name at a time, relative to open directory descriptors rather than
 * full paths. relative_components turns a text name into single names, open_dirs opens the leading
 * ones in turn, and the descriptor it returns is where remove_entry and create_file act on the
 * last name. Descriptors opened here are close-on-exec.
 */
#include "app/services/agent/agent_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kt/os_error.hpp"

namespace kt::agent {

// The swap leaves the old descriptor in the source, whose destructor closes it. In open_dirs the
// source is a temporary, so the parent directory is closed as soon as the step down is done.
UniqueDir& UniqueDir::operator=(UniqueDir&& o) noexcept {
  std::swap(fd_, o.fd_);
  return *this;
}

UniqueDir::~UniqueDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<std::string>> relative_components(std::string_view name, bool allow_climb, bool backslash) {
  if (name.empty() || name.front() == '/' || (backslash && name.front() == '\\') ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&]() -> bool {
    if (cur == "..") {
      // With climbing allowed, "a/../b" gives {b}, while "a/../../b" is refused because nothing is
      // left to pop at the second "..".
      if (!allow_climb || out.empty()) return false;
      out.pop_back();
    } else if (!cur.empty() && cur != ".") {
      out.push_back(cur);
    }
    cur.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || (backslash && c == '\\')) {
      if (!flush()) return std::nullopt;
    } else {
      cur.push_back(c);
    }
  }
  // The last name has no separator after it, so it is handled here; after a trailing slash cur is
  // empty and nothing is added.
  if (!flush()) return std::nullopt;
  return out;
}

std::expected<std::optional<UniqueDir>, std::string> open_dirs(int root, const std::vector<std::string>& comps,
                                                               std::size_t n, bool create) {
  // The walk starts from a duplicate, so root stays open and remains the caller's. With n of 0 the
  // duplicate itself is returned.
  UniqueDir cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return std::unexpected(os_error(errno));
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (std::size_t i = 0; i < n; ++i) {
    int next = ::openat(cur.get(), comps[i].c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means that something took the name since the failed open. The second open then
      // decides whether it is a real directory.
      if (::mkdirat(cur.get(), comps[i].c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
      next = ::openat(cur.get(), comps[i].c_str(), kFlags);
    }
    if (next < 0) {
      // These mean that the path is not usable as asked and give an empty optional; other errors
      // are returned as text.
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return std::optional<UniqueDir>{};
      return std::unexpected(os_error(errno));
    }
    cur = UniqueDir(next);
  }
  return std::optional<UniqueDir>(std::move(cur));
}

Status remove_entry(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error(errno));
  return ok();
}

std::expected<int, std::string> create_file(int dir, const std::string& name, mode_t mode) {
  if (auto r = remove_entry(dir, name); !r) return std::unexpected(r.error().message);
  // O_EXCL makes the open fail if the name is taken again after the removal, so an existing file
  // is never opened. The caller must close the descriptor.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(errno));
  return fd;
}

Status write_all(int fd, const char* p, std::size_t len) {
  while (len > 0) {
    const ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // A write may take only part of the data, so the loop goes on from where it stopped.
    p += w;
    len -= static_cast<std::size_t>(w);
  }
  return ok();
}

}  // namespace kt::agent

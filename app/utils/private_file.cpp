#include "app/utils/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pellet_kit.hpp"

namespace kt::private_file {

namespace fs = std::filesystem;

namespace {

Error errno_error(const char* what, int err) {
  return Error(std::to_string(err), fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path parent = path.parent_path();
  if (path.empty() || !path.has_filename() || parent.empty()) return fail("Invalid private file path");
  int fd = -1;
  fs::path tmp;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    tmp = parent / (".tmp" + pellet_kit::id::random::pick_chars(pellet_kit::id::kAlphabet, 6));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return fail(errno_error("create temporary file", errno));
  }
  if (fd < 0) return fail("could not create a temporary file");
  auto abandon = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errno_error(what, err));
  };
  if (::fchmod(fd, mode) != 0) return abandon("set permissions");
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_error("close", err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_error("rename", err));
  }
  return ok();
}

Status write(const fs::path& path, std::string_view bytes) { return write_atomic(path, bytes, 0600); }

std::optional<std::string> read_small(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = create_private_dirs(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error("create directory", errno));
  return ok();
}

}  // namespace kt::private_file

/*
 * Carries out file operations on local paths given as text and turns failures into messages for
 * the caller. Listing, writing, removing and renaming first pass their paths through expand_path,
 * which asks home_dir for the tilde; read_text_file expands only a leading "~/", and stage_to_tmp
 * and rename_checked take paths as given. rename_path falls back to rename_checked when the system
 * cannot refuse a replacement by itself. Staging takes its name from file_name_of, makes a fresh
 * directory and fills it with copy_fd, while Fd closes both descriptors on every return.
 */
#include "app/services/desktop/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/utils/private_file.hpp"
#include "kt/os_error.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace fs = std::filesystem;

namespace kt::local_files {
namespace {

// Owns one descriptor and closes it on scope exit; -1 means none. Copying is deleted because two
// owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // A value that is not UTF-8 counts as unset, so home_dir moves on to its next variable.
  if (!utf8::is_valid(s)) return std::nullopt;
  return s;
}

std::string lower_unicode(const std::string& s) {
  // GLib expects valid UTF-8 here; read_dir meets that by passing names already repaired by
  // from_lossy. The result is GLib's allocation, hence g_free.
  gchar* low = g_utf8_strdown(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = low ? low : s;
  g_free(low);
  return out;
}

Status write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than offered, so done advances by what was accepted and the
    // rest is offered again.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Status copy_fd(int from, int to) {
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return ok();
    TRY(write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
}

}  // namespace

Result<std::string> home_dir() {
  if (auto h = env_text("HOME")) return *h;
  if (auto h = env_text("USERPROFILE")) return *h;
  return fail(std::string(kNoHome));
}

Result<std::string> expand_path(std::string_view path) {
  if (path == "~") return home_dir();
  // Dropping only the tilde keeps the slash: with home "/home/u", "~/a" becomes "/home/u" + "/a".
  if (path.starts_with("~/")) return TRY(home_dir()) + std::string(path.substr(1));
  return std::string(path);
}

nlohmann::ordered_json to_json(const DirEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["isDirectory"] = e.is_directory;
  j["isFile"] = e.is_file;
  j["size"] = e.size;
  j["modifyTime"] = e.modify_time ? nlohmann::ordered_json(*e.modify_time) : nlohmann::ordered_json(nullptr);
  return j;
}

Result<std::vector<DirEntry>> read_dir(std::string_view raw, bool show_hidden) {
  std::string path = TRY(expand_path(raw));
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return failf("Failed to read dir '{}': {}", path, os_error(errno));
  struct Entry {
    DirEntry e;
    std::string key;
  };
  std::vector<Entry> rows;
  const int dfd = ::dirfd(dir);
  while (dirent* d = ::readdir(dir)) {
    std::string_view raw_name(d->d_name);
    if (raw_name == "." || raw_name == "..") continue;
    // The repaired name is for display and sorting only. The fstatat below needs the raw bytes,
    // since a repaired name may match no entry.
    std::string name = utf8::from_lossy(raw_name);
    if (!show_hidden && name.starts_with('.')) continue;
    struct stat st {};
    // An entry that cannot be examined, such as one deleted since readdir returned it, is left out
    // instead of failing the whole listing.
    if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry e;
    e.is_directory = S_ISDIR(st.st_mode);
    e.is_file = S_ISREG(st.st_mode);
    e.size = e.is_file ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A time before 1970 stays empty, because a negative value cast to unsigned would turn into a
    // huge one.
    if (st.st_mtim.tv_sec >= 0) e.modify_time = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    // The sort key is built once per entry, and before name is moved from.
    std::string key = lower_unicode(name);
    e.name = std::move(name);
    rows.push_back({std::move(e), std::move(key)});
  }
  ::closedir(dir);
  std::stable_sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) {
    if (a.e.is_directory != b.e.is_directory) return a.e.is_directory;
    return a.key < b.key;
  });
  std::vector<DirEntry> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.e));
  return out;
}

Result<std::string> read_text_file(std::string_view raw) {
  // Unlike expand_path, a bare "~" is kept as an ordinary relative file name.
  std::string path = raw.starts_with("~/") ? TRY(home_dir()) + std::string(raw.substr(1)) : std::string(raw);
  auto failure = [&](const std::string& why) { return failf("Failed to read file '{}': {}", path, why); };
  // Non-blocking open, so a FIFO without a writer cannot hold the call; only regular files
  // are read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.ok()) return failure(os_error(errno));
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read below, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0) return failure(os_error(errno));
  if (S_ISDIR(st.st_mode)) return failure(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kReadTextLimit)
    return failure(fmt::format("file is larger than {} MiB", kReadTextLimit / (1024 * 1024)));
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(os_error(errno));
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
    // The size is checked again while reading because the file may have grown since fstat.
    if (content.size() > kReadTextLimit)
      return failure(fmt::format("file is larger than {} MiB", kReadTextLimit / (1024 * 1024)));
  }
  // Validation waits for the whole content, as a 64 KiB chunk may end in the middle of a
  // character.
  if (!utf8::is_valid(content)) return failure(std::string(kNotUtf8));
  return content;
}

Result<std::string> write_text_file(std::string_view raw, std::string_view content) {
  std::string path = TRY(expand_path(raw));
  if (utf8::is_blank(path)) return fail(std::string(kEmptyPath));
  auto failure = [&](const Error& e) {
    // A nonzero number gives the system's wording for the error; zero means there is none, and the
    // error's own message is used.
    int err = private_file::error_number(e);
    return failf("Failed to write file '{}': {}", path, err ? os_error(err) : e.message);
  };
  LOG_INFO("[FS] fs_write_text_file path:{} bytes:{}", path, content.size());
  // Through links to the file they name; an existing file keeps its mode and owner.
  if (auto w = private_file::write_atomic(path, content, {.mode = 0666, .keep_existing = true}); !w) {
    return failure(w.error());
  }
  return path;
}

Status remove_path(std::string_view raw) {
  std::string path = TRY(expand_path(raw));
  struct stat st {};
  // lstat looks at the entry itself, so a link to a directory goes to unlink and never reaches
  // remove_all.
  if (::lstat(path.c_str(), &st) != 0) return failf("Failed to stat '{}': {}", path, os_error(errno));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return failf("Failed to remove dir '{}': {}", path, os_error(ec.value()));
    return ok();
  }
  if (::unlink(path.c_str()) != 0) return failf("Failed to remove file '{}': {}", path, os_error(errno));
  return ok();
}

Status rename_path(std::string_view raw_old, std::string_view raw_new) {
  std::string from = TRY(expand_path(raw_old));
  std::string to = TRY(expand_path(raw_new));
  // Compared after expansion. Equal paths succeed without touching the file system, even if
  // nothing exists there.
  if (from == to) return ok();
  // The kernel checks the destination and renames in one step, so an entry created at the last
  // moment is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  int err = errno;
  if (err == EEXIST) return failf("Destination '{}' already exists", to);
  if (err != EINVAL && err != ENOSYS) return failf("Failed to rename '{}' \u2192 '{}': {}", from, to, os_error(err));
  // File systems without no-replace renames (and a directory moved into itself, which fails
  // the same way again there).
  return rename_checked(from, to);
}

Status rename_checked(const std::string& from, const std::string& to) {
  // The entry itself counts: a dangling link is not renamed over.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return failf("Destination '{}' already exists", to);
  if (::rename(from.c_str(), to.c_str()) != 0)
    return failf("Failed to rename '{}' \u2192 '{}': {}", from, to, os_error(errno));
  return ok();
}

std::optional<std::string> file_name_of(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  // For "/a/b/." the parts are "", "a", "b" and ".", leaving "b". The last pass sets i to size +
  // 1, which ends the loop, also for an empty path.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::uint32_t staging_id_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  if (ns.count() < 0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns.count()) & 0xffffffffu);
}

Result<fs::path> stage_to_tmp(const std::string& src, const fs::path& root, std::uint32_t id) {
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted; the copy then carries the link's
  // name.
  if (::stat(src.c_str(), &st) != 0) return failf("Failed to stat '{}': {}", src, os_error(errno));
  if (!S_ISREG(st.st_mode)) return failf("Not a regular file: '{}'", src);
  auto name = file_name_of(src);
  if (!name) return failf("No file name in '{}'", src);

  std::error_code ec;
  // The error code is not examined here: if root is unusable, the mkdir below fails and reports
  // it.
  fs::create_directories(root, ec);
  // Private and fresh: a directory someone else made under this name is never used.
  fs::path dir;
  // Tries up to 256 names, wrapping at 32 bits: after ffffffff comes 00000000. mkdir reports
  // EEXIST for links too, so only a directory made by this call is used.
  for (std::uint32_t attempt = 0;; ++attempt) {
    dir = root / fmt::format("kt-{:08x}", static_cast<std::uint32_t>(id + attempt));
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    int err = errno;
    if (err != EEXIST || attempt == 255) return failf("Failed to create dir '{}': {}", dir.string(), os_error(err));
  }

  fs::path dest = dir / *name;
  auto copy_error = [&](const std::string& why) {
    return failf("Failed to copy '{}' \u2192 '{}': {}", src, dest.string(), why);
  };
  // The path may name something else since the stat above, so the opened file is checked again.
  // O_NONBLOCK keeps a FIFO from stalling the open.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in.ok()) return copy_error(os_error(errno));
  struct stat now {};
  if (::fstat(in.fd, &now) != 0) return copy_error(os_error(errno));
  if (!S_ISREG(now.st_mode)) return failf("Not a regular file: '{}'", src);
  // The copy stays 0600 while it is being filled. The source's permission bits are set afterwards
  // by fchmod, which the umask does not affect, and the mask 0777 drops setuid, setgid and sticky.
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.ok()) return copy_error(os_error(errno));
  if (auto c = copy_fd(in.fd, out.fd); !c) return copy_error(c.error().message);
  if (::fchmod(out.fd, now.st_mode & 0777) != 0) return copy_error(os_error(errno));
  return dest;
}

}  // namespace kt::local_files

/*
 * Replaces files whole and offers a bounded read and directory creation beside that. The write
 * functions all pass through one sequence: create picks the target and opens a temporary file,
 * write_all fills it, and commit sets the mode, syncs and renames. The object in progress owns
 * both the descriptor and the temporary name, and whichever of them it still holds when it is
 * dropped is closed or removed. System failures carry their errno as decimal text, which
 * error_number turns back into a number.
 */
#include "app/utils/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "app/utils/random_suffix.hpp"
#include "kt/file_ops.hpp"
#include "kt/os_error.hpp"

// Every step goes through kt::file_ops, so that crash tests can fail or end each one.
namespace kt::private_file {

namespace fs = std::filesystem;

namespace {

Error errno_error(const char* what, int err) {
  return Error(std::to_string(err), fmt::format("{}: {}", what, os_error(err)));
}

// Follows links at the final component so that a write through a link lands on its target.
Result<fs::path> resolve_final_links(fs::path path) {
  // The bound ends link cycles: a chain of 39 links still resolves, while a 40th gives ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A path that cannot be examined is returned as it is, so a link to a missing file yields the
    // name at which the new file will be created.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(errno_error("read link", errno));
    // readlink adds no terminator, so the buffer is cut to the length it reports.
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's own directory: /etc/a pointing to ../b becomes
    // /etc/../b.
    path = target.starts_with('/') ? fs::path(target) : path.parent_path() / target;
  }
  return fail(errno_error("read link", ELOOP));
}

}  // namespace

// Reads the code digit by digit, so "13" gives 1 and then 13. An empty code, or one with a
// character that is not a digit, gives 0.
int error_number(const Error& e) {
  int n = 0;
  for (char c : e.code) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

fs::path temporary_name(const fs::path& target) {
  constexpr std::size_t kSuffix = 6;
  constexpr std::size_t kRoom = NAME_MAX - 1 - 4 - kSuffix;  // ".", ".tmp", the suffix
  std::string base = target.filename().string();
  if (base.size() > kRoom) {
    // With a NAME_MAX of 255 the room is 244 bytes. The byte at the cut is the first one dropped;
    // if it continues a character, the cut moves back to that character's start. A two-byte
    // character at 243 and 244 therefore leaves 243 bytes.
    std::size_t cut = kRoom;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return target.parent_path() / ("." + base + ".tmp" + random_suffix(kSuffix));
}

Result<AtomicFile> AtomicFile::create(const fs::path& path, const WriteOptions& options) {
  if (path.empty() || !path.has_filename()) return fail("Invalid private file path");
  AtomicFile f;
  f.options_ = options;
  f.target_ = options.keep_existing ? TRY(resolve_final_links(path)) : path;
  if (options.keep_existing) {
    struct stat st {};
    if (::stat(f.target_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return fail(errno_error("open", EISDIR));
      // A rename needs write permission only on the directory, so without this test a read-only
      // file would be replaced. The check uses the effective user, as a real open would.
      if (::faccessat(AT_FDCWD, f.target_.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno_error("open", errno));
      f.existed_ = true;
      f.uid_ = st.st_uid;
      f.gid_ = st.st_gid;
      f.old_mode_ = st.st_mode & 07777;
    }
  }
  // Gives a bare name such as a.txt the directory ".", which commit needs for its directory sync.
  if (f.target_.parent_path().empty()) f.target_ = fs::path(".") / f.target_;
  // A new file kept-style gets the mode less the umask from open itself; the others are fixed
  // up before the rename.
  const mode_t create_mode = options.keep_existing && !f.existed_ ? options.mode : 0600;
  // Only a name already taken leads to another try with a new random suffix; other errors end the
  // call at once. O_EXCL guarantees that the file opened is a new one.
  for (int attempt = 0; attempt < 64 && f.fd_ < 0; ++attempt) {
    f.tmp_ = temporary_name(f.target_);
    f.fd_ = file_ops::open(f.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (f.fd_ < 0 && errno != EEXIST) return fail(errno_error("create temporary file", errno));
  }
  if (f.fd_ < 0) return fail(errno_error("create temporary file", EEXIST));
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      tmp_(std::move(o.tmp_)),
      target_(std::move(o.target_)),
      options_(o.options_),
      existed_(o.existed_),
      uid_(o.uid_),
      gid_(o.gid_),
      old_mode_(o.old_mode_) {
  // A moved-from path has no promised value; clearing it keeps the old object's destructor from
  // deleting the file that now belongs to this one.
  o.tmp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // Whatever write this object had in progress is dropped first, along with its temporary file.
    abandon();
    fd_ = std::exchange(o.fd_, -1);
    tmp_ = std::move(o.tmp_);
    o.tmp_.clear();
    target_ = std::move(o.target_);
    options_ = o.options_;
    existed_ = o.existed_;
    uid_ = o.uid_;
    gid_ = o.gid_;
    old_mode_ = o.old_mode_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { abandon(); }

// Can be called repeatedly: the descriptor and name are reset as they are released. After a
// successful rename the name is empty, so nothing is deleted.
void AtomicFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) file_ops::unlink(tmp_.c_str());
  tmp_.clear();
}

Status AtomicFile::write_all(std::string_view bytes) {
  if (file_ops::write_all(fd_, bytes.data(), bytes.size()) != 0) return fail(errno_error("write", errno));
  return ok();
}

Status AtomicFile::commit() {
  // The errno arrives as an argument, saved before the cleanup, whose own calls could overwrite
  // it.
  auto failed = [&](const char* what, int err) {
    abandon();
    return fail(errno_error(what, err));
  };
  // fchmod ignores the umask, so the file gets exactly the chosen mode. A new file under
  // keep_existing matches neither branch and keeps the mode it was opened with.
  if (!options_.keep_existing) {
    if (::fchmod(fd_, options_.mode) != 0) return failed("set permissions", errno);
  } else if (existed_) {
    if (::fchmod(fd_, old_mode_) != 0) return failed("set permissions", errno);
    // Best effort: a file of another owner keeps its owner where this process may say so.
    if (uid_ != ::geteuid() || gid_ != ::getegid()) (void)::fchown(fd_, uid_, gid_);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file with missing contents.
  if (file_ops::fsync(fd_) != 0) return failed("sync", errno);
  int closed = ::close(fd_);
  // Cleared before the result is checked, so that the cleanup does not close the same descriptor
  // twice.
  fd_ = -1;
  if (closed != 0) return failed("close", errno);
  if (file_ops::rename(tmp_.c_str(), target_.c_str()) != 0) return failed("rename", errno);
  // The temporary name no longer exists. From here a failure is still reported, but the new file
  // stays in place.
  tmp_.clear();
  // Until its directory is synced, a crash can still bring back the old file.
  if (file_ops::sync_dir(target_.parent_path()) != 0) return fail(errno_error("sync directory", errno));
  return ok();
}

Status write_atomic(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
  // A private write must name its directory: "a.txt" is refused, "./a.txt" is accepted.
  if (!options.keep_existing && path.parent_path().empty()) return fail("Invalid private file path");
  auto f = TRY(AtomicFile::create(path, options));
  TRY(f.write_all(bytes));
  return f.commit();
}

Status write_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_atomic(path, bytes, WriteOptions{.mode = mode, .keep_existing = false});
}

Status write(const fs::path& path, std::string_view bytes) { return write_atomic(path, bytes, 0600); }

std::optional<std::string> read_small(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the type check below then
  // turns such a file away.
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
    // Checked again while reading, because the file may grow after its size was taken. Exactly
    // max_bytes is still accepted.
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
  // Parents are made first: for a/b/c with only a present, a/b comes before a/b/c. The root is its
  // own parent, which ends the recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = create_private_dirs(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error("create directory", errno));
  return ok();
}

}  // namespace kt::private_file

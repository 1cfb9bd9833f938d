// Whole-file writes that readers never see half done: the bytes go to a temporary file in the
// target's directory (created exclusively, never through a link), are synced, and the file is
// renamed over the target. Private files (mode 0600, or a chosen mode) replace whatever the
// path held; with keep_existing, an existing target keeps its mode and owner and a link at the
// path is written through to the file it names, as an in-place write would. Thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kt/result.hpp"

namespace kt::private_file {

struct WriteOptions {
  // The file's mode; with keep_existing only a new file's, less the umask.
  mode_t mode = 0600;
  // An existing target keeps mode, owner and links; one this process may not write is refused
  // (EACCES), as opening it for writing would be.
  bool keep_existing = false;
};

// A write in progress. Dropped without commit(), the temporary file goes and the target stays
// as it was. Failures carry the errno as their code (see error_number).
class AtomicFile {
 public:
  // Fails with "Invalid private file path" for a path without a file name.
  static Result<AtomicFile> create(const std::filesystem::path& path, const WriteOptions& options = {});
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  ~AtomicFile();

  int fd() const { return fd_; }
  // The file that commit() replaces (the path with its links followed, when keeping them).
  const std::filesystem::path& target() const { return target_; }
  // Where the bytes are until commit(), for reading them back.
  const std::filesystem::path& temporary() const { return tmp_; }
  Status write_all(std::string_view bytes);
  // Mode and owner, sync, close, rename over the target.
  Status commit();

 private:
  AtomicFile() = default;
  void abandon();

  int fd_ = -1;
  std::filesystem::path tmp_;
  std::filesystem::path target_;
  WriteOptions options_;
  bool existed_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  mode_t old_mode_ = 0;
};

// The errno of a failure above (0 when it has none).
int error_number(const Error& e);
// "." + the target's name + ".tmp" + six letters or digits, beside it; a long name is cut so
// that the temporary name stays within NAME_MAX.
std::filesystem::path temporary_name(const std::filesystem::path& target);

// Mode 0600.
Status write(const std::filesystem::path& path, std::string_view bytes);
// Same protocol with a chosen final mode (marker, cache and identity files).
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options);
// Reads a regular file of at most max_bytes; nothing when missing, unreadable or too big.
std::optional<std::string> read_small(const std::filesystem::path& path, std::size_t max_bytes);
// Creates missing directories with mode 0700.
Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace kt::private_file

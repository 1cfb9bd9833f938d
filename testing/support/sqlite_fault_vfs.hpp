// The engine's own file writes for crash tests. SQLite writes its database, journal and log
// itself, past kt::file_ops; this VFS, registered over the default one and delegating every
// method to it, counts each xWrite, xSync, xTruncate and xDelete made while a SqliteFaults is
// alive, and fails the n-th with SQLITE_IOERR_* or ends the process there (a write then lands
// half its bytes). Only connections opened after install_sqlite_fault_vfs() go through it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kt::testing {

// Makes the counting VFS the default for every later sqlite3_open; once per process, from any test.
void install_sqlite_fault_vfs();

// Arms the VFS while alive (one at a time): counts, and fails or ends the process at step `at`.
class SqliteFaults {
 public:
  enum class Kind { None, Fail, Crash };
  static constexpr int kCrashExit = 87;

  explicit SqliteFaults(std::size_t at = 0, Kind kind = Kind::None);
  ~SqliteFaults();
  SqliteFaults(const SqliteFaults&) = delete;
  SqliteFaults& operator=(const SqliteFaults&) = delete;

  // The steps seen, in order: "write <file>", "sync <file>", "truncate <file>", "delete <file>",
  // each file named by its last path component.
  std::vector<std::string> steps() const;
  bool fired() const;
};

// The engine's file steps `fn` makes, in order.
std::vector<std::string> sqlite_steps(const std::function<void()>& fn);
// Runs `fn` in a child process that ends at its `at`-th engine step; true when it ended there,
// false when `fn` finished first. `fn` opens its own connections: none crosses the fork.
bool sqlite_crash_at(std::size_t at, const std::function<void()>& fn);

// A crash test's database file and the copy of it that each run starts from.
class CrashFile {
 public:
  explicit CrashFile(std::filesystem::path path)
      : path_(std::move(path)), saved_(path_.parent_path() / ("saved-" + path_.filename().string())) {}
  const std::filesystem::path& path() const { return path_; }
  // Keeps the file as it is; false while a log stands beside it (its last connection still
  // open), when the main file alone would not hold all of it.
  bool save() const {
    if (std::filesystem::exists(path_.string() + "-wal")) return false;
    std::filesystem::copy_file(path_, saved_, std::filesystem::copy_options::overwrite_existing);
    return true;
  }
  // Puts the kept file back, without the log and index a crashed run left.
  void restore() const {
    for (const char* tail : {"-wal", "-shm"}) std::filesystem::remove(path_.string() + tail);
    std::filesystem::copy_file(saved_, path_, std::filesystem::copy_options::overwrite_existing);
  }

 private:
  std::filesystem::path path_, saved_;
};

}  // namespace kt::testing

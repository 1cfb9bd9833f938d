// TempDir: a private temporary directory removed (with its contents, read-only parts too) when
// the fixture ends, even when the test fails. ScopedEnv sets or unsets a variable for one test.
// RemovedAtEnd removes paths a test made outside its own folders (on a remote home) at scope end.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kt::testing {

class TempDir {
 public:
  // Memory: on tmpfs (/dev/shm) when it is writable, for database files, which sync on every
  // commit of a fresh file; the system's temporary directory otherwise.
  enum class Place { Disk, Memory };

  explicit TempDir(const std::string& prefix = "kt-test", Place place = Place::Disk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class RemovedAtEnd {
 public:
  RemovedAtEnd(std::initializer_list<std::filesystem::path> paths) : paths_(paths) {}
  ~RemovedAtEnd() {
    std::error_code ec;
    for (const auto& p : paths_) std::filesystem::remove_all(p, ec);
  }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  std::vector<std::filesystem::path> paths_;
};

// Writes a whole file (creating parents); reads one back.
void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

}  // namespace kt::testing

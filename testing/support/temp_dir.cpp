/*
 * Gives tests temporary directories, environment variables that are put back at scope end, and
 * whole-file reads and writes. TempDir and ScopedEnv both do their work in the constructor and
 * undo it in the destructor.
 */
#include "testing/support/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kt::testing {

TempDir::TempDir(const std::string& prefix, Place place) {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  // Place::Memory is a preference: without a writable /dev/shm the directory lands in the usual
  // temporary place.
  if (place == Place::Memory && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first: tests create read-only directories on purpose.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the directory, which could not be listed otherwise.
    // nofollow keeps a symbolic link from changing a target outside the tree.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
  }
  // The iterator yields only what lies below path_, so the top directory is handled separately.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, because changing the variable can invalidate the pointer. A variable set to an empty
  // string still counts as set and is restored as such.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  // A bare file name has no parent, and create_directories would fail on an empty path.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kt::testing

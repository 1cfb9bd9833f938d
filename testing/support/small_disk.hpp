// SmallDisk: a tmpfs of its own mounted in a private temporary folder, so a test can fill a disk
// (or run out of inodes) without touching the machine's. Mounting needs root: mounted() is false
// elsewhere and the folder is a plain one. Unmounted when the fixture ends.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/support/temp_dir.hpp"

namespace kt::testing {

class SmallDisk {
 public:
  // `options` as mount(8) takes them for tmpfs: "size=64m", "size=1m,nr_inodes=8".
  explicit SmallDisk(const std::string& options = "size=64m", const std::string& leaf = "disk")
      : path_(dir_.path() / leaf) {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    std::filesystem::create_directories(path_);
    if (::geteuid() == 0)
      mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("mode=0755," + options).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  bool mounted() const { return mounted_; }

  // Writes until the file system refuses; again later takes what was freed meanwhile too.
  // Returns the bytes written.
  std::size_t fill() {
    std::FILE* f = std::fopen((path_ / ".filler").c_str(), "ab");
    if (!f) return 0;
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::size_t total = 0;
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
      const std::string block(chunk, '\0');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) total += block.size();
      std::clearerr(f);
    }
    std::fclose(f);
    return total;
  }

 private:
  TempDir dir_{"kt-disk"};
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace kt::testing

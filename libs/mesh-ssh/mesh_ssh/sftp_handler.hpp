// MeshSftpHandler: the SFTP version 3 file server on one mesh SSH channel, working on the local
// file system with the user's own rights. Relative paths start at the home directory; absolute
// ones are served as given. One handler per channel, used by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mesh_ssh {

// Largest read answered in one reply; a client asking for more gets a short read.
inline constexpr std::uint32_t kMaxSftpRead = 256 * 1024;
// Open file and directory handles one channel may hold: each file holds one of the app's
// descriptors, and a peer could otherwise take them all.
inline constexpr std::size_t kMaxSftpHandles = 256;

struct SftpAttrs {
  std::uint64_t size = 0;
  std::uint32_t uid = 0, gid = 0, permissions = 0, atime = 0, mtime = 0;
  bool present = true;  // false: no attributes at all (flags 0)
};

struct SftpDirEntry {
  std::string name, longname;
  SftpAttrs attrs;
};

int io_to_status(int err);

class MeshSftpHandler {
 public:
  MeshSftpHandler();
  ~MeshSftpHandler();
  MeshSftpHandler(const MeshSftpHandler&) = delete;
  MeshSftpHandler& operator=(const MeshSftpHandler&) = delete;

  // One request packet (type byte and body, without the length) in, its reply packet out.
  std::string handle(std::string_view packet);

  std::filesystem::path resolve(std::string_view path) const;
  std::string fresh_handle(std::string_view prefix);
  const std::filesystem::path& root() const { return root_; }

 private:
  struct File {
    int fd;
  };
  struct Dir {
    std::vector<SftpDirEntry> entries;
    std::size_t cursor = 0;
  };
  std::filesystem::path root_;
  std::optional<std::uint32_t> version_;
  std::map<std::string, std::variant<File, Dir>> handles_;
  std::atomic<std::uint64_t> next_handle_{1};
};

}  // namespace mesh_ssh

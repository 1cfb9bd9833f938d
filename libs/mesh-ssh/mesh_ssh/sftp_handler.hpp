// MeshSftpHandler: the SFTP version 3 file server on one mesh SSH channel, working on the local
// file system with the user's own rights. Relative paths start at the home directory; absolute
// ones are served as given. One handler per channel, used by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_ssh/descriptor_reserve.hpp"

namespace mesh_ssh {

// Largest read answered in one reply; a client asking for more gets a short read.
inline constexpr std::uint32_t kMaxSftpRead = 256 * 1024;
// Open file and directory handles one connection may hold over all its SFTP channels: each file
// holds one of the app's descriptors, and a peer could otherwise take them all.
inline constexpr std::size_t kMaxSftpHandles = 256;

// The handles of one connection's SFTP channels together, each also held in the budget of the
// connection's key once it is bound (at authentication, before any channel exists).
class SftpHandleBudget {
 public:
  enum class Take { Taken, ConnectionCap, KeyBudget };
  void bind_key(std::shared_ptr<KeyBudget> key) { key_ = std::move(key); }
  Take take() {
    auto n = held_.load();
    do {
      if (n >= kMaxSftpHandles) return Take::ConnectionCap;
    } while (!held_.compare_exchange_weak(n, n + 1));
    if (key_ && !key_->take(kHandleDescriptors)) {
      held_.fetch_sub(1);
      return Take::KeyBudget;
    }
    if (key_) key_->had_room();
    return Take::Taken;
  }
  void give_back(std::size_t n = 1) {
    held_.fetch_sub(n);
    if (key_) key_->give_back(n * kHandleDescriptors);
  }
  std::size_t held() const { return held_.load(); }
  const std::shared_ptr<KeyBudget>& key() const { return key_; }

 private:
  std::atomic<std::size_t> held_{0};
  std::shared_ptr<KeyBudget> key_;
};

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
  // budget: shared by the connection's SFTP channels; absent, the handler has one of its own.
  explicit MeshSftpHandler(std::shared_ptr<SftpHandleBudget> budget = nullptr);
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
  std::shared_ptr<SftpHandleBudget> budget_;
  std::optional<std::uint32_t> version_;
  std::map<std::string, std::variant<File, Dir>> handles_;
  std::atomic<std::uint64_t> next_handle_{1};
};

}  // namespace mesh_ssh

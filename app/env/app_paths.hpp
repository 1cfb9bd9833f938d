// AppPaths: where every file of the program lives. The data directory holds what belongs to the
// device; each signed-in account gets users/<user key>/ below it. Paths are computed on each
// call from the current scope (never cached), so an account switch takes effect at once.
// Thread-safe: the scope sits behind a reader-writer lock.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "kt/result.hpp"

namespace kt {

class AppPaths {
 public:
  // Creates the data directory (and parents, mode 0700 for what it creates); failure is ignored.
  explicit AppPaths(std::filesystem::path base_dir);

  std::filesystem::path base_dir() const { return base_; }
  std::filesystem::path session_path() const { return base_ / "session.json"; }

  // Scopes the registry to an account. A key that is not one safe path component (empty,
  // starting with "@", "." or "..", holding "/" or NUL) is refused and the scope is unchanged.
  Status set_user_scoped(const std::string& user_id, const std::string& user_key);
  void clear_user();
  std::optional<std::string> user_id() const;
  std::optional<std::string> user_key() const;

  std::filesystem::path user_dir() const;
  std::filesystem::path db_path() const { return user_dir() / "data.db"; }
  std::filesystem::path mesh_state_dir() const { return user_dir() / "mesh-state"; }
  std::filesystem::path cloud_vm_identity_dir() const { return user_dir() / "cloud-vm-identity"; }
  // Pending enrolment cancellations of every account on this device.
  std::filesystem::path mesh_cancellation_dir() const { return base_ / "mesh-cancellations"; }
  std::optional<std::filesystem::path> known_hosts_path() const;
  std::optional<std::pair<std::string, std::filesystem::path>> mesh_ssh_access_path() const;

  // The device id of a data directory: read (trimmed), or created once and kept. Never fails;
  // when the file cannot be written each call returns a fresh id.
  static std::string device_id(const std::filesystem::path& base_dir);

  static bool is_safe_user_key(const std::string& key);

 private:
  struct Scope {
    std::string id, key;
  };
  std::optional<Scope> scope() const;

  const std::filesystem::path base_;
  mutable std::shared_mutex mu_;
  std::optional<Scope> scope_;
};

}  // namespace kt

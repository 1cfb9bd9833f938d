// OpencodeWorkspaceService: the registry of the coding agent's workspaces (directories kept in
// the per-user database) and their zip backups. Keeps no state of its own; the database
// serialises its access. Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/models/closed_tab.hpp"

namespace kt {

class DatabaseService;

struct WorkspaceError {
  enum class Kind { Io, Zip, Db, NotFound, NotADirectory, AlreadyRegistered, StripPrefix };
  Kind kind = Kind::Io;
  std::string detail;
  std::string message() const;
};
template <typename T>
using WorkspaceResult = std::expected<T, WorkspaceError>;

std::int64_t now_ms();
// <home>/KesTerminal/default; nothing is created.
WorkspaceResult<std::filesystem::path> default_workspace_path();
WorkspaceResult<void> validate_dir(const std::filesystem::path& p);
// The source tree as a zip (0755 entries, 1980-01-01 times, deflate level 6, links skipped);
// the destination itself is never archived.
WorkspaceResult<void> backup_to_zip(const std::filesystem::path& src, const std::filesystem::path& dest);
// Unpacks below target; entries that would leave it are skipped and logged, nothing is
// written through an existing link.
WorkspaceResult<void> restore_from_zip(const std::filesystem::path& target, const std::filesystem::path& zip);

// Whether a git program can be found: an executable "git" on PATH, else a regular file at
// /usr/local/bin/git, /opt/local/bin/git or $HOME/.local/bin/git (links followed). Runs nothing.
bool probe_local_git_available();

class OpencodeWorkspaceService {
 public:
  explicit OpencodeWorkspaceService(std::shared_ptr<DatabaseService> db) : db_(std::move(db)) {}

  WorkspaceResult<OpencodeWorkspace> ensure_default_workspace();
  WorkspaceResult<OpencodeWorkspace> register_or_get(const std::string& path, const std::string& label);
  WorkspaceResult<OpencodeWorkspace> create(const std::string& label, const std::string& path);
  WorkspaceResult<void> rename(const std::string& id, const std::string& label);
  WorkspaceResult<void> touch(const std::string& id);
  WorkspaceResult<void> remove(const std::string& id, bool delete_files);

 private:
  WorkspaceResult<OpencodeWorkspace> insert_new(const std::string& path, const std::string& label, const char* verb);
  std::shared_ptr<DatabaseService> db_;
};

}  // namespace kt

/*
 * Keeps the current account as one optional pair of id and key behind a reader-writer lock and
 * derives the account paths from it. The getters copy the pair through scope() and then work
 * without the lock, so values read in one call belong together, while two separate calls may
 * straddle an account switch. With no account set, user_dir() falls back to the data directory,
 * whereas the known-hosts and SSH access paths are absent. The device id does not depend on the
 * account.
 */
#include "app/env/app_paths.hpp"

#include <mutex>

#include "app/utils/private_file.hpp"
#include "app/utils/uuid.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace fs = std::filesystem;

AppPaths::AppPaths(fs::path base_dir) : base_(std::move(base_dir)) { (void)private_file::create_private_dirs(base_); }

// The key becomes one directory name below users/. "../etc" fails for its slash and ".." by
// comparison, while "u1@host" passes because '@' is refused only in front.
bool AppPaths::is_safe_user_key(const std::string& key) {
  if (key.empty() || key[0] == '@' || key == "." || key == "..") return false;
  return key.find('/') == std::string::npos && key.find('\0') == std::string::npos;
}

Status AppPaths::set_user_scoped(const std::string& user_id, const std::string& user_key) {
  if (!is_safe_user_key(user_key)) {
    LOG_WARN("[Paths] refusing user key that is not a single path component len:{}", user_key.size());
    return fail("invalid account key for a user directory");
  }
  {
    // The lock must end before user_dir() runs: that call locks the same mutex again, and
    // std::shared_mutex is not recursive.
    std::unique_lock lk(mu_);
    scope_ = Scope{user_id, user_key};
  }
  fs::path dir = user_dir();
  (void)private_file::create_private_dirs(dir);
  LOG_INFO("[Paths] set_user user_dir:{}", dir.string());
  return ok();
}

void AppPaths::clear_user() {
  std::unique_lock lk(mu_);
  scope_.reset();
}

std::optional<AppPaths::Scope> AppPaths::scope() const {
  std::shared_lock lk(mu_);
  return scope_;
}

std::optional<std::string> AppPaths::user_id() const {
  auto s = scope();
  if (!s) return std::nullopt;
  return s->id;
}

std::optional<std::string> AppPaths::user_key() const {
  auto s = scope();
  if (!s) return std::nullopt;
  return s->key;
}

fs::path AppPaths::user_dir() const {
  auto s = scope();
  return s ? base_ / "users" / s->key : base_;
}

std::optional<fs::path> AppPaths::known_hosts_path() const {
  auto s = scope();
  if (!s) return std::nullopt;
  return base_ / "users" / s->key / "known-hosts.json";
}

std::optional<std::pair<std::string, fs::path>> AppPaths::mesh_ssh_access_path() const {
  auto s = scope();
  if (!s) return std::nullopt;
  // Id and path come from the same copy, so they cannot name two different accounts.
  return std::pair{s->id, base_ / "users" / s->key / "mesh-ssh-access.json"};
}

std::string AppPaths::device_id(const fs::path& base_dir) {
  const fs::path file = base_dir / "device_id";
  if (auto content = private_file::read_small(file, 4096)) {
    // Blank or non-UTF-8 content falls through to a new id, which then replaces the file.
    if (utf8::is_valid(*content)) {
      std::string trimmed(utf8::trim(*content));
      if (!trimmed.empty()) return trimmed;
    }
  }
  std::string id = uuid::v4();
  // Through a temporary file and a rename, so a crash never leaves a half-written id.
  if (auto w = private_file::write_atomic(file, id, 0644); !w) {
    LOG_WARN("[Paths] device_id write failed path:{} err:{} \u2014 using ephemeral id", file.string(),
             w.error().message);
  }
  return id;
}

}  // namespace kt

// The vault unlock sequence (vault_unlock and the remembered-password unlock): a recorded
// password change recovered first, the local unlock (or against the cloud metadata), the vault
// id settled against the cloud's, then two background tasks: the generation check and the
// upgrade of credentials still stored in the clear. The caller holds the account permit for
// the whole sequence; the background tasks do not. Blocking; runs on executor workers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "app/models/sync/vault_meta.hpp"
#include "kt/result.hpp"
#include "kt/runtime/once_slot.hpp"

namespace kt {

class SyncService;
class VaultService;
class DatabaseService;
class AppTracker;
class ShellApi;

class VaultUnlock {
 public:
  VaultUnlock(std::shared_ptr<SyncService> sync, std::shared_ptr<VaultService> vault,
              std::shared_ptr<DatabaseService> db, std::shared_ptr<OnceSlot<AppTracker>> tracker);

  Status unlock(ShellApi& app, std::string_view password);
  // After a cloud unlock: telemetry, the forced pull after a rebuild, the credential upgrade.
  void finish_unlock(ShellApi& app, bool rebuilt);
  // Starts the post-unlock credential upgrade without waiting for it.
  void spawn_post_unlock_credential_upgrade(ShellApi& app);
  // The cloud metadata as last seen: the generation view, else the mirrored cloud settings.
  std::optional<VaultMeta> cloud_meta() const;

 private:
  void track_unlocked();
  std::shared_ptr<SyncService> sync_;
  std::shared_ptr<VaultService> vault_;
  std::shared_ptr<DatabaseService> db_;
  std::shared_ptr<OnceSlot<AppTracker>> tracker_;
};

// Waits until no post-unlock background task runs; false when the limit passed first.
bool wait_vault_background_idle(std::chrono::milliseconds limit);

}  // namespace kt

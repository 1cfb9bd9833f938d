// RegistryHooks: what the registry service needs of the services beside it that it does not
// hold itself, one function each, named after the operation it stands for. Start-up fills them
// from the real services as those arrive (the sync engine's transition lock, policy read and
// push, the account's cookie, the mesh label follow-up); an empty hook falls back to the
// behaviour documented beside it. Filled once before the dispatcher serves commands, read
// concurrently afterwards. Each RegistryService holds its own set.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/models/host.hpp"
#include "app/models/wire/sync_action.hpp"
#include "app/services/coverage/coverage_policy.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/result.hpp"

namespace kt {

inline constexpr std::string_view kVaultLocked = "Vault is locked";
inline constexpr std::string_view kSyncUnavailable = "Sync engine is not available";

struct RegistryHooks {
  // The key the registry seals and opens with. Empty: the vault's key snapshot (no vault:
  // "Vault is locked").
  std::function<Result<VaultKey>()> key_snapshot;
  // SyncService::local_transition_guard: holds the exclusive lock until the guard is dropped.
  // Empty: a lock of this hook set.
  std::function<std::shared_ptr<void>()> local_transition_guard;
  // SyncService::coverage_policy. Empty: the floor file beside the database.
  std::function<Result<CoveragePolicy>()> coverage_policy;
  // SyncService::push of a list of actions with the session cookie. Empty: fails, so the row
  // stays pending for the sync engine.
  std::function<Status(std::vector<wire::SyncAction>, std::string)> push;
  // AuthService::build_cookie_header. Empty: nobody is signed in.
  std::function<std::optional<std::string>()> build_cookie_header;
  // Told when a background push has ended (its op name, whether it went through), on the
  // push thread. Empty: nobody listens.
  std::function<void(const std::string&, bool)> push_settled;
  // MeshService::maybe_sync_self_display_label(host id, label). Empty: nothing to follow.
  std::function<void(const std::string&, const std::string&)> maybe_sync_self_display_label;

  std::mutex transition_mu;  // the fallback local-transition lock
};

}  // namespace kt

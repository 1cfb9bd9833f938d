// RegistryHooks: what the registry commands need of the services beside them, one function
// each, named after the operation it stands for. Start-up fills them from the real services as
// those arrive (the vault's key snapshot and credential opening, the sync engine's transition
// lock, policy read and push, the account's cookie, the mesh label follow-up); an empty hook
// falls back to the behaviour documented beside it. Filled once before the dispatcher serves
// commands, read concurrently afterwards. Kept beside AppState rather than in it so that
// wiring them does not touch the state every file includes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/models/host.hpp"
#include "app/models/wire/sync_action.hpp"
#include "app/services/coverage_policy.hpp"
#include "app/services/vault_crypto_v2.hpp"
#include "kt/result.hpp"

namespace kt {

struct AppState;

inline constexpr std::string_view kVaultLocked = "Vault is locked";
inline constexpr std::string_view kSyncUnavailable = "Sync engine is not available";

struct RegistryHooks {
  // VaultService::key_snapshot. Empty: the vault holds no key ("Vault is locked").
  std::function<Result<VaultKey>()> key_snapshot;
  // VaultService::decrypt_host_credentials. Empty: opens the sealed credentials with
  // key_snapshot when there is a key, and sets credentialsLocked from what stays sealed.
  std::function<Host(Host)> decrypt_host_credentials;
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
  // MeshService::maybe_sync_self_display_label(host id, label). Empty: nothing to follow.
  std::function<void(const std::string&, const std::string&)> maybe_sync_self_display_label;

  std::mutex transition_mu;  // the fallback local-transition lock
};

// Installs the hooks of one application state (start-up once; tests their own); nullptr
// removes them again.
void set_registry_hooks(const AppState& state, std::shared_ptr<RegistryHooks> hooks);
// The hooks of this state (a shared fallback set when none were installed).
RegistryHooks& registry_hooks(AppState& state);

// Each hook with its fallback applied.
Result<VaultKey> key_snapshot(AppState& state);
Host decrypt_host_credentials(AppState& state, Host host);
std::shared_ptr<void> local_transition_guard(AppState& state);
Result<CoveragePolicy> coverage_policy(AppState& state);

// The gate of sealed command bodies for SSH session starts
// (SessionManagerOptions::command_bodies_readable): the policy reader's error text,
// "COMMAND_BODY_UNAVAILABLE" while the account's policy is active and the vault is locked, else
// ok. Reads this state's installed hooks, database and vault without keeping them alive.
std::function<Status()> command_bodies_gate(const AppState& state);

}  // namespace kt

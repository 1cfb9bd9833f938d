// The post-unlock steps of the vault commands, shared with the rotation and reset commands.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "app/models/sync/vault_meta.hpp"
#include "app/services/vault_secret.hpp"
#include "kt/result.hpp"

namespace kt {

struct AppState;
class ShellApi;
class KeychainService;
struct RegistryHooks;

// The vault_unlock sequence (also the remembered-password unlock): account permit, recorded
// password change, unlock, vault id settling, and the two background tasks.
Status run_vault_unlock(AppState& state, ShellApi& app, std::string_view password);
// After a cloud unlock: telemetry, the forced pull after a rebuild, the credential upgrade.
void finish_unlock(AppState& state, ShellApi& app, bool rebuilt);
// Starts the post-unlock credential upgrade without waiting for it.
void spawn_post_unlock_credential_upgrade(AppState& state, ShellApi& app);
// Waits until no post-unlock background task runs; false when the limit passed first.
bool wait_vault_background_idle(std::chrono::milliseconds limit);

// Lets the registry commands reach the vault: fills the key snapshot and host credential
// opening of a hook set from the state's vault (nothing without one).
void add_vault_registry_hooks(RegistryHooks& hooks, const AppState& state);

// Keychain steps of the password-change commands; each blocks on D-Bus (and the check on
// Argon2id), so run them on an executor worker.
// Whether a password is remembered (the password itself is dropped at once).
bool keychain_has_password(const KeychainService& keychain);
// After a password change: remembers the new password, or forgets the entry when none is given.
Status keychain_replace_password(const KeychainService& keychain, std::optional<std::string_view> password);
// The remembered password when it still opens the vault of this metadata; nothing otherwise.
std::optional<SecretBytes> remembered_password_for(const KeychainService& keychain, const VaultMeta& meta);
// Remembers the password when `remember` is set, else forgets the entry.
Status update_remembered_password(const KeychainService& keychain, std::string_view password, bool remember);

}  // namespace kt

// The vault commands' entry into the unlock sequence (VaultUnlock), shared with the rotation and
// reset commands, and the keychain steps of the password-change commands.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "app/models/sync/vault_meta.hpp"
#include "app/services/vault/vault_secret.hpp"
#include "app/services/vault/vault_unlock.hpp"
#include "kt/result.hpp"

namespace kt {

struct AppState;
class ShellApi;
class KeychainService;

// vault_unlock (also the remembered-password unlock): the account permit, held while
// VaultUnlock runs the sequence.
Status run_vault_unlock(AppState& state, ShellApi& app, std::string_view password);
// VaultUnlock::finish_unlock over the state's services.
void finish_unlock(AppState& state, ShellApi& app, bool rebuilt);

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

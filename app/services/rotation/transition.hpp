// Transition: one open vault password change, and its marker file beside the user's database.
// The marker holds two sealed copies so that a crash at any step can be resolved at the next
// unlock: the whole record under the new generation's database key (enough to finish), and a
// small recovery record under the old generation's key (enough to cancel the request at the
// backend). Every write replaces the file atomically (temporary file, fsync, rename, fsync of
// the directory), so a reader sees the previous marker or the new one, never a partial file.
//
// Blocking file and Argon2id work: run it on an executor worker, never on the main thread.
// No locks of its own; each call works on its own copy of the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/models/sync/vault_meta.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/result.hpp"

namespace kt::rotation {

inline constexpr std::string_view kEnterNewPassword = "Enter the new vault password to recover this password change";
inline constexpr std::string_view kInvalidRecoveryMarker = "Invalid recovery marker";
inline constexpr std::string_view kInvalidTransitionPath = "Invalid transition path";

struct Transition {
  std::optional<std::string> account;
  VaultKey old_key = VaultKey::legacy(SecretBytes(32));
  VaultKey new_key = VaultKey::legacy(SecretBytes(32));
  std::optional<VaultMeta> old_meta;
  VaultMeta meta;
  std::string old_vault_id;  // empty when the device had none
  std::string request_id;    // empty for a transition a following device wrote
  std::optional<std::string> rotation_id;
  std::string secret;  // the approval secret; empty for a following device
  bool committing = false;
  std::optional<std::string> remembered_password;

  Transition() = default;
  Transition(const Transition&) = default;
  Transition& operator=(const Transition&) = default;
  Transition(Transition&&) noexcept = default;
  Transition& operator=(Transition&&) noexcept = default;
  // The approval secret and the remembered password are wiped with the record.
  ~Transition();

  // The marker file at `path` (the database path followed by ".vault-transition").
  Status persist(const std::string& path) const;
  static Result<std::optional<Transition>> load_with_password(const std::string& path, std::string_view password);

  // The whole record as compact JSON, members in declaration order. Holds key material: the
  // caller wipes it.
  std::string to_json_text() const;
  static Result<Transition> parse(std::string_view text);
};

// What the old password recovers: enough to cancel the request.
struct OldRecovery {
  std::optional<std::string> account;
  std::string request_id;
  std::optional<std::string> rotation_id;
  std::string secret;
  bool committing = false;

  ~OldRecovery();
  OldRecovery() = default;
  OldRecovery(const OldRecovery&) = default;
  OldRecovery& operator=(const OldRecovery&) = default;
  OldRecovery(OldRecovery&&) noexcept = default;
  OldRecovery& operator=(OldRecovery&&) noexcept = default;

  static Result<OldRecovery> parse(std::string_view text);
  // None when there is no marker, or when the password is the new one (it opens the full
  // record); otherwise the recovery record or the opening error.
  static Result<std::optional<OldRecovery>> read(const std::string& path, std::string_view password);
};

// The content of the marker file.
struct SealedTransition {
  std::string old_sealed;
  std::string new_sealed;
  std::optional<VaultMeta> old_meta;
  std::optional<VaultMeta> new_meta;

  std::string to_json_text() const;
  static Result<SealedTransition> parse(std::string_view text);
  // None when there is no marker file.
  static Result<std::optional<SealedTransition>> read(const std::string& path);
};

// The recovery step run with the password the user typed: the full record when the password
// opens it (a follower's record only when the password also opens its new generation), none
// without a marker, else the opening error.
Result<std::optional<Transition>> recover_with_new_password(const std::string& path, std::string_view password);

}  // namespace kt::rotation

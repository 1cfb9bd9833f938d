// VaultService: the one object that knows whether the credential vault is set up, locked or
// unlocked. It holds the unlocked VaultKey, the local VaultConfig and the status, keys the
// per-user database with the vault's database key, and seals and opens single values for
// every other subsystem.
//
// Threads: shared by reference from start-up to exit. Every method may block (Argon2id, file
// and database work) and runs on executor workers, never on the GTK main thread. The four
// state fields sit behind their own reader-writer locks, each held only for a copy or a
// replacement (never two at once, never during derivation or database work). Installs (every
// operation that keys, converts, rebuilds or relocks the database and then holds a key) are
// serialised by one install mutex, so two unlocks can never work on the same temporary
// files at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/models/host.hpp"
#include "app/models/sync/vault_meta.hpp"
#include "app/models/vault_config.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/result.hpp"

namespace kt {

class DatabaseService;

enum class VaultStatus : std::uint8_t { NotSetup, Locked, Unlocked };
// "not_setup", "locked", "unlocked".
std::string_view to_string(VaultStatus s);

// Error texts other parts of the program recognise.
namespace vault_errors {
inline constexpr const char* kLocked = "Vault is locked";
inline constexpr const char* kInvalidPassword = "Invalid password";
inline constexpr const char* kLocalMetaMissing = "Local vault metadata is missing";
inline constexpr const char* kAlreadySetUp = "A vault already exists on this device; unlock it instead";
}  // namespace vault_errors

class VaultService {
 public:
  explicit VaultService(std::shared_ptr<DatabaseService> db);

  // ---- state and configuration -------------------------------------------------------------
  static std::pair<std::optional<VaultConfig>, VaultStatus> load_config_from_db(DatabaseService& db);
  // After the account switched databases: forget every key, reload, stay locked.
  void reload_from_db();
  bool is_unlocked() const;
  VaultStatus status() const;
  Result<VaultKey> key_snapshot() const;
  std::optional<std::string> get_vault_id() const;
  std::optional<std::string> get_verifier() const;
  std::optional<VaultConfig> config() const;
  Status set_vault_id(const std::string& vault_id);
  Result<std::string> ensure_vault_id();
  Result<VaultMeta> local_meta();
  // The format-floor check of every metadata that comes from outside.
  Status accept_meta(const VaultMeta& meta) const;
  static VaultConfig config_for(const VaultMeta& meta, std::uint32_t timeout_minutes);
  Result<bool> try_adopt_cloud_vault_id(const VaultMeta& cloud);

  Result<std::string> seal(std::string_view plaintext, const Coord& coord) const;
  Result<std::string> open(std::string_view value, const Coord& coord) const;
  // Opens a host's three sealed credentials in place (store "hosts", path ssh_config/<field>)
  // where it can; returns the host's credentialsLocked flag. Never fails.
  bool decrypt_host_credentials(const std::string& host_id, std::optional<std::string>& password,
                                std::optional<std::string>& private_key, std::optional<std::string>& passphrase) const;
  // The host as the interface gets it: credentials opened where possible, credentials_locked set.
  Host decrypt_host_credentials(Host host) const;
  // The same with a key taken elsewhere (nothing opens without one): the one way host
  // credentials are opened.
  static Host open_host_credentials(const Result<VaultKey>& key, Host host);
  // One stored credential of a host opened with that key: its plaintext, or nothing when it is
  // not sealed, the vault is locked or it does not open (the stored text then stands).
  static std::optional<std::string> open_host_credential(const Result<VaultKey>& key, std::string_view stored,
                                                         std::string_view host_id, const char* field);

  // ---- key installation and rotation hooks -------------------------------------------------
  static Result<VaultKey> key_for_meta(const VaultMeta& meta, std::string_view password);
  Result<VaultKey> local_key_for_password(std::string_view password) const;
  Result<bool> password_matches_unlocked(std::string_view password) const;
  Status open_with_key(VaultKey key, VaultConfig config);
  // The rebuilt flag: the local database belonged to another key and was rebuilt empty (the
  // old files are kept beside it, see mismatch_backup_suffix).
  Result<bool> persist_unlock_state(VaultKey key, const VaultMeta& meta, std::uint32_t timeout_minutes);
  Status unlock_existing_with_meta(const VaultMeta& meta, std::string_view password);
  Result<bool> unlock_with_cloud_meta(const VaultMeta& meta, std::string_view password, std::uint32_t timeout_minutes);
  Status install_reset_generation(VaultKey key, const VaultMeta& meta, std::uint32_t timeout_minutes);
  Status suspend_for_rotation();
  std::optional<VaultKey> receiver_old_key() const;
  // `kept_entities`: the queued edits that stay on this device (rewrap_vault_fields), asked
  // once the new key opens the database.
  using KeptEntities = std::function<Result<std::set<std::string>>()>;
  Status install_rotation(const VaultKey& old_key, VaultKey new_key, const VaultMeta& new_meta,
                          const KeptEntities& kept_entities = {});

  // ---- create, unlock, lock ----------------------------------------------------------------
  // Refused unless the vault is not set up: it never re-keys or recreates an existing vault.
  Result<VaultConfig> create_vault(std::string_view password, std::uint32_t timeout_minutes);
  Status unlock(std::string_view password);
  Status lock();

  // ---- cloud ---------------------------------------------------------------------------------
  struct SampleUnlock {
    VaultMeta meta;
    bool rebuilt = false;
  };
  Result<SampleUnlock> unlock_with_sample(std::string_view password, std::string_view sample,
                                          std::uint32_t timeout_minutes);
  // 1 legacy key, 2 generation key, nothing while locked.
  std::optional<std::uint32_t> key_format() const;

  // ---- legacy routines -----------------------------------------------------------------------
  static Result<SecretBytes> derive_key_static(std::string_view password);
  static Result<std::string> encrypt_with_key_static(std::string_view plaintext, const SecretBytes& key);
  static Result<std::string> decrypt_with_key_static(std::string_view body, const SecretBytes& key);

  std::shared_ptr<DatabaseService> db() const { return db_; }

  // The files of a database that no longer matches the account's vault are renamed with this
  // suffix (and the time in milliseconds) before an empty database takes their place.
  static constexpr const char* kMismatchSuffix = ".vault-mismatch-";

 private:
  bool holds(const VaultKey& key) const;
  void hold(VaultKey key, std::optional<VaultConfig> config);
  // The install steps proper; the caller holds install_mu_.
  Status open_with_key_locked(VaultKey key, VaultConfig config);
  Result<std::pair<bool, VaultConfig>> persist_unlock_state_locked(VaultKey key, const VaultMeta& meta,
                                                                   std::uint32_t timeout_minutes);
  Result<std::filesystem::path> floor_path() const;
  Status set_aside_mismatched_db();

  std::shared_ptr<DatabaseService> db_;

  mutable std::shared_mutex key_mu_;
  std::optional<VaultKey> key_;
  mutable std::shared_mutex config_mu_;
  std::optional<VaultConfig> config_;
  mutable std::shared_mutex old_key_mu_;
  std::optional<VaultKey> old_key_;
  mutable std::shared_mutex status_mu_;
  VaultStatus status_ = VaultStatus::Locked;

  std::mutex install_mu_;
};

}  // namespace kt

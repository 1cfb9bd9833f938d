// SyncService: push and pull through the sync endpoint. Start-up builds it with its own HTTP
// client base and the device id as its client id; the engine arrives with the sync subsystem.
//
// The vault hooks below (sync_service_vault.cpp) are what the vault commands ask of the sync
// engine and of the rotation and coverage work. Until those arrive they answer for this device
// alone: no cloud generation is known unless recorded, nothing is pushed or pulled (the push
// and pull fail with a network error), and the local guards are real (rotation marker file,
// format floor, coverage lock). Thread-safe; every hook may block (run it on an executor
// worker).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/models/wire/sync_error.hpp"
#include "app/models/wire/vault_meta.hpp"
#include "kt/result.hpp"
#include "kt/runtime/once_slot.hpp"

namespace kt {

class DatabaseService;
class VaultService;
class AuthService;
class KeychainService;
class ShellApi;

// The sync engine's view of the account's vault generation.
struct GenerationState {
  std::optional<wire::VaultMeta> cloud_vault_meta;  // the newest cloud metadata seen
  bool requires_password = false;                   // a vault change needs the password typed in
};

class SyncService {
 public:
  SyncService(std::shared_ptr<DatabaseService> db, std::shared_ptr<VaultService> vault,
              std::shared_ptr<AuthService> auth, std::string base_url)
      : db_(std::move(db)), vault_(std::move(vault)), auth_(std::move(auth)), base_url_(std::move(base_url)) {}

  SyncService& with_client_id(std::string id) {
    client_id_ = std::move(id);
    return *this;
  }
  void set_keychain(std::shared_ptr<KeychainService> keychain) { keychain_ = std::move(keychain); }
  void set_app_handle(ShellApi* app) { app_.set(std::make_shared<ShellApi*>(app)); }
  // Cancels a pending vault rotation or reset at quit; nothing pending is a no-op.
  void cancel_rotation_on_quit() {}

  const std::string& base_url() const { return base_url_; }
  const std::string& client_id() const { return client_id_; }

  // ---- vault hooks ----
  // The setting that mirrors the cloud settings document.
  static constexpr std::string_view kCloudSettingsKey = "cloud_settings_v1";
  static constexpr std::string_view kTransitionOpen = "Finish or cancel the vault password change first";
  static constexpr std::string_view kCoverageBusy = "COVERAGE_BUSY";

  struct Upgraded {
    std::uint64_t hosts = 0;
    std::uint64_t identities = 0;
  };
  // Held while a coverage operation (or vault_lock) must not overlap another; dropping it
  // releases the coverage lock.
  using CoverageGuard = std::shared_ptr<void>;

  GenerationState generation_state() const;
  // The engine's bookkeeping of what the cloud reported.
  void record_generation_state(GenerationState state);
  wire::SyncResult<void> refresh_generation();
  // kTransitionOpen while a password change or reset is open on this device.
  Status ensure_no_local_transition() const;
  // True when a recorded password change was recovered with this password.
  Result<bool> recover_transition(std::string_view password);
  Status finish_rotation();
  // VaultService::unlock; with exactly "Local vault metadata is missing" it unlocks against the
  // account's cloud metadata instead.
  Status unlock_local_vault(std::string_view password);
  // The floor check of cloud metadata; the caller tells the page "vault:downgradeRejected" on
  // the VaultDowngradeRejected code.
  wire::SyncResult<void> accept_cloud_meta(const wire::VaultMeta& meta);
  // Writes the metadata into the mirrored settings document, then pushes it.
  wire::SyncResult<void> publish_vault_meta(const wire::VaultMeta& meta);
  wire::SyncResult<Upgraded> upgrade_plaintext_credentials();
  wire::SyncResult<void> force_pull();
  static constexpr std::string_view kCoverageResumeRequired = "COVERAGE_RESUME_REQUIRED";
  // The setting that marks an unfinished coverage operation of this account.
  static constexpr std::string_view kCoverageOperationKey = "coverage_operation_v1";
  // Whether the account may be left now: kCoverageBusy while coverage work holds the lock;
  // with the vault unlocked, kCoverageResumeRequired while an operation is recorded.
  Status coverage_can_leave_account();
  // Without waiting; kCoverageBusy when held elsewhere.
  Result<CoverageGuard> coverage_transition_guard();
  // Waits for the coverage lock.
  CoverageGuard coverage_lock();
  // The vault-transition lock that host and snippet edits and vault transitions take; waits.
  std::shared_ptr<void> local_transition_guard();
  // Forgets what the engine knew of the signed-out account (the generation view).
  void clear_account_state();

 private:
  std::shared_ptr<DatabaseService> db_;
  std::shared_ptr<VaultService> vault_;
  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<KeychainService> keychain_;
  std::string base_url_;
  std::string client_id_;
  OnceSlot<ShellApi*> app_;

  mutable std::shared_mutex generation_mu_;
  GenerationState generation_;
  std::shared_ptr<std::mutex> coverage_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::mutex> transition_mu_ = std::make_shared<std::mutex>();
};

}  // namespace kt

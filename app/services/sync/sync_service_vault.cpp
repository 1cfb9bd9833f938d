// The vault hooks of SyncService: the local guards of the rotation and coverage work (inactive
// policies, real locks and files), the unlock against cloud metadata and the floor check.
#include <filesystem>
#include <system_error>

#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_format_floor.hpp"
#include "app/services/vault/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {
GenerationState SyncService::generation_state() const {
  std::shared_lock lk(generation_mu_);
  return generation_;
}

void SyncService::record_generation_state(GenerationState state) {
  std::unique_lock lk(generation_mu_);
  generation_ = std::move(state);
}

wire::SyncResult<void> SyncService::refresh_generation() {
  // Nothing to probe without the engine; the recorded view stands.
  return {};
}

Status SyncService::ensure_no_local_transition() const {
  if (!db_) return ok();
  auto marker = db_->rotation_marker_path();
  if (!marker) return fail(marker.error());
  std::error_code ec;
  const bool open = std::filesystem::exists(*marker, ec);
  if (ec) return fail(ec.message());
  if (open) return fail(std::string(kTransitionOpen));
  return ok();
}

Result<bool> SyncService::recover_transition(std::string_view) {
  // No password change can be recorded before the rotation work exists.
  return false;
}

Status SyncService::finish_rotation() { return ok(); }

Status SyncService::unlock_local_vault(std::string_view password) {
  if (!vault_) return fail(vault_errors::kLocked);
  TRY(ensure_no_local_transition());
  auto r = vault_->unlock(password);
  if (!r && r.error().message == vault_errors::kLocalMetaMissing) {
    if (auto cloud = generation_state().cloud_vault_meta) {
      LOG_INFO("[Sync] Local vault metadata missing, unlocking from cloud meta vault_id:{}", cloud->vault_id);
      return vault_->unlock_existing_with_meta(*cloud, password);
    }
  }
  return r;
}

wire::SyncResult<void> SyncService::accept_cloud_meta(const wire::VaultMeta& meta) {
  if (!db_) return std::unexpected(wire::SyncError::database("no database"));
  auto path = db_->vault_floor_path();
  if (!path) return std::unexpected(wire::SyncError::database(path.error().message));
  if (auto r = vault_format_floor::accept(*path, meta); !r) {
    if (r.error().code == vault_format_floor::kCodeDowngradeRejected)
      return std::unexpected(wire::SyncError::vault_downgrade_rejected());
    return std::unexpected(wire::SyncError::database(r.error().message));
  }
  return {};
}

Status SyncService::coverage_can_leave_account() {
  // Held only while checking: coverage work that starts afterwards is the caller's to exclude.
  if (!coverage_mu_->try_lock()) return fail(std::string(kCoverageBusy));
  std::lock_guard held(*coverage_mu_, std::adopt_lock);
  if (!vault_ || !vault_->is_unlocked() || !db_) return ok();
  auto op = db_->get_setting(kCoverageOperationKey);
  if (!op) return fail(op.error());
  if (*op) return fail(std::string(kCoverageResumeRequired));
  return ok();
}

Result<SyncService::CoverageGuard> SyncService::coverage_transition_guard() {
  auto mu = coverage_mu_;
  if (!mu->try_lock()) return fail(std::string(kCoverageBusy));
  return CoverageGuard(mu.get(), [mu](void*) { mu->unlock(); });
}

SyncService::CoverageGuard SyncService::coverage_lock() {
  auto mu = coverage_mu_;
  mu->lock();
  return CoverageGuard(mu.get(), [mu](void*) { mu->unlock(); });
}

}  // namespace kt

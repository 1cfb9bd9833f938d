// The vault hooks of SyncService: the coverage guards and the floor check of cloud metadata.
// The generation checks and the rotation work live in app/services/rotation/.
#include <filesystem>
#include <system_error>

#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_format_floor.hpp"
#include "app/services/vault/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {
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

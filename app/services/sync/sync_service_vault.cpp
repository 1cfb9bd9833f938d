// The vault hooks of SyncService: the coverage guards, the coverage policy with its adoption and
// request steps, the unlock against cloud metadata and the floor check. The generation checks and
// the rotation work live in app/services/rotation/.
#include <filesystem>
#include <system_error>

#include "app/services/coverage/coverage_hooks.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_format_floor.hpp"
#include "app/services/vault/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {
// Checks the metadata against the floor file kept at the database's vault floor path. With "2" in
// that file, metadata with verifier_v 1 comes back as a downgrade rejection, and a reply refused
// this way must not reach coverage adoption.
wire::SyncResult<void> SyncService::accept_cloud_meta(const wire::VaultMeta& meta) {
  if (!db_) return std::unexpected(wire::SyncError::database("no database"));
  auto path = db_->vault_floor_path();
  if (!path) return std::unexpected(wire::SyncError::database(path.error().message));
  if (auto r = vault_format_floor::accept(*path, meta); !r) {
    // Only this code means the cloud offered an older format; any other failure is reported as a
    // database error.
    if (r.error().code == vault_format_floor::kCodeDowngradeRejected)
      return std::unexpected(wire::SyncError::vault_downgrade_rejected());
    return std::unexpected(wire::SyncError::database(r.error().message));
  }
  return {};
}

Status SyncService::coverage_can_leave_account() {
  // Held only while checking: coverage work that starts afterwards is the caller's to exclude.
  if (!coverage_mu_->try_lock()) return fail(std::string(kCoverageBusy));
  // Adopts the mutex try_lock has already taken, so every return below releases it.
  std::lock_guard held(*coverage_mu_, std::adopt_lock);
  if (!vault_ || !vault_->is_unlocked() || !db_) return ok();
  auto op = db_->get_setting(kCoverageOperationKey);
  if (!op) return fail(op.error());
  // Any stored operation blocks leaving, whatever its value.
  if (*op) return fail(std::string(kCoverageResumeRequired));
  return ok();
}

Result<SyncService::CoverageGuard> SyncService::coverage_transition_guard() {
  auto mu = coverage_mu_;
  if (!mu->try_lock()) return fail(std::string(kCoverageBusy));
  // The deleter holds its own reference to the mutex, so the mutex outlives the guard even if the
  // service goes first.
  return CoverageGuard(mu.get(), [mu](void*) { mu->unlock(); });
}

SyncService::CoverageGuard SyncService::coverage_lock() {
  auto mu = coverage_mu_;
  // Passes a callback that cancels requests in flight. A null guard means the lock was not
  // obtained, so callers must test it.
  if (!SyncRequestDeadline::lock(*mu, [this] { cancel_requests_in_flight(); })) return nullptr;
  return CoverageGuard(mu.get(), [mu](void*) { mu->unlock(); });
}

}  // namespace kt

namespace kt {

SyncService::CoverageGuard SyncService::try_coverage_lock() {
  auto mu = coverage_mu_;
  if (!mu->try_lock()) return nullptr;
  return CoverageGuard(mu.get(), [mu](void*) { mu->unlock(); });
}

Status SyncService::coverage_can_start_transition() {
  if (!db_) return ok();
  if (TRY(db_->get_setting(kCoverageOperationKey))) return fail(std::string(kCoverageResumeRequired));
  // Unlike the operation key, this flag blocks only when it is exactly "true"; an absent or
  // different value passes.
  if (TRY(db_->get_setting(coverage::kRecoveryRequiredKey)) == std::optional<std::string>("true"))
    return fail(std::string(kCoverageResumeRequired));
  return ok();
}

Result<std::string> SyncService::coverage_floor_path() const {
  if (!db_) return fail("Database path lock poisoned");
  auto marker = TRY(db_->rotation_marker_path());
  // Swaps only the last extension, so a marker "dir/a.x" gives "dir/a.vault-coverage" in the same
  // directory.
  return std::filesystem::path(marker).replace_extension("vault-coverage").string();
}

Result<CoveragePolicy> SyncService::coverage_policy() const { return read_floor(TRY(coverage_floor_path())); }

Status SyncService::inspect_coverage(const wire::SyncResponse& reply) {
  if (reply.status != 0 || !db_) return ok();
  for (const auto& r : reply.data) {
    const auto* p = r.as<wire::SyncActionResult::Pull>();
    if (!p) continue;
    // A pull without coverage is offered as a default policy, not skipped, so adopt also gets to
    // judge its absence.
    const auto offered = p->vault_coverage ? CoveragePolicy::from_wire(*p->vault_coverage) : CoveragePolicy{};
    const auto floor = TRY(coverage_floor_path());
    const bool unlocked = vault_ && vault_->is_unlocked();
    TRY(coverage::adopt(*db_, floor, offered, unlocked));
  }
  return ok();
}

Result<nlohmann::json> SyncService::coverage_body(nlohmann::json body, bool include) {
  if (!db_) return body;
  // Read from the floor file on each call; a file that does not parse fails here, before anything
  // is sent.
  auto policy = TRY(coverage_policy());
  return coverage::body_step(*db_, policy, std::move(body), include);
}

Result<std::string> SyncService::coverage_readiness(bool probe) {
  if (!probe || !db_) return std::string();
  return coverage::readiness(*db_, TRY(coverage_floor_path()), get_state().pending_settings_push);
}

wire::SyncResult<void> SyncService::coverage_push_guard() const {
  auto floor = coverage_floor_path();
  if (!floor) return std::unexpected(wire::SyncError::database(floor.error().message));
  std::error_code ec;
  const bool unadopted = std::filesystem::exists(unadopted_marker_path(*floor), ec);
  // Must come before the marker test: on an error exists returns false, which would read as no
  // marker and let the push through.
  if (ec) return std::unexpected(wire::SyncError::database(ec.message()));
  if (unadopted) return std::unexpected(wire::SyncError::coverage_changed());
  return {};
}

}  // namespace kt

/*
 * Runs what surrounds a vault unlock: it first lets the sync service complete an interrupted key
 * transition, otherwise opens the local vault, then settles the vault id and starts follow-up
 * work. Checking the generation and wrapping credentials still stored as plaintext happen in
 * detached executor tasks, so their failures are logged and do not change the unlock result. A
 * process-wide counter tracks these tasks so that a caller can wait for them. After a rebuild, the
 * pull must succeed before the interface is told and the credential upgrade starts.
 */
#include "app/services/vault/vault_unlock.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/ports/shell_api.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/vault/vault_service.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

using wire::extract_vault_meta;

// The detached post-unlock tasks, counted so that tests (and exit) can wait for them.
struct Background {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};
Background& background() {
  static Background b;
  return b;
}
void spawn_counted(std::function<void()> task) {
  auto& b = background();
  {
    std::lock_guard lk(b.mu);
    // Counted before the task is handed over; otherwise a waiter could see zero while the task is
    // queued but not yet started.
    ++b.running;
  }
  executor().spawn([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {  // the count must still come down
      LOG_ERROR("[Vault] background task failed error:{}", e.what());
    }
    auto& bg = background();
    std::lock_guard lk(bg.mu);
    --bg.running;
    bg.cv.notify_all();
  });
}

void log_refresh_failure(const wire::SyncError& e) {
  LOG_INFO("[Vault] post-unlock generation check failed code:{}", to_string(e.code()));
}

}  // namespace

// Returns false when tasks are still running at the limit; it neither cancels them nor stops new
// ones from starting.
bool wait_vault_background_idle(std::chrono::milliseconds limit) {
  auto& b = background();
  std::unique_lock lk(b.mu);
  return b.cv.wait_for(lk, limit, [&] { return b.running == 0; });
}

VaultUnlock::VaultUnlock(std::shared_ptr<SyncService> sync, std::shared_ptr<VaultService> vault,
                         std::shared_ptr<DatabaseService> db, std::shared_ptr<OnceSlot<AppTracker>> tracker)
    : sync_(std::move(sync)), vault_(std::move(vault)), db_(std::move(db)), tracker_(std::move(tracker)) {}

void VaultUnlock::track_unlocked() {
  if (auto tracker = tracker_ ? tracker_->get() : nullptr) tracker->track("vault_unlocked");
}

// Prefers the metadata held by the sync service and falls back to the stored cloud settings. A
// failed read and a missing setting both give nothing, so unlock() treats them as having no cloud
// vault.
std::optional<VaultMeta> VaultUnlock::cloud_meta() const {
  if (auto m = sync_->generation_state().cloud_vault_meta) return m;
  auto text = db_->get_setting(SyncService::kCloudSettingsKey);
  if (!text || !*text) return std::nullopt;
  return extract_vault_meta(**text);
}

void VaultUnlock::spawn_post_unlock_credential_upgrade(ShellApi& app) {
  auto sync = sync_;
  // The shared pointer is copied, so the task does not need this object, but app is held by
  // reference and must outlive the task.
  spawn_counted([sync, &app] {
    auto r = sync->upgrade_plaintext_credentials();
    if (!r) {
      LOG_WARN("[Vault] post-unlock upgrade failed error:{}", r.error().message());
      return;
    }
    if (r->hosts == 0 && r->identities == 0) return;
    LOG_INFO("[Vault] post-unlock upgrade wrapped hosts:{} identities:{}", r->hosts, r->identities);
    app.events().emit_to("main", "vault:plaintextUpgraded", {{"hosts", r->hosts}, {"identities", r->identities}});
  });
}

void VaultUnlock::finish_unlock(ShellApi& app, bool rebuilt) {
  track_unlocked();
  if (rebuilt) {
    // Pending edits and hosts only this device has are kept: only the confirmed forced
    // pull discards local work.
    if (auto pulled = sync_->pull_after_unlock(); !pulled) {
      LOG_WARN("[Vault] post-rebuild pull failed error:{}", pulled.error().message());
      return;
    }
    if (auto all = db_->get_all_settings()) app.events().emit("settings:changed", nlohmann::json(*all));
    app.events().emit("sync:pullCompleted", {{"forced", true}});
  }
  spawn_post_unlock_credential_upgrade(app);
}

Status VaultUnlock::unlock(ShellApi& app, std::string_view password) {
  auto& sync = *sync_;
  // A recovered transition takes the place of the normal unlock: finish_rotation() supplies the
  // result and the steps below are skipped. TRY returns early if the recovery itself fails.
  if (TRY(sync.recover_transition(password))) return sync.finish_rotation();

  LOG_INFO("[Vault] vault_unlock");
  if (auto r = sync.unlock_local_vault(password); !r) {
    LOG_WARN("[Vault] vault_unlock failed error:{}", r.error().message);
    return r;
  }
  LOG_INFO("[Vault] vault_unlock ok");
  track_unlocked();

  auto& vault = *vault_;
  if (auto cloud = cloud_meta()) {
    auto adopted = vault.try_adopt_cloud_vault_id(*cloud);
    if (!adopted) LOG_WARN("[Vault] try_adopt_cloud_vault_id failed error:{}", adopted.error().message);
    // An id is created only when adoption did not happen and none exists; an existing local id
    // stands. Failures here are only logged, because the vault is already open.
    if ((!adopted || !*adopted) && !vault.get_vault_id()) {
      if (auto id = vault.ensure_vault_id(); !id)
        LOG_WARN("[Vault] ensure_vault_id failed error:{}", id.error().message);
    }
  } else if (auto id = vault.ensure_vault_id(); !id) {
    LOG_WARN("[Vault] ensure_vault_id failed error:{}", id.error().message);
  }

  // A local copy lets the task capture the shared pointer instead of this object.
  auto hooks = sync_;
  spawn_counted([hooks] {
    if (auto r = hooks->refresh_generation(); !r) log_refresh_failure(r.error());
  });
  spawn_post_unlock_credential_upgrade(app);
  return ok();
}

}  // namespace kt

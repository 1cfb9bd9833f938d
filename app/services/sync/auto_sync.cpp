/*
 * Runs a sync cycle on a background thread at a fixed interval while the user is signed in, and
 * re-pushes waiting hosts once shortly after startup. A cycle checks the generation, sends what is
 * pending, then pulls only if nothing is left pending. A failed sending step does not stop it: the
 * first failure that counts is kept as the cycle's problem, recorded and announced at the end. The
 * returned status covers only the generation checks and the pull.
 */
#include "app/services/sync/auto_sync.hpp"

#include "app/models/wire_conversion.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/coverage_policy.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "kt/runtime/clock.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {

// Pushes the hosts one at a time, so one failure does not hold up the rest, and returns the first
// error that counts, if there is one. An empty token means the sync service's current session
// token.
std::optional<std::string> push_pending_hosts(SyncService& sync, DatabaseService& db, const std::string& token,
                                              bool startup) {
  const char* tag = startup ? "[Sync] startup" : "[AutoSync]";
  // Bound before the rows are read: after an account switch they go out under no other session.
  const std::string session = token.empty() ? sync.session_token() : token;
  auto pending = db.get_pending_hosts();
  if (!pending) {
    if (is_locked_db_error(pending.error().message)) {
      if (startup)
        LOG_INFO("[Sync] startup: pending-hosts probe deferred reason:vault_locked");
      else
        LOG_INFO("[AutoSync] pending-hosts probe deferred reason:vault_locked");
    } else if (startup) {
      LOG_WARN("[Sync] startup: get_pending_hosts failed error:{}", pending.error().message);
    } else {
      LOG_WARN("[AutoSync] get_pending_hosts failed error:{}", pending.error().message);
    }
    // A locked vault is logged as a mere deferral but still returned as an error, so the cycle it
    // happens in is recorded as not ok.
    return pending.error().message;
  }
  if (pending->empty()) {
    if (startup) LOG_INFO("[Sync] startup: no pending hosts");
    return std::nullopt;
  }
  if (startup)
    LOG_INFO("[Sync] startup: found {} pending host(s), re-pushing", pending->size());
  else
    LOG_INFO("[AutoSync] Re-pushing {} pending host(s)", pending->size());
  std::optional<std::string> first_error;
  for (const auto& h : *pending) {
    // Status 2 is a pending delete, which sends only the id; other rows go out in full.
    const bool is_delete = h.sync_status == 2;
    auto action =
        is_delete ? wire::SyncAction::remove(wire::EntityType::Host, h.id) : wire::SyncAction::upsert(host_to_wire(h));
    auto r = sync.push({std::move(action)}, session);
    if (!r) {
      if (startup)
        LOG_WARN("[Sync] startup re-push failed host:{} error:{}", h.id, r.error().message());
      else
        LOG_WARN("[AutoSync] Re-push failed host:{} error:{}", h.id, r.error().message());
      // A host refused for good stays here and is named on the Sync screen: no failure of this push.
      if (!first_error && !sync.host_refused(h.id)) first_error = r.error().message();
      continue;
    }
    if (r->dropped(h.id)) {
      // Its credentials stay here: the cloud did not take the row, so it stays pending.
      LOG_INFO("{} re-push kept local host:{} reason:credentials_not_synced", tag, h.id);
      continue;
    }
    if (startup)
      LOG_INFO("[Sync] startup re-push ok host:{} is_delete:{}", h.id, is_delete);
    else
      LOG_INFO("[AutoSync] Re-push ok host:{} is_delete:{}", h.id, is_delete);
    // A failed acknowledgement does not count as a push error, and at startup it is not logged
    // either.
    if (auto a = db.coverage_ack_host(h); !a && !startup)
      LOG_WARN("[AutoSync] Host acknowledgement deferred host_id:{} error:{}", h.id, a.error().message);
  }
  return first_error;
}

// Sends the settings as one object without the "coverage_" keys; when they cannot be read, no
// event goes out.
void emit_settings_changed(SyncService& sync, DatabaseService& db) {
  auto all = db.get_all_settings();
  if (!all) return;
  nlohmann::json payload = nlohmann::json::object();
  for (const auto& [k, v] : *all)
    if (!k.starts_with("coverage_")) payload[k] = v;
  sync.emit("settings:changed", payload);
}

AutoSyncService::AutoSyncService(std::shared_ptr<SyncService> sync, std::shared_ptr<AuthService> auth,
                                 std::shared_ptr<DatabaseService> db, std::chrono::seconds interval, Clock& clock)
    : sync_(std::move(sync)), auth_(std::move(auth)), db_(std::move(db)), interval_(interval), clock_(clock) {}

AutoSyncService::~AutoSyncService() { stop(); }

// The stop request cuts short the sleep between ticks, but a cycle already running is waited for.
// Must not be called from the ticker thread, which cannot join itself.
void AutoSyncService::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void AutoSyncService::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    LOG_INFO("[AutoSync] Starting service (interval: {}s)", interval_.count());
    const auto start = clock_.now();
    for (std::uint64_t tick = 0; !stop.stop_requested(); ++tick) {
      // Due times count from the start, not from the last cycle's end, so they do not drift, and
      // tick 0 runs at once. With a 60 s interval and a first cycle of 150 s, ticks 1 and 2 (due
      // at 60 and 120) run without a wait, and tick 3 waits until 180.
      const auto due = start + tick * interval_;
      if (auto now = clock_.now(); due > now && !clock_.sleep_for(stop, due - now)) return;
      if (!auth_ || !auth_->is_authenticated()) continue;
      if (auto r = sync_cycle(); !r) {
        if (is_locked_db_error(r.error().message))
          LOG_INFO("[AutoSync] cycle deferred reason:vault_locked");
        else
          LOG_WARN("[AutoSync] Error: {}", r.error().message);
      }
    }
  });
}

Status AutoSyncService::sync_cycle() {
  // Cycles never overlap, whether the ticker or the Sync screen starts them.
  std::lock_guard one(cycle_mu_);
  std::optional<std::string> problem;
  auto r = cycle_steps(problem);
  // The earlier step's problem wins over the final error. A cycle can return ok and still be
  // recorded with a problem, as when the notes fail but the pull succeeds.
  if (!problem && !r) problem = r.error().message;
  sync_->record_cycle(problem);
  sync_->emit("sync:cycleDone", {{"ok", !problem.has_value()}});
  return r;
}

Status AutoSyncService::cycle_steps(std::optional<std::string>& problem) {
  const std::string token = auth_ ? auth_->build_cookie_header().value_or("") : std::string();
  if (auto r = sync_->refresh_generation(); !r) return fail(r.error().message());
  if (auto r = sync_->ensure_generation_writable(); !r) return fail(r.error().message());
  problem = push_pending_hosts(*sync_, *db_, token, false);
  if (auto r = sync_->coverage_flush_entity_queues(); !r) {
    LOG_WARN("[AutoSync] Entity queues deferred error:{}", r.error().message);
    // Identities held back by the credential setting are the user's choice, not a failure.
    if (!problem && r.error().message != coverage_text::kCredentialSyncDisabled) problem = r.error().message;
  }
  // Only logged: a deferred upgrade neither marks the cycle as failed nor stops it.
  if (auto r = sync_->retry_pending_upgrades(token); !r)
    LOG_WARN("[AutoSync] credential upgrade deferred error:{}", r.error().message());
  if (auto r = sync_->sync_notes(token); !r) {
    LOG_WARN("[AutoSync] sync_notes failed error:{}", r.error().message());
    if (!problem) problem = r.error().message();
  }
  if (sync_->get_state().pending_count != 0) {
    LOG_INFO("[AutoSync] Skip pull - has pending changes");
    return ok();
  }
  LOG_INFO("[AutoSync] Executing pull...");
  if (auto r = sync_->pull(token); !r) {
    const auto text = r.error().message();
    if (is_locked_db_error(text))
      LOG_INFO("[AutoSync] pull deferred reason:vault_locked");
    else
      LOG_WARN("[AutoSync] Pull failed: {}", text);
    return fail(text);
  }
  LOG_INFO("[AutoSync] Pull completed successfully");
  sync_->emit("sync:pullCompleted");
  emit_settings_changed(*sync_, *db_);
  return ok();
}

// The task shares ownership of the services but holds the clock by reference, so the clock must
// outlive it.
void spawn_startup_repush(std::shared_ptr<SyncService> sync, std::shared_ptr<DatabaseService> db, Clock& clock,
                          std::stop_token stop) {
  executor().spawn([sync = std::move(sync), db = std::move(db), &clock, stop] {
    if (!clock.sleep_for(stop, std::chrono::seconds(5)) || stop.stop_requested()) {
      LOG_INFO("[Sync] startup re-push cancelled: the application is exiting");
      return;
    }
    // The empty token picks the session current when the task runs, not when it was spawned. The
    // result is dropped, so failures show only in the log.
    push_pending_hosts(*sync, *db, "", true);
  });
}

}  // namespace kt

/*
 * Turns the services held by AppState into the set of callbacks through which an account change
 * reaches the rest of the application. A callback is set only when its services exist, except the
 * mesh one, which has a fallback that just clears the user scope. Services that lead back to the
 * account service are held weakly and locked at the time of the call; if they are gone, the
 * callback does nothing or returns a neutral value. Others, such as the database and the vault,
 * are kept alive by the callbacks. The order of steps matters most in clear_user_data, which
 * pushes, reports and only then clears.
 */
#include "app/main/account_wiring.hpp"

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/main/exit_teardown.hpp"
#include "app/main/share_account.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/share/share_broker.hpp"
#include "app/services/database/database.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "app/services/sftp/sftp_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "app/services/vault/vault_service.hpp"
#include "app/services/vpn/vpn_service.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// What the sign-out's push left here, by kind, in the log and on the page.
void report_unsent_at_sign_out(SyncService& sync) {
  // Needs the local data still in place, so it has to run before the database is cleared.
  auto left = sync.unsent_changes();
  if (!left) {
    LOG_WARN("[Auth] Sign-out could not count what was not sent error:{}", left.error().message);
    return;
  }
  std::string kinds;
  for (const char* kind : {"hosts", "groups", "identities", "snippets", "notes"}) {
    const auto n = (*left)[kind].get<std::uint64_t>();
    // Kinds with a zero count are left out: two hosts and one note give "hosts:2 notes:1". An
    // empty string therefore means that nothing is left, and neither the log nor the page is told.
    if (n > 0) kinds += fmt::format("{}{}:{}", kinds.empty() ? "" : " ", kind, n);
  }
  if (kinds.empty()) return;
  LOG_WARN("[Auth] Sign-out push incomplete: changes not sent ({}) stay pending on this device and go out after the "
           "next sign-in",
           kinds);
  // The page receives the full counts, zeros included, not the shortened text of the log line.
  sync.emit_ordered("sync:signOutUnsent", *left);
}

}  // namespace

AccountNeighbours account_neighbours_from(const AppState& s) {
  AccountNeighbours n;
  n.paths = s.paths;
  // The mesh and sync services hold the account service: weak, so the three do not keep one
  // another alive in a cycle.
  if (s.mesh) {
    n.mesh_begin_account_change = [weak = std::weak_ptr<MeshService>(s.mesh),
                                   paths = s.paths]() -> Result<AccountNeighbours::Guard> {
      // Once the mesh service is gone this does what the branch without a mesh does: clear the
      // user scope and succeed with an empty guard. An empty guard is therefore no sign of failure
      // here; only the Result is.
      if (auto mesh = weak.lock()) return mesh->begin_account_change();
      if (paths) paths->clear_user();
      return AccountNeighbours::Guard{};
    };
  } else {
    // No mesh to hand over: giving up the account is only giving up the user scope.
    n.mesh_begin_account_change = [paths = s.paths]() -> Result<AccountNeighbours::Guard> {
      if (paths) paths->clear_user();
      return AccountNeighbours::Guard{};
    };
  }

  if (s.sync) {
    std::weak_ptr<SyncService> sync = s.sync;
    n.coverage_can_leave_account = [sync]() -> Status {
      auto p = sync.lock();
      // With no sync service left there is nothing to hold the account back, so the answer is ok.
      return p ? p->coverage_can_leave_account() : ok();
    };
    n.try_coverage_lock = [sync]() -> AccountNeighbours::Guard {
      auto p = sync.lock();
      // A dummy that is not null, because below null is what a refused guard turns into. A sync
      // service that has gone away must not look like a lock that could not be taken.
      if (!p) return std::make_shared<int>(0);
      auto g = p->coverage_transition_guard();
      return g ? *g : nullptr;
    };
    n.coverage_lock = [sync]() -> AccountNeighbours::Guard {
      auto p = sync.lock();
      return p ? p->coverage_lock() : nullptr;
    };
    n.local_transition_guard = [sync]() -> AccountNeighbours::Guard {
      auto p = sync.lock();
      return p ? p->local_transition_guard() : nullptr;
    };
    n.ensure_no_local_transition = [sync]() -> Status {
      auto p = sync.lock();
      return p ? p->ensure_no_local_transition() : ok();
    };
    n.drop_pending_transitions = [sync] {
      if (auto p = sync.lock()) p->drop_pending_transitions();
    };
    n.clear_sync_account_state = [sync] {
      if (auto p = sync.lock()) p->clear_account_state();
    };
    // Needs no sync service: the returned guard owns the deadline object, so the deadline lives
    // exactly as long as the caller keeps the guard or a copy of it.
    n.bound_sync_work = [](std::chrono::steady_clock::time_point until) -> AccountNeighbours::Guard {
      return std::make_shared<SyncRequestDeadline>(until);
    };
    n.cancel_sync_requests = [sync] {
      if (auto p = sync.lock()) p->cancel_requests_in_flight();
    };
  }

  if (s.share_broker && s.active_shares && s.auth) {
    // Built once and copied into both callbacks, so ending shares and retrying the ones left
    // behind work on the same broker and the same list of active shares.
    const ShareEnder shares(s.share_broker, s.active_shares, s.auth);
    n.revoke_shares = [shares](std::chrono::steady_clock::time_point until) { shares.account_changes(until); };
    n.retry_left_shares = [shares, weak = std::weak_ptr<AuthService>(s.auth)](bool account_known) {
      auto auth = weak.lock();
      if (!auth) return;
      // The time limit is computed inside the spawned work, so any delay before it starts is not
      // taken from the request's own allowance.
      auth->spawn([shares, account_known] {
        shares.session_arrived(account_known, std::chrono::steady_clock::now() + ShareBroker::kRequestLimit);
      });
    };
  }
  if (s.session_manager) n.cancel_ssh_sessions = [sm = s.session_manager] { (void)sm->cancel_all(); };
  if (s.port_forward) n.stop_port_forwards = [pf = s.port_forward] { pf->stop_all(); };
  // Weak as well: the terminals' bootstrap resolvers reach back to the account service.
  if (s.ssh)
    n.disconnect_ssh = [weak = std::weak_ptr<SshService>(s.ssh)] {
      if (auto ssh = weak.lock()) (void)ssh->disconnect_all();
    };
  if (s.pty)
    n.kill_ptys = [weak = std::weak_ptr<PtyService>(s.pty)] {
      if (auto pty = weak.lock()) pty->kill_all();
    };
  // Here and for the VPN the result is dropped: a failed disconnect does not stop the account
  // change.
  if (s.sftp) n.disconnect_sftp = [sftp = s.sftp] { (void)sftp->disconnect_all(); };
  if (s.vpn) n.stop_vpn = [vpn = s.vpn] { (void)vpn->stop(); };

  if (s.db) {
    auto db = s.db;
    // Push first: what the cloud takes now is safely there; what stays pending the clear keeps.
    // The whole push has one bound, so a backend that hangs cannot hold the sign-out.
    n.clear_user_data = [db, weak = std::weak_ptr<SyncService>(s.sync)] {
      if (auto sync = weak.lock()) {
        // One deadline covers hosts, queued edits and notes together, not each in turn. It ends
        // with this block, before the database is cleared.
        SyncRequestDeadline bound(std::chrono::steady_clock::now() + kSignOutPushLimit);
        push_pending_hosts(*sync, *db, "", false);
        if (auto r = sync->coverage_flush_entity_queues(); !r)
          LOG_WARN("[Auth] sign-out queued edit push incomplete error:{}", r.error().message);
        if (auto r = sync->sync_notes(); !r) LOG_WARN("[Auth] sign-out note push failed error:{}", r.error().message());
        report_unsent_at_sign_out(*sync);
      }
      // Runs whatever became of the pushes, since their failures are not passed on. Its own result
      // is what the caller gets.
      auto cleared = db->clear_user_data();
      // What stays pending is counted while the vault is still open, for the Sync screen.
      if (auto sync = weak.lock()) (void)sync->unsent_changes();
      return cleared;
    };
    // Unlike the sign-out above, nothing is pushed first; the pending changes are only counted
    // again after the clear.
    n.clear_expired_user_data = [db, weak = std::weak_ptr<SyncService>(s.sync)] {
      auto cleared = db->clear_expired_user_data();
      if (auto sync = weak.lock()) (void)sync->unsent_changes();
      return cleared;
    };
    n.switch_db = [db](const std::string& path) { return db->switch_db(path); };
  }
  if (s.vault) {
    n.vault_lock = [vault = s.vault] { (void)vault->lock(); };
    n.vault_reload_from_db = [vault = s.vault] { vault->reload_from_db(); };
  }
  if (s.tracker) {
    n.tracker_track = [slot = s.tracker](const std::string& event) {
      // The slot is read at each event instead of once at wiring time, and an empty slot drops the
      // event.
      if (auto t = slot->get()) t->track(event);
    };
    n.tracker_update_session = [slot = s.tracker](std::optional<std::string> id, std::optional<std::string> origin) {
      if (auto t = slot->get()) t->update_session(std::move(id), std::move(origin));
    };
  }
  return n;
}

}  // namespace kt

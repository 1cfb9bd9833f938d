/*
 * Builds the set of callbacks through which an account change reaches the other services held in
 * AppState. A callback is set only if its service exists when the set is built, except the mesh
 * one, which has a fallback, so the others may be empty. The lambdas capture the service handles
 * and not AppState, so a service put into AppState later is not picked up until the set is built
 * again.
 */
#include "app/services/account_neighbours.hpp"

#include "app/core/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/services/database.hpp"
#include "app/services/mesh_service.hpp"
#include "app/services/port_forward_service.hpp"
#include "app/services/pty_service.hpp"
#include "app/services/session_manager.hpp"
#include "app/services/sftp_service.hpp"
#include "app/services/ssh_service.hpp"
#include "app/services/sync_service.hpp"
#include "app/services/tracking.hpp"
#include "app/services/vault_service.hpp"
#include "app/services/vpn_service.hpp"

namespace kt {

AccountNeighbours account_neighbours_from(const AppState& s) {
  AccountNeighbours n;
  if (s.mesh) {
    n.mesh_begin_account_change = [mesh = s.mesh] { return mesh->begin_account_change(); };
  } else {
    // No mesh to hand over: giving up the account is only giving up the user scope.
    n.mesh_begin_account_change = [paths = s.paths]() -> Result<AccountNeighbours::Guard> {
      // The pointer is tested when the callback runs. With no paths the call still succeeds, and
      // the guard is empty because this branch takes no lock to hand back.
      if (paths) paths->clear_user();
      return AccountNeighbours::Guard{};
    };
  }

  if (s.sync) {
    auto sync = s.sync;
    n.coverage_can_leave_account = [sync] { return sync->coverage_can_leave_account(); };
    // Whatever keeps the guard from being given becomes a null guard, so the caller learns that it
    // has no lock but not why. A missing sync service looks different: the callback itself is
    // unset.
    n.try_coverage_lock = [sync]() -> AccountNeighbours::Guard {
      auto g = sync->coverage_transition_guard();
      return g ? *g : nullptr;
    };
    n.coverage_lock = [sync] { return sync->coverage_lock(); };
    n.local_transition_guard = [sync] { return sync->local_transition_guard(); };
    n.ensure_no_local_transition = [sync] { return sync->ensure_no_local_transition(); };
    // No password change or reset can be pending before the rotation work exists, so
    // drop_pending_transitions has nothing to drop.
    n.clear_sync_account_state = [sync] { sync->clear_account_state(); };
  }

  // The stop callbacks from here to the VPN one report nothing back: a result is cast away, so a
  // failed stop cannot hold up the account change.
  if (s.session_manager) n.cancel_ssh_sessions = [sm = s.session_manager] { (void)sm->cancel_all(); };
  if (s.port_forward) n.stop_port_forwards = [pf = s.port_forward] { pf->stop_all(); };
  if (s.ssh) n.disconnect_ssh = [ssh = s.ssh] { (void)ssh->disconnect_all(); };
  if (s.pty) n.kill_ptys = [pty = s.pty] { pty->kill_all(); };
  if (s.sftp) n.disconnect_sftp = [sftp = s.sftp] { (void)sftp->disconnect_all(); };
  if (s.vpn) n.stop_vpn = [vpn = s.vpn] { (void)vpn->stop(); };

  if (s.db) {
    auto db = s.db;
    // Unlike the stop callbacks, the database ones pass their results on, so the caller can react
    // when a clear or a switch fails.
    n.clear_user_data = [db] { return db->clear_user_data(); };
    n.clear_expired_user_data = [db] { return db->clear_expired_user_data(); };
    n.switch_db = [db](const std::string& path) { return db->switch_db(path); };
  }
  if (s.vault) {
    n.vault_lock = [vault = s.vault] { (void)vault->lock(); };
    n.vault_reload_from_db = [vault = s.vault] { vault->reload_from_db(); };
  }
  if (s.tracker) {
    // The slot is captured, not the tracker in it. Asking the slot on each call picks up a tracker
    // that was replaced since, and an empty slot drops the event.
    n.tracker_track = [slot = s.tracker](const std::string& event) {
      if (auto t = slot->get()) t->track(event);
    };
    n.tracker_update_session = [slot = s.tracker](std::optional<std::string> id, std::optional<std::string> origin) {
      if (auto t = slot->get()) t->update_session(std::move(id), std::move(origin));
    };
  }
  return n;
}

}  // namespace kt

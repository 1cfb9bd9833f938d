#include "app/services/account_neighbours.hpp"

#include "app/core/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/services/database.hpp"
#include "app/services/pty_service.hpp"
#include "app/services/ssh_service.hpp"
#include "app/services/tracking.hpp"
#include "app/services/vault_service.hpp"
#include "app/services/vpn_service.hpp"

namespace kt {

AccountNeighbours account_neighbours_from(const AppState& s) {
  AccountNeighbours n;
  // Until the mesh service takes accounts, handing it over is only giving up the user scope.
  n.mesh_begin_account_change = [paths = s.paths]() -> Result<AccountNeighbours::Guard> {
    if (paths) paths->clear_user();
    return AccountNeighbours::Guard{};
  };
  if (s.ssh) n.disconnect_ssh = [ssh = s.ssh] { (void)ssh->disconnect_all(); };
  if (s.pty) n.kill_ptys = [pty = s.pty] { pty->kill_all(); };
  if (s.vpn) n.stop_vpn = [vpn = s.vpn] { (void)vpn->stop(); };
  if (s.db) {
    n.switch_db = [db = s.db](const std::string& path) { return db->switch_db(path); };
    n.clear_user_data = [db = s.db] { return db->clear_user_data(); };
    n.clear_expired_user_data = [db = s.db] { return db->clear_expired_user_data(); };
  }
  if (s.vault) {
    n.vault_lock = [vault = s.vault] { (void)vault->lock(); };
    n.vault_reload_from_db = [vault = s.vault] { vault->reload_from_db(); };
  }
  if (s.tracker) {
    n.tracker_track = [slot = s.tracker](const std::string& event) {
      if (auto t = slot->get()) t->track(event);
    };
  }
  return n;
}

}  // namespace kt

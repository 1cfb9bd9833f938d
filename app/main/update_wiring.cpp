/*
 * Connects the updater to the rest of the program by turning the services in AppState into the
 * callbacks it runs: settings, session, clean-up before an install, restart and idle counts. Most
 * callbacks hold a shared pointer to their service, and one whose service is null at wiring time
 * is left empty, so the services must be in the state before make_updater runs. The tray menu and
 * the tracker are instead looked up in their slots at call time, so they may arrive later. The
 * tray hooks are built separately and passed in, while the share clean-up is added to the install
 * steps from within make_updater.
 */
#include "app/main/update_wiring.hpp"

#include <map>
#include <mutex>

#include "app/dispatch/app_state.hpp"
#include "app/env/session_request.hpp"
#include "app/main/share_account.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/desktop/tray_menu.hpp"
#include "app/services/desktop/tray_notification.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "app/services/share/share_broker.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "app/services/update/installer.hpp"
#include "app/services/update/update_cache.hpp"
#include "app/services/update/updater.hpp"
#include "app/services/vpn/vpn_service.hpp"
#include "kt/runtime/once_slot.hpp"
#include "logger_qm.hpp"

namespace kt {

// The menu slot is read on every call, because the updater is built before the tray menu is; until
// the slot is filled, update_menu does nothing. Without a notification manager both notification
// hooks stay empty.
UpdateTrayHooks update_tray_hooks(std::shared_ptr<OnceSlot<tray::TrayController>> menu,
                                  std::shared_ptr<tray::TrayNotificationManager> notices) {
  UpdateTrayHooks h;
  h.update_menu = [menu = std::move(menu)](bool has_update, bool downloaded, std::optional<std::string> version) {
    if (auto m = menu->get()) m->update_tray_for_update(has_update, downloaded, version);
  };
  if (!notices) return h;
  h.add_notification = [notices](const std::string& id, const std::string& title, const std::string& message) {
    notices->add_notification(id, tray::NotificationLevel::Info, title, message, true);
  };
  h.remove_notification = [notices](const std::string& id) { notices->remove_notification(id); };
  return h;
}

// Sets up two steps that work as a pair: the first empties the active shares and returns their
// tokens, the second ends one share per token. The map they share, guarded by mu, carries each
// share's session from one to the other.
void add_share_cleanup(const AppState& s, InstallSteps& st) {
  // The taken shares keep the sessions that made them, for their revocation.
  auto taken = std::make_shared<std::map<std::string, ActiveShares::Held>>();
  auto mu = std::make_shared<std::mutex>();
  st.take_share_tokens = [shares = s.active_shares, taken, mu] {
    std::vector<std::string> tokens;
    std::lock_guard lk(*mu);
    for (auto& h : shares->take_all()) {
      // The token is copied into the list before h is moved into the map.
      tokens.push_back(h.token);
      taken->insert_or_assign(h.token, std::move(h));
    }
    return tokens;
  };
  if (auto broker = s.share_broker)
    st.revoke_share = [broker, taken, mu, weak = std::weak_ptr<AuthService>(s.auth)](const std::string& token,
                                                                                      std::stop_token stop) {
      // The entry is copied out under the lock and the lock dropped before the broker is called,
      // so a slow request does not block the other step. It also stays in the map, so a repeated
      // call finds the same session.
      std::optional<ActiveShares::Held> h;
      {
        std::lock_guard lk(*mu);
        if (auto it = taken->find(token); it != taken->end()) h = it->second;
      }
      auto auth = weak.lock();
      // A live share is the signed-in account's: its current session may end it too.
      std::optional<SessionRequest> current = h && !h->left && auth ? auth->request_context() : std::nullopt;
      // A token that was not taken here has no kept session and is revoked by the token alone.
      // Results are dropped, so a failed revocation is not reported to the caller.
      if (h) (void)end_share(*broker, *h, current, std::move(stop));
      else (void)broker->revoke(token, std::move(stop));
    };
}

std::shared_ptr<UpdaterService> make_updater(AppState& s, const std::string& base_url,
                                             std::shared_ptr<PendingUpdate> pending, std::vector<std::string> args,
                                             UpdateTrayHooks tray) {
  UpdaterDeps d;
  d.tray = std::move(tray);
  if (auto db = s.db)
    d.get_setting = [db](const std::string& key) -> std::optional<std::string> {
      // A failed read gives nothing, just like a missing setting.
      auto v = db->get_setting(key);
      return v ? *v : std::nullopt;
    };
  if (auto auth = s.auth) d.request_context = [auth] { return auth->request_context(); };
  d.pending = std::move(pending);
  d.pubkey = release_pubkey();
  d.cache_dir = update_cache::update_cache_dir();
  // Uses d.cache_dir, so it must come after the line that sets it.
  d.installer = program_installer(default_installer_program(), d.cache_dir);

  // A reference into d: every step has to be filled in before d is moved into the service at the
  // end.
  InstallSteps& st = d.steps;
  if (auto mesh = s.mesh) st.mesh_shutdown = [mesh](std::stop_token) { mesh->shutdown_sidecar(); };
  if (auto vpn = s.vpn)
    st.vpn_stop_for_update = [vpn](std::chrono::seconds wait, std::stop_token) {
      using H = InstallSteps::HelperHandoff;
      // The wait is given in seconds and passed on in milliseconds, so 5 s becomes 5000.
      switch (vpn->stop_for_update(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
        case VpnService::HelperAfterStop::Gone: return H::Gone;
        case VpnService::HelperAfterStop::StillAlive: return H::StillAlive;
        case VpnService::HelperAfterStop::Unknown: return H::Unknown;
      }
      // Reached only by a value outside the cases above, which then counts as Unknown.
      return H::Unknown;
    };
  if (auto sync = s.sync) st.cancel_rotation = [sync](std::stop_token) { sync->cancel_rotation_on_quit(); };
  add_share_cleanup(s, st);
  // Works in two stages: the outer call picks up the tracker present at that moment and returns
  // the flush to run, or an empty function when there is none, so the caller must test it before
  // calling.
  st.telemetry_flush = [slot = s.tracker]() -> std::function<void(std::stop_token)> {
    auto tracker = slot->get();
    if (!tracker) return {};
    return [tracker](std::stop_token) { tracker->flush(); };
  };
  // The flag is shared with AppState, so code outside the updater can see that the clean-up is
  // done; setting it twice does no harm.
  st.mark_cleaned_up = [flag = s.updater_cleanup_done] { flag->exchange(true); };
  // The same program file with the same arguments, in place of this process: the path is
  // taken now, before an install can rename a new program over it.
  const auto program = running_program_path();
  LOG_INFO("[Updater] restart program:{}", program.string());
  st.restart = program_restart(program, std::move(args));

  // The idle counts are read live on each call; a missing service leaves its counter empty instead
  // of reporting zero.
  if (auto mesh = s.mesh)
    d.idle.mesh_connections = [ssh = mesh->ssh()] {
      return static_cast<std::uint64_t>(ssh->active_connection_count());
    };
  if (auto ssh = s.ssh) d.idle.ssh_sessions = [ssh] { return ssh->try_live_session_count(); };
  if (auto pty = s.pty) d.idle.local_shells = [pty] { return pty->try_live_session_count(); };
  return std::make_shared<UpdaterService>(base_url, std::move(d));
}

}  // namespace kt

/*
 * Binds the services held in the state and the core to the steps the shell runs later: before the
 * window opens, after it, on focus, at a deep link and at exit. Building the hooks mostly only
 * stores closures, so the services start when the shell calls them, and the lists keep the order
 * in which steps were pushed. A closure usually holds its own copy of a service pointer, while the
 * core, the state and the shell are held by reference and must outlive the hooks. The tray menu is
 * the exception to the delay: it is built and put into its slot at once, and only its icon waits
 * for a step.
 */
#include "app/main/wiring.hpp"

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/app_identity.hpp"
#include "app/env/app_paths.hpp"
#include "app/env/data_dir.hpp"
#include "app/main/mcp_startup.hpp"
#include "app/main/scheme_registration.hpp"
#include "app/main/setting_reader.hpp"
#include "app/main/share_account.hpp"
#include "app/main/startup.hpp"
#include "app/services/account/auth_login.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/desktop/main_thread_watchdog.hpp"
#include "app/services/desktop/mem_stats.hpp"
#include "app/services/desktop/renderer_monitor.hpp"
#include "app/services/desktop/renderer_watchdog.hpp"
#include "app/services/desktop/tray_menu.hpp"
#include "app/services/desktop/tray_notification.hpp"
#include "app/services/mcp/mcp_bridge.hpp"
#include "app/services/mcp/mcp_sessions.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/registry/registry.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "app/services/sftp/sftp_service.hpp"
#include "app/services/share/share_broker.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "app/services/terminal/session_resume.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "app/services/update/updater.hpp"
#include "app/services/vpn/system_proxy.hpp"
#include "app/services/vpn/vpn_service.hpp"
#include "kt/runtime/clock.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// Telemetry: the facade over the session as it stands, its launch event queued, then the slot;
// a slot filled already keeps its facade and the new one is dropped with its event.
void start_telemetry(const AppState& s) {
  // Both stay empty without an account service. The comma below puts both assignments under the
  // one `if`, so the session and the origin are set together or not at all.
  std::optional<std::string> session, origin;
  if (s.auth) session = s.auth->get_session(), origin = s.auth->api_origin();
  auto tracker = std::make_shared<AppTracker>(std::move(session), std::move(origin));
  // Queued while nobody else can reach this tracker; once the slot hands it out, other events can
  // only come after the launch.
  tracker->track_app_launched();
  if (!s.tracker->set(std::move(tracker))) LOG_WARN("[Tracking] tracker already initialized");
}

// What a watchdog reload ends, over the services of the state.
ReloadDeps reload_deps(const AppState& s, DesktopShell& shell, std::shared_ptr<TerminalStream> stream) {
  // Built anew for a reload watchdog. A service that is absent leaves its function empty, so
  // whoever runs the teardown has to expect unset members.
  ReloadDeps deps;
  // Borrowed, not owned: the shell must live as long as these deps do.
  deps.ops = &shell.desktop();
  SessionTeardown t;
  // Each `if` copies the pointer into its closure, so the teardown acts on the service that was
  // there when the deps were built, whatever the state holds later.
  if (auto pf = s.port_forward) t.stop_forwards = [pf] { return pf->stop_all(); };
  if (auto sm = s.session_manager) t.cancel_managed = [sm] { return sm->cancel_all(); };
  if (auto ssh = s.ssh) t.disconnect_ssh = [ssh] { return ssh->disconnect_all(); };
  if (auto pty = s.pty) t.kill_ptys = [pty] { return pty->kill_all(); };
  if (auto sftp = s.sftp) t.disconnect_sftp = [sftp] { return sftp->disconnect_all(); };
  deps.teardown = std::move(t);
  if (stream) deps.clear_terminal_stream = [stream] { stream->clear(); };
  return deps;
}

}  // namespace

// Most services are tested for presence here, once, so one that is added to the state afterwards
// gets no hook. The exceptions are the steps that capture `s` by reference, which look at the
// state when they run.
DesktopHooks make_desktop_hooks(Core& core, DesktopShell& shell) {
  AppState& s = core.state;
  const AppHandle handle{&shell};
  // One shared flag for both watchdogs: the updater's own when there is one, otherwise a fresh
  // flag that stays false here. They thus receive a flag in either case and need no separate case
  // for a missing updater.
  const auto installing =
      core.updater ? core.updater->install_in_progress() : std::make_shared<std::atomic<bool>>(false);

  DesktopHooks hooks;
  // The host list marks rows that wait for the cloud; it reads them again when a push ends.
  if (auto registry = s.registry)
    registry->hooks().push_settled = [&shell](const std::string& op, bool pushed) {
      // The registry's hooks keep this closure, and with it the reference to the shell, so no push
      // may settle after the shell is gone.
      shell.events().emit("registry:pushSettled", {{"op", op}, {"ok", pushed}});
    };
  // This and the next hook stay unset when the core has no stream or no flow control.
  if (auto stream = core.stream) hooks.clear_terminal_stream = [stream] { stream->clear(); };
  if (auto flow = core.flow) hooks.resume_paused_flows = [flow] { return flow->resume_all(); };
  hooks.set_update_channel = [](const std::string& ch) { env::set_channel(ch); };
  hooks.get_setting = bounded_setting_reader(s.db);
  if (s.auth) hooks.handle_deep_link = [](const std::string& url) { kt::handle_deep_link(url); };

  // Before the window steps: stale daemons, the two watchdogs, the MCP server, memory statistics.
  if (auto mesh = s.mesh) hooks.before_window.push_back([mesh] { mesh->reap_stale_sidecars(); });
  hooks.before_window.push_back([cleanup = s.updater_cleanup_done, installing] {
    main_thread_watchdog::start(cleanup, installing, env::get_log_dir());
  });
  hooks.before_window.push_back(
      [&shell, &s, watchdog = core.watchdog, stream = core.stream, cleanup = s.updater_cleanup_done, installing] {
        // The deps are put together when the step runs, not when it is pushed, so they see the
        // services the state holds at that moment.
        start_renderer_watchdog(watchdog, reload_deps(s, shell, stream), cleanup, installing);
      });
  hooks.before_window.push_back([&shell, &s] { spawn_mcp_server_start(s, shell); });
  hooks.before_window.push_back([&core, mcp = s.mcp_server, ssh = s.ssh, pty = s.pty] {
    mem_stats::Sources src;
    // The server is looked up in its slot on each call instead of being captured, because the step
    // before this one has only set its start going. Until a server with sessions is there, the
    // count is 0.
    src.mcp_sessions = [mcp]() -> std::size_t {
      auto server = mcp->get();
      return server && server->sessions ? server->sessions->tracked_session_count() : 0;
    };
    if (ssh) src.ssh_sessions = [ssh] { return ssh->live_session_count(); };
    if (pty) src.pty_sessions = [pty] { return pty->live_session_count(); };
    // The core keeps what spawn returns, so it outlives this step; the step therefore needs the
    // core itself and not just the services it counts.
    core.background.push_back(mem_stats::spawn(std::move(src)));
  });
  if (auto watchdog = core.watchdog)
    hooks.probe_on_focus = [watchdog, &shell](MainWindow&) { watchdog->probe_on_focus(shell.desktop()); };

  // After them: the handles for sync and the account, the tray, the updater, region resume.
  hooks.after_window.push_back([&shell, handle, sync = s.sync, auth = s.auth] {
    if (sync) sync->set_app_handle(&shell);
    if (auth) auth->set_app_handle(handle);
  });
  // Hosts left pending are pushed again, then automatic sync runs a cycle at once and every 120 s.
  if (auto sync = s.sync)
    hooks.after_window.push_back([sync, db = s.db, auto_sync = core.auto_sync, exit = s.exit_stop] {
      // The stop token comes from the state's exit source, so a stop requested there reaches the
      // pushes. Without a database only this repush is skipped, and automatic sync still starts.
      if (db) spawn_startup_repush(sync, db, kt::clock(), exit->get_token());
      if (auto_sync) auto_sync->start();
    });
  // Made now and not in an after-window step, so that the slot is filled before any of the steps
  // run. Creating the visible tray is left to the step below.
  core.tray_menu = std::make_shared<tray::TrayController>(shell, get_app_version());
  // Weakly: the updater reaches this menu through its slot.
  if (auto updater = core.updater)
    core.tray_menu->set_install_update([w = std::weak_ptr(updater), &shell] {
      // A strong pointer would close a ring from the updater through the slot and the menu to this
      // closure and back, and none of them would be freed. Once the updater is gone, the call does
      // nothing.
      if (auto u = w.lock()) on_install_update(u, shell);
    });
  core.tray_menu_slot->set(core.tray_menu);
  hooks.after_window.push_back([&shell, menu = core.tray_menu, notices = core.tray_notifications] {
    // A failed tray is logged and start-up goes on; the notices are attached in either case, after
    // the attempt.
    if (auto r = menu->create_tray(); !r) LOG_ERROR("[Main] Failed to create tray: {}", r.error().message);
    if (notices) notices->attach(&shell.tray());
  });
  // Pushed even without an updater; the null test inside then makes it an empty step.
  hooks.after_window.push_back([&shell, updater = core.updater] {
    if (!updater) return;
    updater->start_periodic_check(shell);
    updater->start_idle_install_watch(shell);
    LOG_INFO("[Main] Updater service started");
  });
  if (auto auth = s.auth)
    hooks.after_window.push_back(
        [&core, auth, handle] { core.background.push_back(start_session_resume(auth, handle)); });
  hooks.after_window.push_back([] { register_own_scheme_in_background(); });

  // Holds the state by reference, so the session and origin are those at the time telemetry
  // starts, not those of this moment.
  hooks.start_telemetry = [&s](std::stop_token) { start_telemetry(s); };
  hooks.restore_stale_proxy = [&shell, vpn = s.vpn, paths = s.paths](std::stop_token) {
    // The VPN service gets its handle first, and the check for a leftover proxy marker follows
    // even when there is no VPN service.
    if (vpn) vpn->attach_app_handle(&shell);
    if (paths) system_proxy::restore_if_marker_present(paths->base_dir());
  };
  // The teardown steps copy their pointers from the state here, so they end the services known at
  // start-up.
  hooks.teardown = make_teardown_steps(s);
  return hooks;
}

// A missing service leaves its step unset. The closures copy what they need and never refer back
// to `s`, so they may outlive it. Only the share step passes its stop token on; the others take it
// to fit the signature and ignore it.
TeardownSteps make_teardown_steps(const AppState& s) {
  TeardownSteps t;
  if (auto mesh = s.mesh) t.mesh = [mesh](std::stop_token) { mesh->shutdown_sidecar(); };
  if (auto sync = s.sync) t.rotation = [sync](std::stop_token) { sync->cancel_rotation_on_quit(); };
  if (auto vpn = s.vpn) t.vpn = [vpn](std::stop_token) { (void)vpn->stop(); };
  // The broker and the list of active shares are both needed; the account service is handed over
  // as it is and is not a condition.
  if (s.share_broker && s.active_shares)
    // Each with the session that made it (a share kept from an account that left included).
    t.revoke_share = [ender = ShareEnder(s.share_broker, s.active_shares, s.auth)](const std::string& token,
                                                                                  std::stop_token stop) {
      ender.end_one(token, std::move(stop));
    };
  // The slot is captured, not the tracker, because telemetry may fill it only after these steps
  // are built. An empty slot at exit means there is nothing to flush.
  t.flush_telemetry = [slot = s.tracker](std::stop_token) {
    if (auto tracker = slot->get()) tracker->flush();
  };
  // The directory is worked out now and kept by value, so the exit step no longer needs the paths
  // object. Its result is dropped, as the step has no way to report one.
  if (auto paths = s.paths)
    t.restore_proxy = [dir = paths->base_dir()](std::stop_token) { (void)system_proxy::restore(dir); };
  return t;
}

}  // namespace kt

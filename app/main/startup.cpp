#include "app/main/startup.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/commands/commands.hpp"
#include "app/commands/vault_commands.hpp"
#include "app/env/app_paths.hpp"
#include "app/env/data_dir.hpp"
#include "app/env/http_builders.hpp"
#include "app/main/account_wiring.hpp"
#include "app/main/agent_wiring.hpp"
#include "app/main/app_config.hpp"
#include "app/main/shell_hooks.hpp"
#include "app/main/update_wiring.hpp"
#include "app/main/wiring.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/agent/kvt_bootstrap.hpp"
#include "app/services/agent/opencode_service.hpp"
#include "app/services/coverage/coverage_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/desktop/renderer_watchdog.hpp"
#include "app/services/desktop/tray_notification.hpp"
#include "app/services/mcp/mcp_bridge.hpp"
#include "app/services/mesh/mesh_broker.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/registry/registry.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "app/services/sftp/sftp_service.hpp"
#include "app/services/share/share_broker.hpp"
#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "app/services/update/updater.hpp"
#include "app/services/vault/keychain_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "app/services/vpn/vpn_service.hpp"
#include "app/services/vscode/cloud_vm_service.hpp"
#include "app/services/vscode/vscode_service.hpp"
#include "kt/runtime/clock.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

constexpr const char* kRelaunchFlag = "--updater-relaunch";
constexpr std::chrono::milliseconds kExitDrainLimit{3000};
// How long the tracking threads may go on sending what they hold at exit before their posts
// are cancelled.
constexpr std::chrono::milliseconds kTrackingStopLimit{1000};
// Services left in place at exit are held from here, so they stay reachable (and unreported) for
// the process's last moments.
Core* volatile lingering_core = nullptr;

std::unexpected<FatalError> fatal(std::string message, std::string description = {}) {
  return std::unexpected(FatalError{std::move(message), std::move(description)});
}

// An HTTP client that cannot be made: its own text already opens with "Failed to create HTTP
// client: ", which the fatal message says once.
std::unexpected<FatalError> http_fatal(std::string message, std::string_view why) {
  constexpr std::string_view kClientPrefix = "Failed to create HTTP client: ";
  if (why.starts_with(kClientPrefix)) why.remove_prefix(kClientPrefix.size());
  return fatal(std::move(message), std::string(why));
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

ServiceBases resolve_service_bases() {
  const std::string origin = service_origin();
  auto sync = env_text("SYNC_BASE_URL");
  ServiceBases b;
  b.sync = sync.value_or(origin);
  b.mesh = env_text("MESH_BASE_URL").value_or(sync.value_or(origin));
  b.share = env_text("KESTERMINAL_API_BASE").value_or(sync.value_or(origin));
  b.update = env_text("UPDATE_API_BASE_URL").value_or(origin + "/api/terminal/checkupdate");
  return b;
}

bool has_relaunch_flag(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == kRelaunchFlag) return true;
  return false;
}

void raise_fd_limit_and_log() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    LOG_WARN("[FdLimit] raise failed errno:{} continuing with inherited limit", errno);
    return;
  }
  const rlim_t target = std::min<rlim_t>(lim.rlim_max, 8192);
  if (lim.rlim_cur >= target) {
    LOG_INFO("[FdLimit] soft limit already sufficient current:{}", static_cast<unsigned long long>(lim.rlim_cur));
    return;
  }
  const rlim_t prev = lim.rlim_cur;
  lim.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    LOG_WARN("[FdLimit] raise failed errno:{} continuing with inherited limit", errno);
    return;
  }
  LOG_INFO("[FdLimit] soft limit raised prev:{} now:{}", static_cast<unsigned long long>(prev),
           static_cast<unsigned long long>(target));
}

std::expected<std::unique_ptr<Core>, FatalError> build_core(const std::vector<std::string>& args) {
  auto core = std::make_unique<Core>();
  AppState& s = core->state;

  const auto data_dir = env::get_data_dir();
  s.paths = std::make_shared<AppPaths>(data_dir);

  if (auto r = logger_qm::init({.level = logger_qm::Level::Info,
                                .name = "terminal",
                                .directory = env::get_log_dir(),
                                .retention_hours = 72,
                                .echo = false});
      !r)
    return fatal("Failed to initialize logger", r.error().message);
  LOG_INFO("[Main] Log dir: {}", env::get_log_dir().string());

  core->updater_relaunch = has_relaunch_flag(args);
  LOG_INFO("[Main] launch_context updater_relaunch:{} ppid:{}", core->updater_relaunch ? "true" : "false",
           static_cast<long>(::getppid()));
  raise_fd_limit_and_log();
  core->bases = resolve_service_bases();

  // Account session: restore session.json, warm the region trust for its origin (bounded
  // fetch), then scope the per-user paths; with nobody signed in the per-user directory is the
  // data directory itself.
  s.auth = AuthService::create(data_dir / "session.json");
  s.auth->refresh_region_trust();
  if (auto id = s.auth->get_tolven_id())
    if (auto key = s.auth->local_account_key()) (void)s.paths->set_user_scoped(*id, *key);
  LOG_INFO("[Main] db_path: {}", s.paths->db_path().string());
  {
    auto db = DatabaseService::create(s.paths->db_path().string());
    if (!db) return fatal("Failed to initialize database", db.error().message);
    s.db = std::move(*db);
  }

  // One known-hosts store for every SSH client path (terminals, SFTP, the VPN's exit).
  s.known_hosts = std::make_shared<KnownHostsService>(s.paths);
  s.ssh = std::make_shared<SshService>();
  s.ssh->with_known_hosts(s.known_hosts);

  s.sftp = std::make_shared<SftpService>();
  s.sftp->with_known_hosts(s.known_hosts);
  s.port_forward = std::make_shared<PortForwardService>(s.ssh);
  s.vpn = std::make_shared<VpnService>(data_dir);
  s.vpn->with_known_hosts(s.known_hosts);
  // Shared by every account on the machine: the editor's managed SSH entries and key.
  s.vscode = std::make_shared<VscodeService>(s.ssh, data_dir / "vscode-remote");
  s.cloud_vm = std::make_shared<CloudVMService>(s.auth, s.paths, CloudVmOptions{.origin = service_origin()});

  // The vault loads its configuration from the per-user database; it always starts locked.
  if (s.db) s.vault = std::make_shared<VaultService>(s.db);
  s.keychain = std::make_shared<KeychainService>(s.paths);
  {
    auto hooks = std::make_shared<RegistryHooks>();
    hooks->build_cookie_header = [auth = std::weak_ptr<AuthService>(s.auth)]() -> std::optional<std::string> {
      if (auto a = auth.lock()) return a->build_cookie_header();
      return std::nullopt;
    };
    s.registry = std::make_shared<RegistryService>(s.db, s.vault, s.tracker, std::move(hooks));
  }

  // The coding-agent launcher and the bootstrap placeholder resolution the terminals call.
  s.opencode = make_opencode_service(
      s, [c = core.get()] { return c->dispatcher ? c->dispatcher->shell().app_data_dir() : std::filesystem::path(); });
  s.kvt_bootstrap = std::make_shared<KvtBootstrap>(s.auth, s.db, s.opencode);
  auto kvt_bootstrap = s.kvt_bootstrap;
  {
    SessionManagerOptions o;
    o.resolver = ssh_bootstrap_resolver(kvt_bootstrap, s.ssh);
    std::weak_ptr<PortForwardService> forwards = s.port_forward;
    o.stop_forwards_for_session = [forwards](const std::string& id) -> std::size_t {
      auto pf = forwards.lock();
      return pf ? pf->stop_forwards_for_session(id) : 0;
    };
    // Startup commands and bootstrap scripts run only while the account's policy lets them be read.
    o.command_bodies_readable = s.registry->command_bodies_gate();
    s.session_manager = std::make_shared<SessionManager>(s.ssh, std::move(o));
  }

  auto sync_http = create_http_client_with_timeout(30);
  if (!sync_http) return http_fatal("Failed to create HTTP client", sync_http.error().message);
  s.sync = std::make_shared<SyncService>(s.db, s.vault, s.auth, core->bases.sync, std::move(*sync_http));
  s.sync->with_client_id(AppPaths::device_id(data_dir));
  s.sync->set_keychain(s.keychain);
  s.coverage = std::make_shared<CoverageService>(s.sync, s.db, s.vault, s.auth);
  // Host and snippet edits take the sync service's edit lock, which vault transitions and the
  // pull's writes take too, but no request holds.
  s.registry->hooks().local_transition_guard = [sync = std::weak_ptr<SyncService>(s.sync)]() -> std::shared_ptr<void> {
    auto p = sync.lock();
    return p ? p->local_edit_guard() : nullptr;
  };
  // The registry seals commands under the policy the sync service holds in force.
  s.registry->hooks().coverage_policy = [sync = std::weak_ptr<SyncService>(s.sync)]() -> Result<CoveragePolicy> {
    auto p = sync.lock();
    if (!p) return fail(std::string(kSyncUnavailable));
    return p->coverage_policy();
  };
  // Every registry edit is pushed at once. A host or identity whose credentials the push kept on
  // this device (encrypt_secrets_before_sync off) is not in the cloud, so it must stay pending.
  s.registry->hooks().push = [sync = std::weak_ptr<SyncService>(s.sync)](std::vector<wire::SyncAction> actions,
                                                                         std::string cookie) -> Status {
    auto p = sync.lock();
    if (!p) return fail(std::string(kSyncUnavailable));
    return push_every_record(*p, std::move(actions), cookie);
  };
  core->auto_sync = std::make_shared<AutoSyncService>(s.sync, s.auth, s.db, std::chrono::seconds(120), kt::clock());
  s.auto_sync = core->auto_sync;
  {
    PtyServiceOptions o;
    o.resolver = local_bootstrap_resolver(kvt_bootstrap);
    s.pty = std::make_shared<PtyService>(std::move(o));
  }

  s.mcp_bridge = std::make_shared<Bridge>();
  s.mesh = MeshService::new_with_deps(s.paths, s.sync, s.db);

  s.mesh_broker =
      std::make_shared<MeshBroker>(BrokerBase{core->bases.mesh, s.auth, s.paths, AppPaths::device_id(data_dir)});
  if (const auto& e = s.mesh_broker->init_error()) return http_fatal("Failed to create HTTP client for MeshBroker", *e);
  s.mesh->set_broker(s.mesh_broker);
  s.share_broker =
      std::make_shared<ShareBroker>(BrokerBase{core->bases.share, s.auth, s.paths, AppPaths::device_id(data_dir)});
  if (const auto& e = s.share_broker->init_error()) return http_fatal("Failed to create HTTP client for ShareBroker", *e);

  // Login and logout reach the other services through these (all of them exist by now).
  s.auth->set_neighbours(account_neighbours_from(s));

  core->pending_update = std::make_shared<PendingUpdate>();
  core->tray_notifications = std::make_shared<TrayNotificationManager>();
  core->updater = make_updater(s, core->bases.update, core->pending_update, args,
                               update_tray_hooks(core->tray_menu_slot, core->tray_notifications));
  s.updater = core->updater;
  core->stream = std::make_shared<TerminalStream>();
  core->flow = std::make_shared<TerminalFlow>();
  core->watchdog = std::make_shared<RendererWatchdog>();

  core->dispatcher = std::make_unique<Dispatcher>(s, *core->headless);
  core->dispatcher->set_managed(core->stream, core->flow, core->watchdog);
  register_all_commands(*core->dispatcher);
  return core;
}

bool drain_executor_before_exit(Executor& ex, std::chrono::milliseconds limit) {
  ex.shutdown(limit);
  return ex.threads() == 0;
}

int run_app(int argc, char** argv, DesktopShell& shell, const AssetSet& assets, StartupObserver observe) {
  std::vector<std::string> args(argv, argv + argc);
  auto report = [](const FatalError& f) {
    std::fprintf(stderr, "%s: %s\n", f.message.c_str(), f.description.c_str());
    logger_qm::shutdown();
    return 101;
  };
  // The context comes first so that the web processes start on the page while the services
  // are built; the window is shown only once they are, so a fatal error shows nothing.
  auto context = build_app_context_on_thread(assets);
  if (!context)
    return report(FatalError{"building the application context failed during creation", context.error().message});
  shell.load_page_early(*context);
  auto built = build_core(args);
  if (!built) return report(built.error());
  std::unique_ptr<Core> core = std::move(*built);
  // Commands reach the shell (events, posts, the opener) instead of the headless stand-in.
  core->dispatcher->set_shell(shell);
  ShellHooks hooks = make_shell_hooks(core->state, shell, make_desktop_hooks(*core, shell));
  if (observe) observe(*core);

  int rc = shell.run_event_loop(*core->dispatcher, *context, std::move(hooks));
  if (rc != 0) LOG_WARN("[Shell] event loop ended with status {}", rc);

  // Command bodies and abandoned teardown steps run on the executor with references into the
  // state: it goes only once no worker is left. A worker still stuck after the limit keeps it
  // alive for the few moments until the process ends.
  core->background.clear();
  // A check or download in flight would hold a worker past the drain.
  if (core->updater) core->updater->shutdown();
  if (drain_executor_before_exit(executor(), kExitDrainLimit)) {
    core.reset();
  } else {
    LOG_WARN("[Main] executor still busy after {}ms at exit; leaving the services in place", kExitDrainLimit.count());
    lingering_core = core.release();
  }
  // The process's clean-up at exit frees OpenSSL's tables, which a tracking post still uses.
  kvt_track::stop_all(kTrackingStopLimit);
  logger_qm::shutdown();
  return 0;
}

}  // namespace kt

// Start-up and wiring: resolves the data directory, starts the logger, builds every long-lived
// service into AppState in a fixed order, wires the dispatcher and the shell's hooks, and hands
// over to the shell's event loop (DesktopShell). Everything here runs on the process's first
// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/main/desktop_shell.hpp"
#include "app/ports/shell_api.hpp"
#include "kt/result.hpp"
#include "kt/runtime/executor.hpp"
#include "kt/runtime/once_slot.hpp"

namespace kt {

namespace tray {
class TrayNotificationManager;
class TrayController;
}  // namespace tray

class UpdaterService;
class AutoSyncService;
struct PendingUpdate;
struct AssetSet;

// The base URLs start-up hands to the services, from the environment.
struct ServiceBases {
  std::string sync;
  std::string mesh;
  std::string share;
  std::string update;
};

// What start-up has built by the time the shell takes over.
struct Core {
  AppState state;
  std::shared_ptr<HeadlessShell> headless = std::make_shared<HeadlessShell>();
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<UpdaterService> updater;
  std::shared_ptr<PendingUpdate> pending_update;
  std::shared_ptr<tray::TrayNotificationManager> tray_notifications;
  // The tray icon's menu; made with the hooks, once the shell is known.
  std::shared_ptr<tray::TrayController> tray_menu;
  // The same menu for the updater, which is built before the shell exists.
  std::shared_ptr<OnceSlot<tray::TrayController>> tray_menu_slot = std::make_shared<OnceSlot<tray::TrayController>>();
  std::shared_ptr<TerminalStream> stream;
  std::shared_ptr<TerminalFlow> flow;
  std::shared_ptr<RendererWatchdog> watchdog;
  // Built at start-up, started by the setup hook; stops with the process.
  std::shared_ptr<AutoSyncService> auto_sync;
  ServiceBases bases;
  bool updater_relaunch = false;
  // Loops the setup hook starts that hold the shell; stopped before the services go.
  std::vector<std::jthread> background;
};

// A fatal start-up error: printed as "<message>: <description>" and exit status 101.
struct FatalError {
  std::string message;
  std::string description;
};

// The https origin of the maker's backend, from the compiled-in domains.
std::string service_origin();
// Environment rule: a set variable counts even when empty; one that is not UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name);
ServiceBases resolve_service_bases();
bool has_relaunch_flag(const std::vector<std::string>& args);
void raise_fd_limit_and_log();

// Steps up to the hand-over (the logger is started inside).
std::expected<std::unique_ptr<Core>, FatalError> build_core(const std::vector<std::string>& args);

// Sees what start-up built, after the wiring and before the event loop (the start-up probe).
using StartupObserver = std::function<void(Core&)>;

// The whole program: build_core, the application context, the hooks, the shell's event loop,
// then the executor drained before the services go, and logger shutdown. Returns the exit
// status.
int run_app(int argc, char** argv, DesktopShell& shell, const AssetSet& assets, StartupObserver observe = {});

// Stops the executor and waits up to limit for its workers; true when none is left, so the
// state that command tasks and teardown steps point into can be destroyed.
bool drain_executor_before_exit(Executor& executor, std::chrono::milliseconds limit);

}  // namespace kt

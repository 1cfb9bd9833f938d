// Start-up and wiring: resolves the data directory, starts the logger, builds every long-lived
// service into AppState in a fixed order, wires the dispatcher, and hands over to the shell's
// event loop behind ShellHost. Everything here runs on the process's first thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/core/dispatcher.hpp"
#include "app/core/shell_api.hpp"
#include "kt/result.hpp"

namespace kt {

class UpdaterService;
struct PendingUpdate;
struct TrayNotificationManager;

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
  std::shared_ptr<TrayNotificationManager> tray_notifications;
  std::shared_ptr<TerminalStream> stream;
  std::shared_ptr<TerminalFlow> flow;
  std::shared_ptr<RendererWatchdog> watchdog;
  ServiceBases bases;
  bool updater_relaunch = false;
};

// A fatal start-up error: printed as "<message>: <description>" and exit status 101.
struct FatalError {
  std::string message;
  std::string description;
};

// The shell's side of the hand-over: plugins, managed state, hooks, application context and the
// event loop. run() returns when the event loop has ended; an error is a fatal start-up error.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual std::expected<void, FatalError> run(Core& core) = 0;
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

// The whole program: build_core, the shell's run, logger shutdown. Returns the exit status.
int run_app(int argc, char** argv, ShellHost& host);

}  // namespace kt

// The program's hooks over what start-up built: the setup steps in their order (stale daemons,
// watchdogs, memory statistics, the handles for sync, account and VPN, tray, updater, region
// resume, telemetry, the stale proxy check), the page-load and window hooks' services, and the
// exit teardown steps. Built on the main thread before the event loop runs.
#pragma once

#include "app/main/exit_teardown.hpp"
#include "app/main/shell_hooks.hpp"

namespace kt {

struct Core;
struct AppState;
class DesktopShell;

DesktopHooks make_desktop_hooks(Core& core, DesktopShell& shell);

// Each step calls the service of the state it names (see TeardownSteps).
TeardownSteps make_teardown_steps(const AppState& state);

}  // namespace kt

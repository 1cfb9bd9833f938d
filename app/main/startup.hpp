// Start-up and wiring: resolves the data directory, starts the logger, builds every service
// into AppState, wires the dispatcher and hands over to the shell's event loop.
#pragma once

namespace kt {

int run_app(int argc, char** argv);

}  // namespace kt

// What the global shortcut does: hide the main window when it has the focus, otherwise bring
// it to the front (always-on-top off, unminimize, show, focus). Window failures are ignored
// step by step. Runs on the thread that delivers the shortcut (the main thread in the app).
#pragma once

#include "app/ports/desktop_ops.hpp"

namespace kt {

void run_toggle_window(DesktopOps& desktop);

}  // namespace kt

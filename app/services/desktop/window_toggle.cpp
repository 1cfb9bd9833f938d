/*
 * Reads the focus once and takes one of two paths; without a main window it does nothing at all.
 */
#include "app/services/desktop/window_toggle.hpp"

#include "logger_qm.hpp"

namespace kt {

void run_toggle_window(DesktopOps& desktop) {
  if (!desktop.has_main_window()) return;
  // A focus query that yields no value counts as not focused, so the shortcut then shows the
  // window and does not hide it.
  const bool focused = desktop.main_window_focused().value_or(false);
  if (focused) {
    LOG_INFO("[Toggle] Window focused \u2192 hiding");
    (void)desktop.save_window_state();
    (void)desktop.hide_main_window();
    return;
  }
  LOG_INFO("[Toggle] Window not focused \u2192 showing and focusing");
  (void)desktop.set_always_on_top(false);
  (void)desktop.unminimize_main_window();
  (void)desktop.show_main_window();
  (void)desktop.focus_main_window();
}

}  // namespace kt

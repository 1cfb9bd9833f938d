#include "app/commands/commands.hpp"
#include "app/commands/desktop_groups.hpp"

namespace kt {

void register_desktop_commands(Dispatcher& d) {
  register_fs_commands(d);
  register_fonts_and_log_commands(d);
  register_settings_commands(d);
  register_recents_commands(d);
  register_window_commands(d);
  register_clipboard_commands(d);
}

}  // namespace kt

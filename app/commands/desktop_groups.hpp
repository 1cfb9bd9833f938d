// The desktop group's commands come in parts, one file each; register_desktop_commands calls
// them all.
#pragma once

#include "app/dispatch/dispatcher.hpp"

namespace kt {

void register_fs_commands(Dispatcher& d);
void register_fonts_and_log_commands(Dispatcher& d);
void register_settings_commands(Dispatcher& d);
void register_recents_commands(Dispatcher& d);
void register_window_commands(Dispatcher& d);
void register_clipboard_commands(Dispatcher& d);

}  // namespace kt

// Registering the program as the desktop's handler of its URL scheme, so a browser can hand a
// login back: a desktop entry in the user's applications directory, then `xdg-mime` and
// `update-desktop-database` where they are installed. Blocks on child programs (bounded):
// run it off the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "kt/result.hpp"

namespace kt {

struct SchemeRegistration {
  std::string scheme;                      // "kestruneterminal"
  std::string desktop_file_name;           // "kestrune-app.desktop"
  std::string app_name;                    // shown by the desktop
  std::filesystem::path executable;        // absolute path of the running program
  std::filesystem::path applications_dir;  // $XDG_DATA_HOME/applications
  std::filesystem::path mimeapps_list;     // $XDG_CONFIG_HOME/mimeapps.list, where xdg-mime writes
  // Where a small launcher that runs the program goes when the program's path would need
  // quoting in the Exec line (a space in a folder's name); empty: the path is quoted instead.
  std::filesystem::path launcher;
  std::chrono::milliseconds tool_limit{5000};
};

// The desktop entry's text. A program path that needs quoting is replaced by the launcher's,
// since xdg-open's generic mode cannot run a quoted one; without a launcher (or where its path
// needs quoting too) it is quoted as desktop entries require.
std::string scheme_desktop_entry(const SchemeRegistration& r);
// Whether the entry runs the launcher, and the launcher's text: a shell script that hands its
// arguments to the program.
bool uses_launcher(const SchemeRegistration& r);
std::string scheme_launcher_script(const SchemeRegistration& r);
// $XDG_DATA_HOME/kestrune-app/kestrune-app-launcher, or under ~/.local/share.
std::filesystem::path user_launcher_path();
// $XDG_DATA_HOME/applications, or ~/.local/share/applications.
std::filesystem::path user_applications_dir();
// $XDG_CONFIG_HOME/mimeapps.list, or ~/.config/mimeapps.list.
std::filesystem::path user_mimeapps_list();
// Whether the desktop already has this registration, read from the files the tools write:
// the same entry, our entry as the scheme's default, and the desktop database naming it.
bool scheme_registration_current(const SchemeRegistration& r);
// Writes the entry when it differs from what is there (atomically), then, unless the
// registration is already current, asks the desktop tools to make it the scheme's default.
// Missing tools are not an error; a tool that fails is.
Status register_url_scheme(const SchemeRegistration& r);
// The running program's registration, done on the executor; failures are logged.
void register_own_scheme_in_background();

}  // namespace kt

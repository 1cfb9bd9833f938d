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
  std::chrono::milliseconds tool_limit{5000};
};

// The desktop entry's text; the program path is quoted as desktop entries require.
std::string scheme_desktop_entry(const SchemeRegistration& r);
// $XDG_DATA_HOME/applications, or ~/.local/share/applications.
std::filesystem::path user_applications_dir();
// Writes the entry when it differs from what is there (atomically), then asks the desktop tools
// to make it the scheme's default. Missing tools are not an error; a tool that fails is.
Status register_url_scheme(const SchemeRegistration& r);
// The running program's registration, done on the executor; failures are logged.
void register_own_scheme_in_background();

}  // namespace kt

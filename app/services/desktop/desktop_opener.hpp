// Handing local paths to the desktop: open one with its default application (detached, the
// caller never waits for the launched program) or show it selected in the file manager. Uses
// `xdg-open` from PATH and the session bus's file-manager service. Any thread; no state.
#pragma once

#include <string>

#include "kt/result.hpp"

namespace kt::desktop_opener {

// Starts `xdg-open <path>` detached. Fails with the launcher's error text.
Status open_path(const std::string& path);

// Asks org.freedesktop.FileManager1 to show the (absolute) path selected; when no file manager
// answers on the session bus, opens its containing folder instead.
Status reveal(const std::string& absolute_path);

}  // namespace kt::desktop_opener

// The saved state of the main window (size, position, maximised, decorations, full-screen;
// never visibility), kept as JSON in the shell's per-application data directory. Pure file
// logic; the shell reads and applies it on the main thread.
#pragma once

#include <filesystem>
#include <optional>

#include "kt/result.hpp"

namespace kt {

struct SavedWindowState {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false, decorated = true, fullscreen = false;
  bool operator==(const SavedWindowState&) const = default;
};

inline constexpr const char* kWindowStateFile = "window-state.json";

// Nothing when the file is missing or unreadable (a damaged file is ignored, not fatal).
std::optional<SavedWindowState> load_window_state(const std::filesystem::path& dir);
// Written to a temporary sibling and renamed, so a crash never leaves half a file.
Status store_window_state(const std::filesystem::path& dir, const SavedWindowState& st);

}  // namespace kt

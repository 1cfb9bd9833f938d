// DesktopOps: what the desktop commands ask of the windowing system — the main window's
// always-on-top flag, theme, focus and visibility, the one global shortcut, and the standard
// clipboard. The GTK implementation (app/shell) carries each call out on the main thread and
// waits for it with a time limit (a call made on the main thread runs inline). The base class
// is the headless answer: no main window, and no clipboard or shortcuts without a display.
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt {

// Error code of a window operation when there is no window labelled "main".
inline constexpr std::string_view kNoMainWindow = "NO_MAIN_WINDOW";
inline constexpr std::string_view kNoDisplayText = "not available without a window";

enum class WindowTheme { Light, Dark, None };
enum class ShortcutState { Pressed, Released };

// Modifiers and one key of a global shortcut, as parsed from "Ctrl+Shift+Space".
struct Accelerator {
  enum Modifier : std::uint8_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };
  std::uint8_t modifiers = 0;
  std::string key;  // the X keysym name: "space", "a", "F5", "Left", "minus"
  bool operator==(const Accelerator&) const = default;
};

// 8-bit RGBA, 4 bytes a pixel, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

class DesktopOps {
 public:
  virtual ~DesktopOps() = default;

  // ---- the main window; each fails with code kNoMainWindow when it does not exist ----
  virtual bool has_main_window() { return false; }
  virtual Result<bool> main_window_focused() { return no_window(); }
  virtual Result<bool> main_window_visible() { return no_window(); }
  virtual Status set_always_on_top(bool) { return no_window(); }
  virtual Status set_theme(WindowTheme) { return no_window(); }
  virtual Status save_window_state() { return no_window(); }
  virtual Status hide_main_window() { return no_window(); }
  virtual Status unminimize_main_window() { return no_window(); }
  virtual Status show_main_window() { return no_window(); }
  virtual Status focus_main_window() { return no_window(); }
  // The main window's web view: a script handed to the page (success says only that the shell
  // took it, not that the page ran it) and a reload of its page.
  virtual Status evaluate_in_main_webview(const std::string&) { return no_window(); }
  virtual Status reload_main_webview() { return no_window(); }

  // ---- the application's global shortcut ----
  virtual Status unregister_all_shortcuts() { return ok(); }
  // The handler runs on the main thread for each press and release.
  virtual Status register_shortcut(const Accelerator&, std::function<void(ShortcutState)>) {
    return fail(std::string(kNoDisplayText));
  }

  // ---- the standard clipboard (not the primary selection) ----
  // Fails when the clipboard cannot be reached or holds no text.
  virtual Result<std::string> clipboard_read_text() { return fail(std::string(kNoDisplayText)); }
  // The text stays on the clipboard after the call returns.
  virtual Status clipboard_write_text(const std::string&) { return fail(std::string(kNoDisplayText)); }
  // Local paths of copied files (file: URIs), in clipboard order; empty when none.
  virtual Result<std::vector<std::string>> clipboard_file_paths() { return fail(std::string(kNoDisplayText)); }
  // The clipboard's image decoded to RGBA; nothing when it holds none it can decode.
  virtual Result<std::optional<RgbaImage>> clipboard_read_image() { return fail(std::string(kNoDisplayText)); }

 protected:
  static std::unexpected<Error> no_window() { return fail(Error(std::string(kNoMainWindow), "main window not found")); }
};

}  // namespace kt

// GtkDesktopOps: DesktopOps on GTK 3 under X11. Window changes, the clipboard and the global
// shortcut's key grab run on the GTK main thread; a call from another thread is posted there
// and waited for with a time limit, a call made on the main thread runs inline. The shortcut is
// a passive key grab on the root window (with Caps Lock and Num Lock variants) seen through a
// GDK event filter. Destroy on the main thread; it releases its grab.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/ports/desktop_ops.hpp"

typedef struct _GtkWindow GtkWindow;

namespace kt::shell {

// Runs fn on the thread that owns GLib's default main context: at once when the caller owns it,
// else queued there. Any thread.
void post_to_main(std::function<void()> fn);

struct DesktopOpsHooks {
  // The window labelled "main", or nullptr; called on the main thread.
  std::function<GtkWindow*()> main_window;
  // Saves the main window's size, position, maximised, decorations and full-screen state.
  std::function<void()> save_window_state;
  // The main web view: hands a script to the page / reloads its page; false when there is no
  // view. Called on the main thread.
  std::function<bool(const std::string& script)> evaluate_script;
  std::function<bool()> reload_page;
};

class GtkDesktopOps final : public DesktopOps {
 public:
  explicit GtkDesktopOps(DesktopOpsHooks hooks, std::chrono::milliseconds window_limit = std::chrono::seconds(3),
                         std::chrono::milliseconds clipboard_limit = std::chrono::seconds(5));
  ~GtkDesktopOps() override;
  GtkDesktopOps(const GtkDesktopOps&) = delete;
  GtkDesktopOps& operator=(const GtkDesktopOps&) = delete;

  bool has_main_window() override;
  Result<bool> main_window_focused() override;
  Result<bool> main_window_visible() override;
  Status set_always_on_top(bool on) override;
  Status set_theme(WindowTheme theme) override;
  Status save_window_state() override;
  Status hide_main_window() override;
  Status unminimize_main_window() override;
  Status show_main_window() override;
  Status focus_main_window() override;
  Status evaluate_in_main_webview(const std::string& script) override;
  Status reload_main_webview() override;

  Status unregister_all_shortcuts() override;
  Status register_shortcut(const Accelerator& acc, std::function<void(ShortcutState)> handler) override;

  Result<std::string> clipboard_read_text() override;
  Status clipboard_write_text(const std::string& text) override;
  Result<std::vector<std::string>> clipboard_file_paths() override;
  Result<std::optional<RgbaImage>> clipboard_read_image() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kt::shell

// FakeDesktop: a DesktopOps for command tests without a display. It records every window call
// in order, keeps a focus flag, a registered shortcut and a clipboard, and can be told to fail.
// FakeDesktopShell is a HeadlessShell that answers desktop() with it. Thread-safe. Header-only,
// since it builds on kt_core, which the support library does not link.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/shell_api.hpp"

namespace kt::testing {

// Window changes pass through change(), which records the call and then applies any refusal; hide
// and focus go on to adjust the focus flag, and a script is handed to on_script. The shortcut and
// the clipboard keep state of their own and leave no entry in calls(). A test sets the public
// fields to choose outcomes, lets the code under test reach the fake through FakeDesktopShell,
// then reads calls() and registered(), or calls fire() to play the shortcut.
class FakeDesktop : public DesktopOps {
 public:
  // While false, window changes and the focus query fail with no_window(), and nothing is
  // recorded.
  bool window = true;
  bool focused = false;
  bool focus_query_fails = false;
  std::optional<std::string> refuse;  // every window change fails with this text
  // A failed registration or unregistration leaves the current shortcut and its handler in place.
  std::optional<std::string> register_error, unregister_error;
  std::optional<std::string> clipboard_error;
  // Unset makes reading text an error, whereas an unset image is a successful, empty answer.
  std::optional<std::string> text;
  std::vector<std::string> files;
  std::optional<RgbaImage> image;
  // The page's answer to a script the shell handed over (called after the call is recorded).
  std::function<void(const std::string&)> on_script;

  std::vector<std::string> calls() const;
  std::optional<Accelerator> registered() const;
  // Delivers a press or release of the registered shortcut, as the shell would.
  void fire(ShortcutState state);

  bool has_main_window() override { return window; }
  Result<bool> main_window_focused() override;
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
  Status clipboard_write_text(const std::string& t) override;
  Result<std::vector<std::string>> clipboard_file_paths() override;
  Result<std::optional<RgbaImage>> clipboard_read_image() override;

 private:
  Status change(std::string what);
  // Not recursive, so callbacks given by a test must run only after it is released.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<Accelerator> registered_;
  std::function<void(ShortcutState)> handler_;
};

class FakeDesktopShell : public HeadlessShell {
 public:
  explicit FakeDesktopShell(FakeDesktop& desktop) : desktop_(desktop) {}
  DesktopOps& desktop() override { return desktop_; }

 private:
  // Only a reference: the FakeDesktop must outlive the shell.
  FakeDesktop& desktop_;
};

inline std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

inline std::optional<Accelerator> FakeDesktop::registered() const {
  std::lock_guard lk(mu_);
  return registered_;
}

inline void FakeDesktop::fire(ShortcutState state) {
  std::function<void(ShortcutState)> h;
  {
    std::lock_guard lk(mu_);
    h = handler_;
  }
  // Calling the copy with the lock released lets a handler use calls() or a window method without
  // deadlocking. With no shortcut registered, nothing happens.
  if (h) h(state);
}

inline Status FakeDesktop::change(std::string what) {
  std::lock_guard lk(mu_);
  // The order counts: without a window the call leaves no trace, but a refused one is still
  // recorded. With refuse set, hide_main_window() fails and calls() still ends in "hide".
  if (!window) return no_window();
  calls_.push_back(std::move(what));
  if (refuse) return fail(*refuse);
  return ok();
}

inline Result<bool> FakeDesktop::main_window_focused() {
  if (!window) return no_window();
  if (focus_query_fails) return fail("focus unknown");
  return focused;
}

inline Status FakeDesktop::set_always_on_top(bool on) {
  return change(on ? "always_on_top:true" : "always_on_top:false");
}

inline Status FakeDesktop::set_theme(WindowTheme theme) {
  // Any theme other than Light or Dark is recorded as "theme:none".
  return change(theme == WindowTheme::Light ? "theme:light" : theme == WindowTheme::Dark ? "theme:dark" : "theme:none");
}

inline Status FakeDesktop::save_window_state() { return change("save_state"); }
inline Status FakeDesktop::hide_main_window() {
  auto r = change("hide");
  // A refused hide leaves the focus flag as it was.
  if (r) focused = false;
  return r;
}
inline Status FakeDesktop::unminimize_main_window() { return change("unminimize"); }
inline Status FakeDesktop::show_main_window() { return change("show"); }
inline Status FakeDesktop::focus_main_window() {
  auto r = change("focus");
  if (r) focused = true;
  return r;
}

inline Status FakeDesktop::evaluate_in_main_webview(const std::string& script) {
  auto r = change("eval");
  // change() has released the lock by now, so on_script may call back into the fake. Only "eval"
  // is recorded, not the script's text.
  if (r && on_script) on_script(script);
  return r;
}
inline Status FakeDesktop::reload_main_webview() { return change("reload"); }

inline Status FakeDesktop::unregister_all_shortcuts() {
  std::lock_guard lk(mu_);
  if (unregister_error) return fail(*unregister_error);
  registered_.reset();
  handler_ = nullptr;
  return ok();
}

inline Status FakeDesktop::register_shortcut(const Accelerator& acc, std::function<void(ShortcutState)> handler) {
  std::lock_guard lk(mu_);
  if (register_error) return fail(*register_error);
  // A registration is never replaced silently: unregister_all_shortcuts() has to come first.
  if (registered_) return fail("a shortcut is already registered");
  registered_ = acc;
  handler_ = std::move(handler);
  return ok();
}

inline Result<std::string> FakeDesktop::clipboard_read_text() {
  if (clipboard_error) return fail(*clipboard_error);
  if (!text) return fail("the clipboard holds no text");
  return *text;
}

inline Status FakeDesktop::clipboard_write_text(const std::string& t) {
  if (clipboard_error) return fail(*clipboard_error);
  // Later reads return this text; files and image stay as they were.
  text = t;
  return ok();
}

inline Result<std::vector<std::string>> FakeDesktop::clipboard_file_paths() {
  if (clipboard_error) return fail(*clipboard_error);
  return files;
}

inline Result<std::optional<RgbaImage>> FakeDesktop::clipboard_read_image() {
  if (clipboard_error) return fail(*clipboard_error);
  return image;
}

}  // namespace kt::testing

/*
 * Builds the tray menu and turns its events into calls on the shell. create_tray installs the icon
 * with callbacks that lead into on_menu_event and on_tray_event; update status pushes come in
 * through update_tray_for_update, which replaces the menu when its key has changed. The mutex
 * guards the install action and the key of the last applied menu, and is released before any call
 * into the shell or the action.
 */
#include "app/services/desktop/tray_menu.hpp"

#include <fmt/format.h>

#include "app/ports/shell_api.hpp"
#include "app/services/desktop/tray_icons.hpp"
#include "logger_qm.hpp"

namespace kt::tray {

std::vector<TrayMenuItem> build_menu(std::string_view app_version, bool install_ready,
                                     const std::optional<std::string>& version) {
  std::vector<TrayMenuItem> items{{"open", "Open"},
                                  {"feedback", "Send Feedback..."},
                                  {.separator = true},
                                  {"version", fmt::format("Version {}", app_version), false}};
  // Needs both the flag and a version, so a ready update without a version shows no install item.
  if (install_ready && version) items.push_back({"install_update", fmt::format("Restart to install v{}", *version)});
  items.push_back({.separator = true});
  items.push_back({"quit", "Quit"});
  return items;
}

TrayController::TrayController(ShellApi& shell, std::string app_version, std::function<void()> install_update)
    : shell_(shell), app_version_(std::move(app_version)), install_update_(std::move(install_update)) {}

void TrayController::set_install_update(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  install_update_ = std::move(fn);
}

Status TrayController::create_tray() {
  auto menu = build_menu(app_version_, false, std::nullopt);
  // The callbacks hold a bare this pointer, so the controller must outlive the icon's use of them.
  auto r = shell_.tray().create_icon(
      normal_icon(), menu, [this](const std::string& id) { on_menu_event(id); },
      [this](const TrayIconEvent& ev) { on_tray_event(ev); });
  if (!r) return r;
  LOG_INFO("[Tray] created");
  return ok();
}

// Best effort: a step that fails does not stop the ones after it.
void TrayController::raise_window(bool drop_always_on_top) {
  DesktopOps& d = shell_.desktop();
  if (drop_always_on_top) (void)d.set_always_on_top(false);
  (void)d.show_main_window();
  (void)d.unminimize_main_window();
  (void)d.focus_main_window();
}

void TrayController::on_menu_event(const std::string& id) {
  LOG_INFO("[Tray] menu_event id:{}", id);
  DesktopOps& d = shell_.desktop();
  if (id == "open") {
    LOG_INFO("[Tray] on_open");
    if (!d.has_main_window()) {
      LOG_WARN("[Tray] on_open window_found:false");
      return;
    }
    (void)d.show_main_window();
    (void)d.focus_main_window();
    (void)d.unminimize_main_window();
    LOG_INFO("[Tray] on_open ok");
  } else if (id == "feedback") {
    LOG_INFO("[Tray] on_feedback");
    if (!d.has_main_window()) {
      LOG_WARN("[Tray] on_feedback window_found:false");
      return;
    }
    raise_window(true);
    shell_.events().emit("app:open-feedback", nullptr);
    LOG_INFO("[Tray] on_feedback emit:app:open-feedback ok");
  } else if (id == "install_update") {
    LOG_INFO("[Tray] on_install_update spawning");
    // Copied under the lock and called outside it: an action that calls set_install_update would
    // otherwise block on a mutex its own thread holds.
    std::function<void()> install;
    {
      std::lock_guard lk(mu_);
      install = install_update_;
    }
    if (install) install();
  } else if (id == "quit") {
    LOG_INFO("[Tray] on_quit exiting");
    shell_.request_exit(0);
  } else {
    LOG_WARN("[Tray] menu_event unhandled id:{}", id);
  }
}

void TrayController::on_tray_event(const TrayIconEvent& ev) {
  if (ev.button != TrayButton::Left || (ev.kind != TrayPointer::Click && ev.kind != TrayPointer::DoubleClick)) return;
  LOG_INFO("[Tray] left-click — showing main window");
  if (shell_.desktop().has_main_window()) raise_window(true);
}

void TrayController::update_tray_for_update(bool has_update, bool downloaded,
                                            const std::optional<std::string>& version) {
  // Used in log lines only; show_install decides the menu.
  const char* phase = !has_update ? "idle" : downloaded ? "install_ready" : "downloading";
  const bool show_install = has_update && downloaded;
  const std::string version_text = version.value_or("none");
  {
    std::lock_guard lk(mu_);
    // The key is the pair of install item and version. Version 2.0 downloading gives {false,
    // "2.0"}, and repeated pushes are skipped until the download finishes and gives {true, "2.0"}.
    // The key starts empty, so a push is not skipped before a first menu has been applied here.
    if (last_menu_key_ && *last_menu_key_ == std::pair{show_install, version_text}) {
      LOG_DEBUG("[Tray] update_tray_for_update skipped unchanged phase:{} version:{}", phase, version_text);
      return;
    }
  }
  LOG_INFO("[Tray] update_tray_for_update phase:{} has_update:{} downloaded:{} version:{} show_install_item:{}", phase,
           has_update, downloaded, version_text, show_install);
  auto menu = build_menu(app_version_, show_install, version);
  TrayPort& tray = shell_.tray();
  // Returning here, or on a set_menu error, leaves the key untouched, so the next identical push
  // tries again.
  if (!tray.has_icon()) {
    LOG_WARN("[Tray] update_tray_for_update tray_found:false phase:{}", phase);
    return;
  }
  if (auto r = tray.set_menu(menu); !r) {
    LOG_ERROR("[Tray] update_tray_for_update set_menu_failed phase:{} error:{}", phase, r.error().message);
    return;
  }
  {
    std::lock_guard lk(mu_);
    last_menu_key_ = std::pair{show_install, version_text};
  }
  LOG_INFO("[Tray] update_tray_for_update applied phase:{} version:{}", phase, version_text);
}

}  // namespace kt::tray

// The tray icon's menu and clicks: Open, Send Feedback..., the disabled version line, the install
// item once a downloaded update is ready, and Quit. Rebuilt on every update-status push; a push
// that would show the same menu as the last applied one is skipped. Callbacks run on the main
// thread; update_tray_for_update on whichever thread pushes the status.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ports/tray_port.hpp"
#include "kt/result.hpp"

namespace kt {
class ShellApi;
}

namespace kt::tray {

std::vector<TrayMenuItem> build_menu(std::string_view app_version, bool install_ready,
                                     const std::optional<std::string>& version);

class TrayController {
 public:
  // install_update starts the tray's install action as a task; the callback does not wait.
  TrayController(ShellApi& shell, std::string app_version, std::function<void()> install_update = {});

  Status create_tray();
  void on_menu_event(const std::string& id);
  void on_tray_event(const TrayIconEvent& ev);
  void update_tray_for_update(bool has_update, bool downloaded, const std::optional<std::string>& version);
  void set_install_update(std::function<void()> fn);

 private:
  void raise_window(bool drop_always_on_top);

  ShellApi& shell_;
  std::string app_version_;
  std::mutex mu_;
  std::function<void()> install_update_;
  // The menu last applied: install item shown, and the version or "none".
  std::optional<std::pair<bool, std::string>> last_menu_key_;
};

}  // namespace kt::tray

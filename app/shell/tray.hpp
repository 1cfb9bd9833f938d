// GtkTray: the tray icon through libayatana-appindicator3 (or libappindicator3), loaded at run
// time so the program starts where neither is installed. The indicator takes icons by name from
// a theme folder, so each picture is written once as a PNG file under the shell's data folder.
// The indicator has no left click: its menu is the way in. Calls from any thread are carried to
// the main thread; has_icon() may be asked anywhere.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "app/ports/tray_port.hpp"

namespace kt::shell {

class GtkTray final : public TrayPort {
 public:
  explicit GtkTray(std::filesystem::path icon_dir);
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  // Main thread (the setup hook). Fails when no indicator host or library is there.
  Status create_icon(const TrayImage& icon, const std::vector<TrayMenuItem>& menu,
                     std::function<void(const std::string& id)> on_menu,
                     std::function<void(const TrayIconEvent&)> on_icon) override;
  bool has_icon() const override { return created_.load(); }
  // The icon exists and the watcher has a StatusNotifier host registered; asked on the session
  // bus each time, within half a second.
  bool host_present() const override;
  Status set_menu(const std::vector<TrayMenuItem>& menu) override;
  Status set_icon(const TrayImage& image) override;
  Status set_tooltip(const std::string& text) override;
  // Main thread, before the main loop ends: drops the icon.
  void destroy();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::atomic<bool> created_{false};
};

}  // namespace kt::shell

// A tray as the desktop would keep it, without an indicator host, and a shell that holds it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/ports/tray_port.hpp"
#include "testing/support/fake_desktop.hpp"
#include "testing/support/recording_sink.hpp"

namespace kt::testing {

// What the tray shows, in order.
class RecordingTray : public TrayPort {
 public:
  // Set to false to act out a desktop without a tray: create_icon() then fails and has_icon() is
  // false. has_icon() follows this flag alone, so it is true even before an icon was created.
  bool present = true;
  Status create_icon(const TrayImage& icon, const std::vector<TrayMenuItem>& menu,
                     std::function<void(const std::string&)> on_menu,
                     std::function<void(const TrayIconEvent&)> on_icon) override {
    std::lock_guard lk(mu_);
    // Fails before anything is stored, so the icon list, menu and callbacks stay as they were.
    if (!present) return fail("no indicator host on the session bus");
    icons_.push_back(std::string(icon.name));
    menu_ = menu;
    menu_cb = std::move(on_menu);
    icon_cb = std::move(on_icon);
    return ok();
  }
  bool has_icon() const override { return present; }
  // A tray host draws the icon (false: a watcher without a panel).
  bool host = true;
  bool host_present() const override { return present && host; }
  Status set_menu(const std::vector<TrayMenuItem>& menu) override {
    std::lock_guard lk(mu_);
    // Counts set_menu() calls only; the menu handed to create_icon() is stored without being
    // counted.
    ++menu_sets_;
    menu_ = menu;
    return ok();
  }
  Status set_icon(const TrayImage& image) override {
    std::lock_guard lk(mu_);
    // Takes only a picture of exactly 44 * 44 * 4 = 7744 elements; a rejected one is not added to
    // the list. create_icon() makes no such check.
    if (image.pixels == nullptr || image.pixels->pixels.size() != 44u * 44u * 4u) return fail("bad picture");
    icons_.push_back(std::string(image.name));
    return ok();
  }
  Status set_tooltip(const std::string& text) override {
    std::lock_guard lk(mu_);
    tooltip_ = text;
    return ok();
  }
  std::vector<std::string> icons() const {
    std::lock_guard lk(mu_);
    return icons_;
  }
  std::string tooltip() const {
    std::lock_guard lk(mu_);
    return tooltip_;
  }
  std::vector<TrayMenuItem> menu() const {
    std::lock_guard lk(mu_);
    return menu_;
  }
  int menu_sets() const {
    std::lock_guard lk(mu_);
    return menu_sets_;
  }
  // Public so that a test can call them as the tray host would. Both are empty until create_icon()
  // succeeds, and calling an empty std::function throws.
  std::function<void(const std::string&)> menu_cb;
  std::function<void(const TrayIconEvent&)> icon_cb;

 private:
  mutable std::mutex mu_;
  // Names of all icons accepted so far, from create_icon() and set_icon(); the last is the current
  // one.
  std::vector<std::string> icons_;
  std::string tooltip_;
  std::vector<TrayMenuItem> menu_;
  int menu_sets_ = 0;
};

class TrayShell : public FakeDesktopShell {
 public:
  // Keeps only a reference to the tray, which must outlive the shell; the sink is shared.
  TrayShell(FakeDesktop& d, RecordingTray& t, std::shared_ptr<RecordingSink> sink)
      : FakeDesktopShell(d), tray_(t), sink_(std::move(sink)) {}
  TrayPort& tray() override { return tray_; }
  EventSink& events() override { return *sink_; }
  // Notes the exit code and returns, so the test goes on and can check it.
  void request_exit(int code) override { exits.push_back(code); }
  std::vector<int> exits;

 private:
  RecordingTray& tray_;
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace kt::testing

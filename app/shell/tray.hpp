// The tray icon through libayatana-appindicator3 (or libappindicator3), loaded at run time so
// the program starts where neither is installed. No indicator host is not an error. Main
// thread only.
#pragma once

#include <memory>

namespace kt {
struct AppContext;
}

namespace kt::shell {

class GtkShell;

class Tray {
 public:
  // Nothing when no indicator library can be loaded (logged once).
  static std::unique_ptr<Tray> create(GtkShell& shell, const AppContext& context);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kt::shell

// ShellApi: what core code may ask of the desktop shell (the injected `app` handle). The GTK
// implementation lives in app/shell; HeadlessShell serves tests and headless runs. Every method
// may be called from any thread; implementations marshal to the main thread themselves and
// never wait there without a time limit.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ports/desktop_ops.hpp"
#include "app/ports/event_sink.hpp"
#include "app/ports/tray_port.hpp"
#include "kt/result.hpp"

namespace kt {

class ShellApi {
 public:
  virtual ~ShellApi() = default;
  virtual EventSink& events() = 0;
  // Runs fn on the main thread (asynchronously).
  virtual void post(std::function<void()> fn) = 0;
  virtual bool has_main_window() const = 0;
  // The shell's per-application data directory (desktop data dir joined with the identifier).
  virtual std::filesystem::path app_data_dir() const = 0;
  // Opens a URL or file with the desktop (xdg-open), after the opener's scheme rules.
  virtual Status open_url(const std::string& url) = 0;
  virtual void request_exit(int code) = 0;
  // Window, shortcut and clipboard operations; the default has no window and no display.
  virtual DesktopOps& desktop();
  // The tray icon; the default has none.
  virtual TrayPort& tray();
};

// No window: events go to the given sink, posts run inline.
class HeadlessShell : public ShellApi {
 public:
  explicit HeadlessShell(std::shared_ptr<EventSink> sink = std::make_shared<NullSink>(),
                         std::filesystem::path app_data = {});
  EventSink& events() override { return *sink_; }
  void post(std::function<void()> fn) override { fn(); }
  bool has_main_window() const override { return false; }
  std::filesystem::path app_data_dir() const override { return app_data_; }
  Status open_url(const std::string& url) override;
  void request_exit(int) override {}

 private:
  std::shared_ptr<EventSink> sink_;
  std::filesystem::path app_data_;
};

}  // namespace kt

// GtkShell: the desktop shell on GTK 3 and WebKitGTK 4.1. It owns the GtkApplication (single
// instance over D-Bus), the main window with its one webview, the app:// scheme, the page
// bridge and the event push. Every GTK/WebKit object lives on the main thread; other threads
// reach it only through post() and the EventSink methods, which never block the caller.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/main/desktop_shell.hpp"
#include "app/ports/event_sink.hpp"
#include "app/ports/shell_api.hpp"

namespace kt::shell {

struct ShellOptions {
  bool automation = false;  // --automation: let WebKitWebDriver drive the main view
  std::vector<std::string> argv;
};

class GtkShell final : public DesktopShell, public EventSink {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Registers on the session bus. When another instance is primary, hands it this process's
  // arguments and returns the exit status to end with; nullopt when this one is primary.
  std::optional<int> forward_to_primary();

  // DesktopShell
  MainWindow* main_window() override;
  bool has_tray_icon() const override;
  void load_page_early(const AppContext& context) override;
  int run_event_loop(Dispatcher& dispatcher, const AppContext& context, ShellHooks hooks) override;

  // ShellApi
  EventSink& events() override { return *this; }
  void post(std::function<void()> fn) override;
  bool has_main_window() const override;
  std::filesystem::path app_data_dir() const override;
  Status open_url(const std::string& url) override;
  void request_exit(int code) override;
  DesktopOps& desktop() override;
  TrayPort& tray() override;

  // EventSink: queued in order and flushed on the main thread.
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override;
  bool send_channel(const ChannelRef& channel, const nlohmann::json& message) override;
  void emit_text(std::string_view event, std::string payload_json) override;
  void emit_to_text(std::string_view window, std::string_view event, std::string payload_json) override;
  bool send_channel_text(const ChannelRef& channel, std::string message_json) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kt::shell

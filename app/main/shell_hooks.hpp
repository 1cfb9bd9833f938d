// The program's hooks that the desktop shell calls on its main thread: the setup hook, the
// main-window event handler, the page-load hook, deep links and second launches, and the
// exit events. GTK-free: they see the window only through MainWindow. The services they
// reach are hook points that start-up fills in as the services exist; an empty one is skipped.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/main/desktop_shell.hpp"
#include "app/main/exit_teardown.hpp"

namespace kt {

struct DesktopHooks {
  // DatabaseService::get_setting; nothing when missing or unreadable.
  std::function<std::optional<std::string>(const std::string& key)> get_setting;
  std::function<void(const std::string& channel)> set_update_channel;
  // AuthService::handle_deep_link.
  std::function<void(const std::string& url)> handle_deep_link;
  // RendererWatchdog::probe_on_focus.
  std::function<void(MainWindow&)> probe_on_focus;
  // Page load: TerminalStream::clear, and resuming every paused FlowGate (returns the count).
  std::function<void()> clear_terminal_stream;
  std::function<std::size_t()> resume_paused_flows;
  // Setup steps that start background work, in order (reap sidecars, watchdogs, MCP server,
  // memory statistics; then re-push, auto sync, updater, region resume). Each must not block.
  std::vector<std::function<void()>> before_window;
  std::vector<std::function<void()>> after_window;
  // Setup step 14: telemetry facade and the launch event (bounded wait on the main thread).
  std::function<void(std::stop_token)> start_telemetry;
  // Setup step 15: restore desktop proxy settings an earlier run left taken over.
  std::function<void(std::stop_token)> restore_stale_proxy;
  TeardownSteps teardown;
};

struct HookLimits {
  std::chrono::milliseconds telemetry_start{3000};
  std::chrono::milliseconds stale_proxy{8000};
  std::chrono::milliseconds dev_auto_open_delay{3000};
};

inline constexpr const char* kDevAutoOpenScript = "window.dispatchEvent(new CustomEvent('local-terminal:open'))";

class DesktopShell;
struct AppState;

// The hooks over the given state; host gives the window and the event sink when they exist.
ShellHooks make_shell_hooks(AppState& state, DesktopShell& host, DesktopHooks hooks, HookLimits limits = {},
                            Clock* clock = nullptr);

// The main-window event handler alone (what the setup hook attaches), for tests.
std::function<WindowEventResult(const WindowEvent&)> make_main_window_handler(
    DesktopShell& host, const DesktopHooks& hooks, std::shared_ptr<std::atomic<bool>> first_focus,
    HookLimits limits = {}, Clock* clock = nullptr);

// The page-load hook alone.
void on_page_load(PageLoadEvent event, const DesktopHooks& hooks);

}  // namespace kt

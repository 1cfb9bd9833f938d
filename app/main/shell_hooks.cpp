/*
 * Connects the desktop shell's callbacks to the application's hooks. `make_shell_hooks` moves the
 * hooks into one shared object that its callbacks keep alive, and builds the deep link router and
 * exit handler they forward to. Its setup step prepares the main window and installs the handler
 * for focus and close events, then starts telemetry and the proxy check under time limits. Most
 * hooks are tested before use, so they may be left empty.
 */
#include "app/main/shell_hooks.hpp"

#include <cstdlib>
#include <memory>
#include <thread>

#include "app/dispatch/app_state.hpp"
#include "app/main/app_config.hpp"
#include "app/main/deep_links.hpp"
#include "app/main/window_rules.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// Needs both the build flag and the variable set to exactly `1`; other builds never look at the
// environment.
bool dev_mock_auth() {
#ifdef KT_DEV_MOCK_AUTH
  const char* v = std::getenv("DEV_MOCK_AUTH");
  return v && std::string_view(v) == "1";
#else
  return false;
#endif
}

std::optional<std::string> read_setting(const DesktopHooks& h, const std::string& key) {
  if (!h.get_setting) return std::nullopt;
  return h.get_setting(key);
}

void fit_window(MainWindow& w) {
  auto monitors = w.monitors();
  auto pos = w.outer_position();
  auto size = w.outer_size();
  // Without a position, a size or at least one monitor there is nothing to judge by, so the window
  // stays where it is.
  if (!pos || !size || monitors.empty()) return;
  Rect win{pos->x, pos->y, size->width, size->height};
  auto target = fit_to_monitors(win, monitors, w.primary_monitor());
  if (!target) return;
  LOG_INFO("[Main] Restored window off-screen x:{} y:{} — moving to x:{} y:{}", win.x, win.y, target->x, target->y);
  w.move_to(*target);
}

}  // namespace

void on_page_load(PageLoadEvent event, const DesktopHooks& hooks) {
  LOG_INFO("[RendererWatchdog] page load event:{}", event == PageLoadEvent::Started ? "Started" : "Finished");
  // Acts only when a load starts. The old stream is cleared before paused flows resume, so that
  // they do not restart against it.
  if (event != PageLoadEvent::Started) return;
  if (hooks.clear_terminal_stream) hooks.clear_terminal_stream();
  if (hooks.resume_paused_flows) {
    std::size_t n = hooks.resume_paused_flows();
    if (n > 0) LOG_INFO("[TerminalFlow] resumed all sessions count:{}", n);
  }
}

std::function<WindowEventResult(const WindowEvent&)> make_main_window_handler(
    DesktopShell& host, const DesktopHooks& hooks, std::shared_ptr<std::atomic<bool>> first_focus, HookLimits limits,
    Clock* clock) {
  // `host` is captured by reference and must outlive the handler; the hooks are copied.
  return [&host, hooks, first_focus, limits, clock](const WindowEvent& ev) -> WindowEventResult {
    switch (ev.kind) {
      case WindowEventKind::Focused: {
        LOG_INFO("[Main] main window focused — emitting window:focused");
        if (auto* w = host.main_window(); w && hooks.probe_on_focus) hooks.probe_on_focus(*w);
        if (host.main_window()) host.events().emit("window:focused", nullptr);
        // `exchange` lets only the first focus through, and only if the flag began as true.
        if (first_focus->exchange(false)) {
          DesktopShell* h = &host;
          // The delay is slept on a separate thread so that the event handler returns at once. The
          // script is then posted back through the host, which looks the window up again because
          // it may have gone meanwhile.
          std::thread([h, limits, clock] {
            Clock& c = clock ? *clock : kt::clock();
            c.sleep_for(std::stop_token{}, limits.dev_auto_open_delay);
            h->post([h] {
              MainWindow* w = h->main_window();
              if (!w) return;
              LOG_INFO("[Main] DEV_MOCK_AUTH: auto-opening local terminal");
              w->evaluate_script(kDevAutoOpenScript);
            });
          }).detach();
        }
        return {};
      }
      case WindowEventKind::CloseRequested: {
        if (!setting_is_true(read_setting(hooks, "close_to_tray"))) return {};
        // Without a tray icon nothing could show the window again: close instead.
        if (!host.has_tray_icon()) {
          LOG_INFO("[Main] CloseRequested: no tray icon, closing");
          return {};
        }
        MainWindow* w = host.main_window();
        // With the setting on and a tray icon present, the close is held back even if there is no
        // window to hide.
        if (!w) return {.prevent_close = true};
        w->save_window_state();
        w->hide();
        LOG_INFO("[Main] CloseRequested: hiding to tray");
        return {.prevent_close = true};
      }
      default: return {};
    }
  };
}

ShellHooks make_shell_hooks(AppState& state, DesktopShell& host, DesktopHooks hooks, HookLimits limits, Clock* clock) {
  auto shared = std::make_shared<DesktopHooks>(std::move(hooks));
  auto exit_handler = std::make_shared<ExitHandler>(state, shared->teardown, TeardownLimits{}, clock);
  auto router = std::make_shared<DeepLinkRouter>();
  router->scheme = std::string(config::kDeepLinkScheme);
  router->handle_deep_link = [shared](const std::string& url) {
    if (shared->handle_deep_link) shared->handle_deep_link(url);
  };
  router->emit_deep_link_event = [&host] { host.events().emit("auth:deepLink", nullptr); };

  ShellHooks out;
  out.page_load = [shared](PageLoadEvent ev) { on_page_load(ev, *shared); };
  out.deep_links = [router](const std::vector<std::string>& urls) { router->on_urls(urls); };
  out.second_instance = [router](const std::vector<std::string>& argv, const std::string&) {
    router->on_second_instance(argv);
  };
  // One exit handler serves both stages, so it can carry state from the request to the final exit.
  // Every event other than ExitRequested is taken as the final one.
  out.run_event = [exit_handler](RunEvent ev) {
    if (ev == RunEvent::ExitRequested)
      exit_handler->on_exit_requested();
    else
      exit_handler->on_final_exit();
  };
  // The order is fixed: steps before the window, the window itself, steps after it, then the
  // background starts. A missing window skips only its own part.
  out.setup = [shared, &host, limits, clock](ShellApi&, MainWindow* window) {
    for (auto& step : shared->before_window)
      if (step) step();
    if (!window) {
      LOG_WARN("[Main] close-to-tray: could not find main window");
    } else {
      bool on_top = setting_is_true(read_setting(*shared, "always_on_top"));
      LOG_INFO("[Main] always_on_top from DB: {}", on_top);
      window->set_always_on_top(on_top);
      // The hook is called only when a channel was read, so a missing or unreadable setting leaves
      // the current channel alone.
      if (auto ch = read_setting(*shared, "update_channel"); ch && shared->set_update_channel)
        shared->set_update_channel(*ch);
      // Fitted before the event handler is installed, so the move happens ahead of any event that
      // handler sees.
      fit_window(*window);
      auto first_focus = std::make_shared<std::atomic<bool>>(dev_mock_auth());
      window->set_event_handler(make_main_window_handler(host, *shared, first_focus, limits, clock));
    }
    for (auto& step : shared->after_window)
      if (step) step();
    Clock& c = clock ? *clock : kt::clock();
    if (shared->start_telemetry && !run_with_limit(c, limits.telemetry_start, shared->start_telemetry))
      LOG_WARN("[Tracking] start did not finish within {}ms", limits.telemetry_start.count());
    // A hung gsettings or D-Bus must not freeze the window: the check runs on a worker, bounded.
    if (shared->restore_stale_proxy) {
      // The step and limit are copied into the task because it can still be running after setup
      // has returned.
      auto step = shared->restore_stale_proxy;
      auto limit = limits.stale_proxy;
      executor().spawn([step, limit, clock] {
        Clock& cc = clock ? *clock : kt::clock();
        if (!run_with_limit(cc, limit, step)) LOG_WARN("[Main] stale proxy check abandoned after {}ms", limit.count());
      });
    }
  };
  return out;
}

}  // namespace kt

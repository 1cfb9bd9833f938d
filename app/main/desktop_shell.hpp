// The one port of the desktop shell: what services may ask of it (ShellApi), the main window
// as the hooks see it, and the event loop. Start-up builds every service and the Dispatcher
// against this shell, fills the hooks, and calls run_event_loop(); the shell calls the hooks on
// its main thread. The GTK implementation lives in app/shell; tests and the start-up probe use
// their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/shell_api.hpp"

namespace kt {

class Dispatcher;
struct AppContext;

// A rectangle in physical desktop pixels.
struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
};

// What a window-event handler tells the shell.
struct WindowEventResult {
  bool prevent_close = false;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual std::vector<Rect> monitors() = 0;
  virtual std::optional<Rect> primary_monitor() = 0;
  virtual std::optional<Point> outer_position() = 0;
  virtual std::optional<Rect> outer_size() = 0;  // width and height only
  virtual void set_always_on_top(bool on) = 0;
  virtual void move_to(Point p) = 0;
  virtual void hide() = 0;
  virtual void save_window_state() = 0;
  virtual void evaluate_script(std::string script) = 0;
  // One handler; the shell calls it on the main thread for every event of this window.
  virtual void set_event_handler(std::function<WindowEventResult(const WindowEvent&)> handler) = 0;
};

enum class PageLoadEvent { Started, Finished };
enum class RunEvent { ExitRequested, Exit };

struct ShellHooks {
  // Called once on the main thread when the loop runs and the main window exists (or not).
  std::function<void(ShellApi&, MainWindow*)> setup;
  std::function<void(PageLoadEvent)> page_load;
  std::function<void(RunEvent)> run_event;
  // A later launch's arguments (program path first) and working directory.
  std::function<void(const std::vector<std::string>& argv, const std::string& cwd)> second_instance;
  // URLs of the deep-link scheme that reached the program ("deep-link://new-url").
  std::function<void(const std::vector<std::string>& urls)> deep_links;
};

class DesktopShell : public ShellApi {
 public:
  // Nothing while the main window does not exist.
  virtual MainWindow* main_window() = 0;
  // Whether a tray shows the icon now (the icon exists and a tray host runs); without one a
  // hidden window could not be brought back.
  virtual bool has_tray_icon() const { return false; }
  // Starts the web view loading the main page, window not shown yet, so the web processes
  // start while the core is still being built; run_event_loop() shows that window. The page's
  // calls wait in the web view's queue until the loop runs. Called at most once, before
  // run_event_loop(), with the context that call gets.
  virtual void load_page_early(const AppContext& context) { (void)context; }
  // Runs until the application ends; returns the exit status.
  virtual int run_event_loop(Dispatcher& dispatcher, const AppContext& context, ShellHooks hooks) = 0;
};

}  // namespace kt

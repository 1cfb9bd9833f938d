// The hand-over from the headless start-up to the desktop shell. Start-up builds AppState and
// the Dispatcher against host.api(), then calls host.run_event_loop() with the program's hooks;
// the shell calls the hooks on its main thread. MainWindow is what the hooks may ask of the
// main window; the GTK implementation lives in app/shell, tests use a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/shell_api.hpp"

namespace kt {

struct AppState;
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

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Usable before the loop runs (the Dispatcher is built against it).
  virtual ShellApi& api() = 0;
  virtual MainWindow* main_window() = 0;
  // Runs until the application ends; returns the exit status.
  virtual int run_event_loop(AppState& state, Dispatcher& dispatcher, const AppContext& context,
                             ShellHooks hooks) = 0;
};

}  // namespace kt

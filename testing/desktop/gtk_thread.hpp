// The GTK main loop of a desktop test binary, on a thread of its own: started once by the
// binary's environment, reached from the tests through on_gtk(), which runs a function there
// and waits for its result.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "app/shell/desktop_ops_gtk.hpp"
#include "app/utils/process.hpp"

namespace kt::testing {

// Runs fn on the GTK thread and waits for its result.
template <typename F>
auto on_gtk(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  shell::post_to_main([task] { (*task)(); });
  return fut.get();
}

// Starts a private session bus (dbus-daemon) and points DBUS_SESSION_BUS_ADDRESS at it, before
// anything in the process opens the session bus; its pid, or -1 when it did not start.
inline pid_t start_session_bus() {
  auto bus = proc::run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
  if (!bus || !bus->success()) return -1;
  std::istringstream lines(bus->out);
  std::string address, pid;
  std::getline(lines, address);
  std::getline(lines, pid);
  if (address.empty() || pid.empty()) return -1;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return static_cast<pid_t>(std::stol(pid));
}

// Starts `thread` running gtk_main() with the default context, on the X display with no
// accessibility bus or settings daemon; false when GTK cannot start (the thread has then ended
// by itself).
inline bool start_gtk_thread(std::thread& thread) {
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  std::promise<bool> ready;
  auto fut = ready.get_future();
  thread = std::thread([&ready] {
    g_main_context_acquire(g_main_context_default());
    bool ok = gtk_init_check(nullptr, nullptr);
    ready.set_value(ok);
    if (ok) gtk_main();
    g_main_context_release(g_main_context_default());
  });
  return fut.get();
}

// Ends the loop start_gtk_thread() began and waits for its thread.
inline void stop_gtk_thread(std::thread& thread) {
  if (!thread.joinable()) return;
  on_gtk([] { gtk_main_quit(); });
  thread.join();
}

}  // namespace kt::testing

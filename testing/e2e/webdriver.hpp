// Test harness for the real window: an Xvfb display, a private D-Bus session bus, and a
// WebKitWebDriver session that starts kestrune-app with --automation. Everything started here
// is stopped (process group, SIGKILL after a grace period) when the harness ends, even when a
// test fails.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/support/temp_dir.hpp"

namespace kt::e2e {

// A child process in its own process group.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log);
  ~Child();
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&&) = delete;
  static Child adopt(pid_t pid) {
    Child c;
    c.pid_ = pid;
    return c;
  }
  pid_t pid() const { return pid_; }
  // Waits up to timeout_ms for exit; the exit status, or nothing.
  std::optional<int> wait(int timeout_ms);
  void stop();
  // Kills the whole group at once (what the child started too) and reaps the child.
  void kill();

 private:
  pid_t pid_ = -1;
};

class Display {
 public:
  Display();
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  int number_ = -1;
  std::optional<Child> xvfb_;
};

class Session {
 public:
  // Starts a bus and the driver, and opens a session on the app (or on `binary`, a program
  // built on the same shell); `extra` adds to (or overrides) the app's environment.
  explicit Session(const Display& display, std::map<std::string, std::string> extra = {}, std::string binary = {});
  ~Session();

  // Runs an async script: the last argument is the callback.
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Waits for the page to finish booting: "1", or why it could not ("timeout", an error).
  nlohmann::json wait_ready();
  // The window as PNG bytes.
  std::string screenshot();
  std::string title();
  // Resizes the window (the page's viewport follows).
  void set_window_size(int width, int height);
  // Presses keys as the keyboard does (WebDriver key actions, so the web view's own key
  // handling runs too): `keys` held down in order, then released in reverse. Modifiers are
  // WebDriver's key codes, e.g. "\uE009" Control, "\uE008" Shift, "\uE00C" Escape.
  void press(const std::vector<std::string>& keys);
  std::map<std::string, std::string> app_env() const;
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& app_log() const { return app_log_; }
  // The end of the driver's log and of each of the app's own logs, for a failure to show.
  std::string log_tails() const;

 private:
  void start_bus();
  void start_driver();
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  testing::TempDir home_{"kt-e2e-home"};
  std::string display_;
  std::map<std::string, std::string> extra_;
  std::string bus_address_;
  std::optional<Child> bus_;
  std::optional<Child> driver_;
  int port_ = 0;
  std::string session_;
  std::filesystem::path app_log_;
};

std::string base64_decode(const std::string& in);
std::filesystem::path output_dir();

}  // namespace kt::e2e

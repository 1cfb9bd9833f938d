/*
 * Gives shells without a desktop shared fallback ports and a URL opener that fails.
 */
#include "app/ports/shell_api.hpp"

namespace kt {

// One stateless instance, built on first use, serves every caller.
DesktopOps& ShellApi::desktop() {
  static DesktopOps headless;
  return headless;
}

TrayPort& ShellApi::tray() {
  static TrayPort none;
  return none;
}

HeadlessShell::HeadlessShell(std::shared_ptr<EventSink> sink, std::filesystem::path app_data)
    : sink_(std::move(sink)), app_data_(std::move(app_data)) {}

Status HeadlessShell::open_url(const std::string& url) { return failf("no desktop to open {}", url); }

}  // namespace kt

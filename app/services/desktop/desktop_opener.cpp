/*
 * Shows local paths through the desktop, either by a D-Bus call to the file manager or by starting
 * xdg-open. Revealing a path tries the bus first and falls back to opening the containing folder,
 * with the bus error kept in the log. GLib errors become plain text in take_error, which also
 * frees them.
 */
#include "app/services/desktop/desktop_opener.hpp"

#include <gio/gio.h>

#include <filesystem>

#include "logger_qm.hpp"

namespace kt::desktop_opener {
namespace {

// Limits the blocking wait for the ShowItems reply; connecting to the bus is not covered by it.
constexpr int kBusTimeoutMs = 2000;

// Takes ownership of err, so the caller must not touch it afterwards. Null is accepted and gives
// "unknown error".
std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

Status show_items(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) return fail(take_error(err));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_free(uri);
    return fail(take_error(err));
  }
  const gchar* uris[] = {uri, nullptr};
  // In the format, "^as" takes the null-terminated array and the last "s" the empty startup id.
  // With NO_AUTO_START a file manager that is not running gives an error instead of being
  // launched.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &err);
  // The variant holds its own copy of the string. Freeing before the reply is checked serves both
  // outcomes.
  g_free(uri);
  g_object_unref(bus);
  if (!reply) return fail(take_error(err));
  g_variant_unref(reply);
  return ok();
}

}  // namespace

Status open_path(const std::string& path) {
  // A path that starts with "-" would read as an option of the launcher.
  std::string arg = path.starts_with('-') ? "./" + path : path;
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), arg.data(), nullptr};
  GError* err = nullptr;
  // Without DO_NOT_REAP the launcher is double-forked, so nothing is left to reap here.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  // Success means only that the launcher was started; its exit status is not seen here.
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &err)) return fail(take_error(err));
  return ok();
}

Status reveal(const std::string& absolute_path) {
  auto shown = show_items(absolute_path);
  if (shown) return ok();
  LOG_INFO("[FS] reveal: no file manager on the session bus ({}), opening the folder", shown.error().message);
  std::string parent = std::filesystem::path(absolute_path).parent_path().string();
  return open_path(parent.empty() ? absolute_path : parent);
}

}  // namespace kt::desktop_opener

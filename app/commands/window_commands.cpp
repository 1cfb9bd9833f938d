// set_always_on_top, set_native_theme and update_global_shortcut: apply the interface's window
// choices through the shell's DesktopOps; tray_available tells the settings screen whether
// closing to the tray can work here. Nothing is stored here.
#include "app/commands/desktop_groups.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/desktop/accelerator.hpp"
#include "app/services/desktop/window_toggle.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

// Matching is exact and case-sensitive: "dark" gives Dark, while "Dark", "system" and an empty
// string give None.
WindowTheme theme_of(const std::string& mode) {
  if (mode == "light") return WindowTheme::Light;
  if (mode == "dark") return WindowTheme::Dark;
  return WindowTheme::None;
}

// True just for the one failure the callers forgive, a main window that isn't there. A success or
// another error code gives false, and s.error() is read only once !s has held.
bool no_window(const Status& s) { return !s && s.error().code == kNoMainWindow; }

}  // namespace

void register_window_commands(Dispatcher& d) {
  d.add({"set_always_on_top", ReplyMode::Task, {{"value", ArgType::Bool}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const bool value = a.get<bool>("value");
          LOG_INFO("[Settings] set_always_on_top value:{}", value);
          Status r = ctx.app.desktop().set_always_on_top(value);
          // This check must come before the general one below, or an absent window would reach the
          // page as a failure. The reply is the same null as on success; the warning in the log is
          // the difference.
          if (no_window(r)) {
            LOG_WARN("[Settings] set_always_on_top \u2014 main window not found");
            return Json(nullptr);
          }
          if (!r) return reply_error(r.error());
          LOG_INFO("[Settings] set_always_on_top ok value:{}", value);
          return Json(nullptr);
        });

  // True while a tray shows the app's icon; without one a close request closes the window
  // whatever "close_to_tray" says.
  d.add({"tray_available", ReplyMode::Task, {}},
        [](CallContext& ctx, const Args&) -> CommandReply { return Json(ctx.app.tray().host_present()); });

  d.add({"set_native_theme", ReplyMode::Task, {{"mode", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& mode = a.get<std::string>("mode");
          const WindowTheme theme = theme_of(mode);
          LOG_INFO("[Settings] set_native_theme mode:{}", mode);
          Status r = ctx.app.desktop().set_theme(theme);
          if (no_window(r)) {
            LOG_WARN("[Settings] set_native_theme \u2014 main window not found");
            return Json(nullptr);
          }
          return to_reply(std::move(r));
        });

  d.add({"update_global_shortcut", ReplyMode::Task, {{"shortcut", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& shortcut = a.get<std::string>("shortcut");
          LOG_INFO("[Settings] update_global_shortcut shortcut:{}", shortcut);
          DesktopOps& desktop = ctx.app.desktop();
          // Old registrations go first, so the same shortcut can be set twice without colliding
          // with itself. From here on a failure leaves no shortcut at all: "Ctrl+Nope" removes the
          // previous one and then fails to parse.
          if (auto r = desktop.unregister_all_shortcuts(); !r)
            return reply_error(fmt::format("Failed to unregister shortcuts: {}", r.error().message));
          // Empty text means no shortcut. It is tested after the unregistering, because that step
          // is what does the disabling.
          if (shortcut.empty()) {
            LOG_INFO("[Settings] Global shortcut disabled");
            return Json(nullptr);
          }
          auto acc = accelerator::parse(shortcut);
          if (!acc)
            return reply_error(fmt::format("Failed to register shortcut '{}': {}", shortcut, acc.error().message));
          // The shell outlives every registration (it unregisters before it goes).
          DesktopOps* target = &desktop;
          // The handler is told of releases as well as presses; acting on the press alone keeps a
          // single stroke from toggling the window twice.
          auto handler = [target](ShortcutState state) {
            if (state == ShortcutState::Pressed) run_toggle_window(*target);
          };
          if (auto r = desktop.register_shortcut(*acc, handler); !r)
            return reply_error(fmt::format("Failed to register shortcut '{}': {}", shortcut, r.error().message));
          LOG_INFO("[Settings] Global shortcut updated shortcut:{}", shortcut);
          return Json(nullptr);
        });
}

}  // namespace kt

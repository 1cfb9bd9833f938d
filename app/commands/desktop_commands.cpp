// The desktop group: the page's heartbeat, the tmux window switch behind a notification click,
// and the groups in their own files (files, fonts and log, settings, recents, window,
// clipboard).
#include <any>

#include "app/commands/commands.hpp"
#include "app/commands/desktop_groups.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/desktop/renderer_watchdog.hpp"
#include "app/services/desktop/tmux_switch.hpp"
#include "app/services/ssh/ssh_service.hpp"

namespace kt {

void register_desktop_commands(Dispatcher& d) {
  // Teaches the dispatcher to decode the record that renderer_heartbeat names in its spec, so the
  // two strings must be equal. The std::any has to hold exactly RendererDiagnostics, the type the
  // heartbeat body asks for. A decoding error is passed on unchanged.
  d.register_record("RendererDiagnostics", [](const Json& v) -> Result<std::any> {
    auto r = decode_renderer_diagnostics(v);
    if (!r) return std::unexpected(r.error());
    return std::any(std::move(*r));
  });
  d.add({"notify_switch_tmux",
         ReplyMode::Task,
         {{"sessionId", ArgType::Text},
          {"socket", ArgType::Text},
          {"target", ArgType::Text},
          {"isLocal", ArgType::Bool}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // Stays empty when there is no ssh service, and switch_window is called all the same.
          // Otherwise the lambda keeps its own copy of the service pointer and runs the command on
          // the session whose id it is given.
          tmux_switch::RemoteExec exec;
          if (auto ssh = ctx.state.ssh)
            exec = [ssh](const std::string& id, const std::string& cmd) { return ssh->exec_oneshot(id, cmd); };
          return to_reply(tmux_switch::switch_window({.session_id = a.get<std::string>("sessionId"),
                                                      .socket = a.get<std::string>("socket"),
                                                      .target = a.get<std::string>("target"),
                                                      .is_local = a.get<bool>("isLocal")},
                                                     exec));
        });
  d.add({"renderer_heartbeat",
         ReplyMode::AtOnce,
         {{"source", ArgType::Text, true}, {"diagnostics", ArgType::Record, true, "RendererDiagnostics"}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // A missing source counts as a timer beat, so a page that sends no arguments still
          // reports in.
          const std::string source = a.opt<std::string>("source").value_or("timer");
          // The watchdog is optional; without one the beat is dropped, and the page gets the same
          // null reply either way.
          if (ctx.watchdog) ctx.watchdog->record_response(source, a.opt<RendererDiagnostics>("diagnostics"));
          return Json(nullptr);
        });
  register_fs_commands(d);
  register_fonts_and_log_commands(d);
  register_settings_commands(d);
  register_recents_commands(d);
  register_window_commands(d);
  register_clipboard_commands(d);
}

}  // namespace kt

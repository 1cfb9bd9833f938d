// Terminal commands: the output stream's channel registration, flow gates, local shells (pty_*),
// direct SSH terminals and SSH session life cycles, and tmux.
#include <fmt/format.h>

#include "app/commands/account_permit.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/terminal_commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "app/services/terminal/tmux_service.hpp"
#include "app/utils/startup_command.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// Shorthand for Args::opt, so the long copy list in pty_spawn stays uniform.
template <typename T>
std::optional<T> opt_arg(const Args& a, std::string_view key) {
  return a.opt<T>(key);
}

// Turns a Status into a reply for commands that have no value to return: success becomes JSON
// null, failure goes through reply_error.
CommandReply null_or_error(const Status& s) { return s ? CommandReply(Json(nullptr)) : reply_error(s.error()); }

// Each handler reads ctx.state.pty when it is called, not when it is registered. The service can
// therefore be put into the state later, and each handler has to cope with it being null.
void register_pty_commands(Dispatcher& d) {
  d.add({"pty_spawn",
         ReplyMode::Task,
         {{"sessionId", ArgType::Text},
          {"cols", ArgType::U16},
          {"rows", ArgType::U16},
          {"shell", ArgType::Text, true},
          {"cwd", ArgType::Text, true},
          {"extraEnv", ArgType::TextMap, true},
          {"startupCommand", ArgType::Text, true},
          {"bootstrapScript", ArgType::Text, true},
          {"bootstrapRecordId", ArgType::Text, true},
          {"bootstrapRecordHostId", ArgType::Text, true},
          {"args", ArgType::TextList, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // The permit comes before any other work, so a signed-out caller gets the account error
          // even when the PTY service is missing. The local stays alive until the handler returns
          // and so spans the whole spawn.
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          if (!ctx.state.pty) return reply_error("PTY service unavailable");
          PtySpawnRequest r;
          r.session_id = a.get<std::string>("sessionId");
          r.cols = a.get<std::uint16_t>("cols");
          r.rows = a.get<std::uint16_t>("rows");
          r.shell = opt_arg<std::string>(a, "shell");
          r.cwd = opt_arg<std::string>(a, "cwd");
          r.extra_env = opt_arg<std::map<std::string, std::string>>(a, "extraEnv");
          r.startup_command = opt_arg<std::string>(a, "startupCommand");
          r.bootstrap_script = opt_arg<std::string>(a, "bootstrapScript");
          r.bootstrap_record_id = opt_arg<std::string>(a, "bootstrapRecordId");
          r.bootstrap_record_host_id = opt_arg<std::string>(a, "bootstrapRecordHostId");
          r.args = opt_arg<std::vector<std::string>>(a, "args");
          // A copy is needed because r is moved into spawn below, while the log lines after it
          // still print the id.
          const std::string sid = r.session_id;
          // Environment, bootstrap script and arguments are logged only as counts or sizes, while
          // cwd and the record id appear in full. The startup command is logged as a flag that is
          // true only if normalising it leaves a value, so a command that normalises to nothing
          // prints false.
          LOG_INFO(
              "[PTY] [{}] pty_spawn cols:{} rows:{} cwd:{} extra_env_keys:{} startup_command:{} bootstrap_bytes:{} "
              "bootstrap_record:{} args:{}",
              sid, r.cols, r.rows, r.cwd ? fmt::format("Some(\"{}\")", *r.cwd) : std::string("None"),
              r.extra_env ? r.extra_env->size() : 0,
              r.startup_command && startup_command::normalize_startup_command(*r.startup_command).has_value(),
              r.bootstrap_script ? r.bootstrap_script->size() : 0, r.bootstrap_record_id.value_or("none"),
              r.args ? r.args->size() : 0);
          // Consumes r; do not read its fields after this call.
          auto s = ctx.state.pty->spawn(terminal_io(ctx), std::move(r));
          if (!s) {
            LOG_WARN("[PTY] [{}] pty_spawn failed error:{}", sid, s.error().message);
            return reply_error(s.error());
          }
          LOG_INFO("[PTY] [{}] pty_spawn ok", sid);
          return Json(nullptr);
        });

  d.add({"pty_write", ReplyMode::Task, {{"sessionId", ArgType::Text}, {"data", ArgType::Bytes}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& sid = a.get<std::string>("sessionId");
          const auto& bytes = a.get<std::vector<std::uint8_t>>("data");
          LOG_DEBUG("[PTY] [{}] pty_write bytes:{}", sid, bytes.size());
          // A missing service gives the same text the service uses for an unknown id, so callers
          // have one "no session" error to handle.
          if (!ctx.state.pty) return reply_error(fmt::format("No PTY session found session_id:{}", sid));
          // The view borrows the bytes held by the arguments and is valid only during this call.
          // Passing the length explicitly keeps zero bytes in the data: {108, 115, 13} is written
          // as exactly three bytes.
          std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          auto s = ctx.state.pty->write(sid, data);
          if (!s) LOG_WARN("[PTY] [{}] pty_write failed bytes:{} error:{}", sid, bytes.size(), s.error().message);
          return null_or_error(s);
        });

  d.add({"pty_resize", ReplyMode::Task, {{"sessionId", ArgType::Text}, {"cols", ArgType::U16}, {"rows", ArgType::U16}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& sid = a.get<std::string>("sessionId");
          // The U16 argument type limits both values to 0..65535. Zero is passed on to the service
          // and not refused here.
          auto cols = a.get<std::uint16_t>("cols");
          auto rows = a.get<std::uint16_t>("rows");
          LOG_DEBUG("[PTY] [{}] pty_resize cols:{} rows:{}", sid, cols, rows);
          if (!ctx.state.pty) return reply_error(fmt::format("No PTY session found session_id:{}", sid));
          auto s = ctx.state.pty->resize(sid, cols, rows);
          if (!s) LOG_WARN("[PTY] [{}] pty_resize failed cols:{} rows:{} error:{}", sid, cols, rows, s.error().message);
          return null_or_error(s);
        });

  d.add({"pty_kill", ReplyMode::Task, {{"sessionId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& sid = a.get<std::string>("sessionId");
          LOG_INFO("[PTY] [{}] pty_kill", sid);
          if (!ctx.state.pty) return reply_error(fmt::format("No PTY session found session_id:{}", sid));
          // Killing the same id twice is an error the second time, because the first kill removes
          // the session.
          auto s = ctx.state.pty->kill(sid);
          if (s) {
            LOG_INFO("[PTY] [{}] pty_kill ok", sid);
          } else {
            LOG_WARN("[PTY] [{}] pty_kill failed error:{}", sid, s.error().message);
          }
          return null_or_error(s);
        });

  d.add({"pty_get_cwd", ReplyMode::Task, {{"sessionId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& sid = a.get<std::string>("sessionId");
          // This query replies null, not an error, when the service, the session or a readable
          // directory is missing. Callers cannot tell these cases apart from the reply.
          if (!ctx.state.pty) return Json(nullptr);
          auto pid = ctx.state.pty->get_child_pid(sid);
          if (!pid) return Json(nullptr);
          // The directory is looked up from the child's process id, not taken from the cwd that
          // was given to pty_spawn.
          auto cwd = resolve_cwd(*pid);
          LOG_DEBUG("[PTY] [{}] pty_get_cwd pid:{} cwd:{}", sid, *pid, cwd.value_or("<none>"));
          return cwd ? Json(*cwd) : Json(nullptr);
        });
}

void register_tmux_commands(Dispatcher& d) {
  // Only tmuxName is required. The route is chosen in a fixed order: localKill, then
  // liveSessionId, then a fresh dial with the host parameters.
  d.add({"tmux_kill_remote_session",
         ReplyMode::Task,
         {{"tmuxName", ArgType::Text},
          {"localKill", ArgType::Bool, true},
          {"liveSessionId", ArgType::Text, true},
          {"host", ArgType::Text, true},
          {"port", ArgType::U16, true},
          {"username", ArgType::Text, true},
          {"password", ArgType::Text, true},
          {"privateKey", ArgType::Text, true},
          {"passphrase", ArgType::Text, true},
          {"socks5Proxy", ArgType::Text, true},
          {"hostKeyIdentity", ArgType::Text, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& name = a.get<std::string>("tmuxName");
          // This check has to stay ahead of both routes: tmux_kill_remote builds a remote command
          // from the name and does not check it again.
          if (!tmux::is_valid_session_name(name)) {
            LOG_WARN("[SSH] tmux_kill rejected unsafe name:{}", name);
            return reply_error(std::string(tmux::kInvalidName));
          }
          // An absent localKill counts as false. The local route replies with tmux's exit status,
          // so 0 means killed and 1 means there was no such session; neither is an error reply.
          if (a.opt<bool>("localKill").value_or(false)) return to_reply(tmux::kill_local(name));
          return tmux_kill_remote(ctx, a, name);
        });
}

}  // namespace

// Takes the address of the shell's event sink, so the shell has to outlive terminals that still
// send through it. Stream and flow are passed on as they are in the context, even if null.
TerminalIo terminal_io(CallContext& ctx) {
  return TerminalIo{.out = TerminalSender{.stream = ctx.stream, .sink = &ctx.app.events()}, .flow = ctx.flow};
}

void register_terminal_commands(Dispatcher& d) {
  d.add({"terminal_stream_register", ReplyMode::AtOnce, {{"channel", ArgType::Channel}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          ChannelRef channel = a.get<ChannelRef>("channel");
          // The channel argument carries only a number, as in "__CHANNEL__:5", so the window is
          // filled in from the calling context. Without this, messages would not be tied to the
          // window that registered the channel.
          channel.window = ctx.window;
          if (ctx.stream) ctx.stream->register_channel(channel);
          return Json(nullptr);
        });
  d.add({"terminal_flow_set_paused", ReplyMode::AtOnce, {{"sessionId", ArgType::Text}, {"paused", ArgType::Bool}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // An id with no gate is ignored, and the reply is null either way, so a late pause for a
          // closed terminal does no harm.
          if (ctx.flow) ctx.flow->set_paused(a.get<std::string>("sessionId"), a.get<bool>("paused"));
          return Json(nullptr);
        });
  register_pty_commands(d);
  register_ssh_terminal_commands(d);
  register_tmux_commands(d);
}

}  // namespace kt

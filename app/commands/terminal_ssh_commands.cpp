// The SSH side of the terminal group: the direct terminal commands (ssh_connect, ssh_write, ...),
// the reconnecting session life cycles (ssh_session_start/stop) and remote tmux kills.
#include <chrono>

#include <fmt/format.h>

#include "app/commands/account_permit.hpp"
#include "app/commands/ssh_args.hpp"
#include "app/commands/terminal_commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "app/services/terminal/terminal_input.hpp"
#include "app/services/terminal/tmux_service.hpp"
#include "kt/runtime/with_timeout.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// Also used when the session manager is missing, so callers see one message for both.
constexpr const char* kNoSsh = "SSH service unavailable";
// Covers the whole dial route, connecting and running the command together, not each step
// separately.
constexpr std::chrono::seconds kTmuxDialLimit{20};

// Names the login method for log lines by checking only which arguments are present, so no secret
// is read. A key wins when both are given: privateKey plus password logs "key".
const char* auth_kind(const Args& a) {
  if (a.has("privateKey")) return "key";
  if (a.has("password")) return "password";
  return "none";
}

CommandReply null_or_error(const Status& s) { return s ? CommandReply(Json(nullptr)) : reply_error(s.error()); }

// Copies the arguments of ssh_session_start into a config that owns its strings. Names and types
// must stay in step with that command's argument table; optional ones that are absent stay empty.
SessionConfig session_config(const Args& a) {
  SessionConfig c;
  c.host = a.get<std::string>("host");
  c.port = a.get<std::uint16_t>("port");
  c.username = a.get<std::string>("username");
  c.password = a.opt<std::string>("password");
  c.private_key = a.opt<std::string>("privateKey");
  c.passphrase = a.opt<std::string>("passphrase");
  c.cols = a.get<std::uint16_t>("cols");
  c.rows = a.get<std::uint16_t>("rows");
  c.keepalive_interval = a.opt<std::uint32_t>("keepaliveInterval");
  c.startup_command = a.opt<std::string>("startupCommand");
  c.bootstrap_script = a.opt<std::string>("bootstrapScript");
  c.bootstrap_record_id = a.opt<std::string>("bootstrapRecordId");
  c.bootstrap_record_host_id = a.opt<std::string>("bootstrapRecordHostId");
  c.socks5_proxy = a.opt<std::string>("socks5Proxy");
  c.host_key_identity = a.opt<std::string>("hostKeyIdentity");
  c.host_os = a.opt<std::string>("hostOs");
  return c;
}

void register_direct_commands(Dispatcher& d) {
  d.add({"ssh_connect",
         ReplyMode::Task,
         {{"sessionId", ArgType::Text},
          {"host", ArgType::Text},
          {"port", ArgType::U16},
          {"username", ArgType::Text},
          {"password", ArgType::Text, true},
          {"privateKey", ArgType::Text, true},
          {"passphrase", ArgType::Text, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // Only commands that open a session take a permit. Write, resize, disconnect and stop do
          // not, so a running session can still be closed after sign-out.
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          const auto& id = a.get<std::string>("sessionId");
          SshConnectParams p = ssh_params_from_args(a);
          // Logs the target and the kind of login; the password, key and passphrase must stay out
          // of this line.
          LOG_INFO("[SSH] [{}] ssh_connect host:{}:{} user:{} auth:{}", id, p.host, p.port, p.username, auth_kind(a));
          if (!ctx.state.ssh) return reply_error(kNoSsh);
          auto s = ctx.state.ssh->connect(id, p);
          if (!s) {
            LOG_WARN("[SSH] [{}] ssh_connect failed error:{}", id, s.error().message);
            return reply_error(s.error());
          }
          LOG_INFO("[SSH] [{}] ssh_connect ok", id);
          return Json(nullptr);
        });

  d.add({"ssh_disconnect", ReplyMode::Task, {{"sessionId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& id = a.get<std::string>("sessionId");
          LOG_INFO("[SSH] [{}] ssh_disconnect", id);
          // Replies null whether or not the id is connected, so callers can close without checking
          // first.
          if (ctx.state.ssh) ctx.state.ssh->disconnect(id);
          LOG_INFO("[SSH] [{}] ssh_disconnect ok", id);
          return Json(nullptr);
        });

  d.add({"ssh_write", ReplyMode::Task, {{"sessionId", ArgType::Text}, {"data", ArgType::Bytes}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& id = a.get<std::string>("sessionId");
          const auto& data = a.get<std::vector<std::uint8_t>>("data");
          LOG_INFO("[SSH] [{}] ssh_write bytes:{}", id, data.size());
          // Uses the wording for an unknown session, since without the service no id can be live.
          if (!ctx.state.ssh) return reply_error(fmt::format("Session not found: {}", id));
          // Builds an owned string from the byte range, so zero bytes and the exact length are
          // kept.
          auto s = ctx.state.ssh->write(id, std::string(data.begin(), data.end()));
          if (!s) {
            LOG_WARN("[SSH] [{}] ssh_write failed bytes:{} error:{}", id, data.size(), s.error().message);
            return reply_error(s.error());
          }
          LOG_INFO("[SSH] [{}] ssh_write ok bytes:{}", id, data.size());
          return Json(nullptr);
        });

  d.add({"ssh_resize", ReplyMode::Task, {{"sessionId", ArgType::Text}, {"cols", ArgType::U16}, {"rows", ArgType::U16}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& id = a.get<std::string>("sessionId");
          auto cols = a.get<std::uint16_t>("cols");
          auto rows = a.get<std::uint16_t>("rows");
          LOG_INFO("[SSH] [{}] ssh_resize cols:{} rows:{}", id, cols, rows);
          if (!ctx.state.ssh) return reply_error(fmt::format("Session not found: {}", id));
          auto s = ctx.state.ssh->resize(id, cols, rows);
          if (!s) LOG_WARN("[SSH] [{}] ssh_resize failed error:{}", id, s.error().message);
          return null_or_error(s);
        });

  d.add({"ssh_set_initial_size",
         ReplyMode::Task,
         {{"sessionId", ArgType::Text}, {"cols", ArgType::U16}, {"rows", ArgType::U16}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& id = a.get<std::string>("sessionId");
          auto cols = a.get<std::uint16_t>("cols");
          auto rows = a.get<std::uint16_t>("rows");
          LOG_DEBUG("[SSH] [{}] ssh_set_initial_size cols:{} rows:{}", id, cols, rows);
          // Stores the size by id and needs no live session. A terminal can therefore report 132
          // by 43 before its connection exists, and the service returns that pair when the size is
          // read later.
          if (ctx.state.ssh) ctx.state.ssh->set_initial_size(id, cols, rows);
          return Json(nullptr);
        });
}

void register_session_commands(Dispatcher& d) {
  d.add({"ssh_session_start",
         ReplyMode::Task,
         {{"sessionId", ArgType::Text},
          {"host", ArgType::Text},
          {"port", ArgType::U16},
          {"username", ArgType::Text},
          {"password", ArgType::Text, true},
          {"privateKey", ArgType::Text, true},
          {"passphrase", ArgType::Text, true},
          {"cols", ArgType::U16},
          {"rows", ArgType::U16},
          {"keepaliveInterval", ArgType::U32, true},
          {"startupCommand", ArgType::Text, true},
          {"bootstrapScript", ArgType::Text, true},
          {"bootstrapRecordId", ArgType::Text, true},
          {"bootstrapRecordHostId", ArgType::Text, true},
          {"socks5Proxy", ArgType::Text, true},
          {"hostKeyIdentity", ArgType::Text, true},
          {"hostOs", ArgType::Text, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          const auto& id = a.get<std::string>("sessionId");
          // Built before the service check so that the request is logged even when it is then
          // refused. The log gives sizes for the startup command and bootstrap script, not their
          // text.
          SessionConfig c = session_config(a);
          LOG_INFO(
              "[SSH] [{}] ssh_session_start host:{}:{} user:{} auth:{} cols:{} rows:{} keepalive:{}s "
              "startup_command_bytes:{} "
              "bootstrap_bytes:{} via:{}",
              id, c.host, c.port, c.username, auth_kind(a), c.cols, c.rows, c.keepalive_interval.value_or(0),
              c.startup_command ? c.startup_command->size() : 0, c.bootstrap_script ? c.bootstrap_script->size() : 0,
              c.socks5_proxy.value_or("direct"));
          if (!ctx.state.session_manager) return reply_error(kNoSsh);
          // The config is moved into the manager and must not be used afterwards. session_io tells
          // the life cycle where to report, separately from this command's own reply.
          return null_or_error(ctx.state.session_manager->start(session_io(ctx), id, std::move(c)));
        });

  d.add({"ssh_session_stop", ReplyMode::Task, {{"sessionId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& id = a.get<std::string>("sessionId");
          LOG_INFO("[SSH] [{}] ssh_session_stop", id);
          // Stopping ends both the life cycle and the port forwards tied to the same id. Either
          // service may be missing, and the forwards' result is dropped, so the reply is null in
          // each case.
          if (ctx.state.session_manager) ctx.state.session_manager->stop(id);
          if (ctx.state.port_forward) (void)ctx.state.port_forward->stop_forwards_for_session(id);
          return Json(nullptr);
        });
}

// Makes an id for a short-lived connection from the current time in nanoseconds. A clock set
// before 1970 is clamped to 0, giving "tmuxkill-0", because a negative count would wrap to a huge
// number in the unsigned cast.
std::string tmux_dial_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("tmuxkill-{}", static_cast<unsigned long long>(ns));
}

}  // namespace

// Extends terminal_io with the tracker from the state. Moving out of io is fine because it is a
// local that is not used again.
SessionIo session_io(CallContext& ctx) {
  TerminalIo io = terminal_io(ctx);
  return SessionIo{.out = std::move(io.out), .flow = std::move(io.flow), .tracker = ctx.state.tracker};
}

// Runs the kill over a live session if one is named, otherwise over a connection dialled just for
// this. Both ways reply with the remote exit status, so a nonzero status is still a normal reply;
// error replies mean the command could not be run. The caller must have checked the name.
CommandReply tmux_kill_remote(CallContext& ctx, const Args& a, const std::string& name) {
  const std::string command = tmux::remote_kill_command(name);
  // A copy of the shared pointer, so the worker below can hold the service by itself.
  auto ssh = ctx.state.ssh;
  // A named live session is final: if it is missing or the command fails there, the error is
  // returned and no dial is tried, even when host parameters were sent too.
  if (auto live = a.opt<std::string>("liveSessionId")) {
    if (!ssh) return reply_error(fmt::format("Session not found: {}", *live));
    auto r = ssh->exec_oneshot(*live, command);
    if (!r) return reply_error(r.error());
    LOG_INFO("[SSH] tmux_kill live session:{} name:{} exit:{}", log_sid(*live), name, *r);
    return Json(*r);
  }
  // Checked before the service, so a call without a route gets this message even when SSH is
  // unavailable.
  if (!a.has("host") || !a.has("username")) return reply_error(std::string(tmux::kNoHostParams));
  const SshConnectParams p = ssh_params_from_args(a);
  if (!ssh) return reply_error(kNoSsh);
  const std::string conn = tmux_dial_id();
  LOG_INFO("[SSH] tmux_kill dial host:{}:{} name:{} via:{}", p.host, p.port, name, p.socks5_proxy.value_or("direct"));
  // The lambda captures by value because the worker may still be running after the limit has
  // passed and this function has returned. Capturing by reference would leave it with dead locals.
  auto r = with_timeout<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kTmuxDialLimit),
                                       [ssh, conn, p, command](std::stop_token stop) -> Result<std::uint32_t> {
                                         TRY(ssh->connect(conn, p, std::nullopt, stop));
                                         // Connecting can succeed just as the limit expires.
                                         // Without this second look, the kill would still run
                                         // after the caller had been told it timed out.
                                         if (stop.stop_requested()) {
                                           ssh->disconnect(conn);  // abandoned meanwhile: leave nothing staged
                                           return fail(std::string(tmux::kDialTimedOut));
                                         }
                                         // This connection was only dialled and has no terminal
                                         // session on it, so it uses the staging call where the
                                         // live route uses exec_oneshot.
                                         return ssh->exec_oneshot_staging(conn, command);
                                       });
  // Replaces the generic timeout error with the tmux wording. Other errors, such as a failed
  // login, pass through unchanged.
  if (!r && r.error().code == "TIMEOUT") r = fail(std::string(tmux::kDialTimedOut));
  // Placed before the result is examined so that success, failure and timeout all drop the
  // temporary connection. After a timeout the worker may finish connecting later than this, which
  // is why it has a disconnect of its own.
  ssh->disconnect(conn);
  if (!r) {
    LOG_INFO("[SSH] tmux_kill dial name:{} error:{}", name, r.error().message);
    return reply_error(r.error());
  }
  LOG_INFO("[SSH] tmux_kill dial name:{} exit:{}", name, *r);
  return Json(*r);
}

void register_ssh_terminal_commands(Dispatcher& d) {
  register_direct_commands(d);
  register_session_commands(d);
}

}  // namespace kt

/*
 * Registers the cloud_vm_* and vscode_* commands, turning decoded arguments into calls on two
 * services held in AppState and their results into replies. Each handler looks its service up
 * through the call context when it runs, so registration works before a service exists, and a null
 * pointer becomes a worded error reply. The one exception is vscode_detect_local, which answers
 * with a full record even then. Results with a JSON body go through json_reply, the others through
 * to_reply.
 */
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/vscode/cloud_vm_service.hpp"
#include "app/services/vscode/vscode_service.hpp"

namespace kt {
namespace {

CommandReply unavailable() { return reply_error("VS Code service unavailable"); }
CommandReply vm_unavailable() { return reply_error("Cloud VM service unavailable"); }

// T must offer to_json(). The error is tested first because a failed Result has no value to
// dereference.
template <typename T>
CommandReply json_reply(Result<T> r) {
  if (!r) return reply_error(r.error());
  return ordered_reply(r->to_json());
}

}  // namespace

void register_vscode_commands(Dispatcher& d) {
  d.add({"cloud_vm_list", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.cloud_vm) return vm_unavailable();
    return json_reply(ctx.state.cloud_vm->list_vms());
  });
  // The argument list decides how the handler reads: required keys with get, keys marked true with
  // opt. Changing a flag means changing the accessor too.
  d.add({"cloud_vm_set_display_name", ReplyMode::Task, {{"vmName", ArgType::Text}, {"displayName", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.cloud_vm) return vm_unavailable();
          return to_reply(
              ctx.state.cloud_vm->set_display_name(a.get<std::string>("vmName"), a.get<std::string>("displayName")));
        });
  d.add({"cloud_vm_ssh_access", ReplyMode::Task, {{"vmName", ArgType::Text, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.cloud_vm) return vm_unavailable();
          return json_reply(ctx.state.cloud_vm->ssh_access(a.opt<std::string>("vmName")));
        });

  d.add({"vscode_detect_local", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    vscode::VscodeDetect det;
    // With no service the default-constructed record is sent as it stands, so this command has no
    // error reply of its own.
    if (ctx.state.vscode) det = ctx.state.vscode->detect_local();
    using Ordered = nlohmann::ordered_json;
    // Both branches must have the same type, so null is wrapped too. An absent path or version
    // stays in the reply as null rather than dropping out of it.
    auto opt = [](const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); };
    return ordered_reply(Ordered{{"installed", det.installed}, {"cliPath", opt(det.cli_path)}, {"version", opt(det.version)}});
  });
  d.add({"vscode_launch_remote",
         ReplyMode::Task,
         {{"recordId", ArgType::Text},
          {"hostKeyId", ArgType::Text},
          {"localPort", ArgType::U16},
          {"username", ArgType::Text},
          {"remotePath", ArgType::Text},
          {"remotePlatform", ArgType::Text, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.vscode) return unavailable();
          VscodeLaunchRequest req;
          req.record_id = a.get<std::string>("recordId");
          req.host_key_id = a.get<std::string>("hostKeyId");
          req.local_port = a.get<std::uint16_t>("localPort");
          req.username = a.get<std::string>("username");
          req.remote_path = a.get<std::string>("remotePath");
          req.remote_platform = a.opt<std::string>("remotePlatform");
          return json_reply(ctx.state.vscode->launch_remote(req));
        });
  d.add({"vscode_prepare_remote", ReplyMode::Task, {{"sessionId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.vscode) return unavailable();
          return json_reply(ctx.state.vscode->prepare_remote(a.get<std::string>("sessionId")));
        });
  d.add({"vscode_probe_tunnel", ReplyMode::Task, {{"localPort", ArgType::U16}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.vscode) return unavailable();
          return to_reply(ctx.state.vscode->probe_tunnel(a.get<std::uint16_t>("localPort")));
        });
  // Each key is optional because a stop can name a live session or bring its own connection
  // details. Which combinations suffice is decided in stop_remote: a payload of just {"host":"h"}
  // passes decoding and is then refused with "no live session and no host params".
  d.add({"vscode_stop_remote",
         ReplyMode::Task,
         {{"liveSessionId", ArgType::Text, true},
          {"host", ArgType::Text, true},
          {"port", ArgType::U16, true},
          {"username", ArgType::Text, true},
          {"password", ArgType::Text, true},
          {"privateKey", ArgType::Text, true},
          {"passphrase", ArgType::Text, true},
          {"socks5Proxy", ArgType::Text, true},
          {"hostKeyIdentity", ArgType::Text, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.vscode) return unavailable();
          VscodeStopRequest req;
          req.live_session_id = a.opt<std::string>("liveSessionId");
          req.host = a.opt<std::string>("host");
          req.port = a.opt<std::uint16_t>("port");
          req.username = a.opt<std::string>("username");
          req.password = a.opt<std::string>("password");
          req.private_key = a.opt<std::string>("privateKey");
          req.passphrase = a.opt<std::string>("passphrase");
          req.socks5_proxy = a.opt<std::string>("socks5Proxy");
          req.host_key_identity = a.opt<std::string>("hostKeyIdentity");
          return to_reply(ctx.state.vscode->stop_remote(req));
        });
}

}  // namespace kt

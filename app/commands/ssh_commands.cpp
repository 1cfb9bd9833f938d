// SSH client commands: ssh_trust_host_key, which replaces a changed host key the user confirmed.
// (The terminal commands ssh_connect, ssh_write, ... live with the session manager.)
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/ssh/known_hosts_service.hpp"

namespace kt {

void register_ssh_commands(Dispatcher& d) {
  d.register_record("HostKeyChange", [](const Json& v) -> Result<std::any> {
    auto change = TRY(HostKeyChange::from_json(v));
    return std::any(std::move(change));
  });
  // Takes no account-session permit: trusting a key only touches the signed-in user's store.
  d.add({"ssh_trust_host_key", ReplyMode::Task, {{"change", ArgType::Record, false, "HostKeyChange"}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.known_hosts) return reply_error("Known-hosts service unavailable");
          return to_reply(ctx.state.known_hosts->replace(a.get<HostKeyChange>("change")));
        });
}

}  // namespace kt

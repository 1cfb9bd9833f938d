// The SSH side of the terminal group: remote tmux kills.
#include "app/commands/terminal_commands.hpp"
#include "app/services/tmux_service.hpp"

namespace kt {

CommandReply tmux_kill_remote(CallContext&, const Args& a, const std::string&) {
  if (auto live = a.opt<std::string>("liveSessionId")) return reply_error(fmt::format("Session not found: {}", *live));
  if (!a.has("host") || !a.has("username")) return reply_error(std::string(tmux::kNoHostParams));
  return reply_error("SSH service unavailable");
}

}  // namespace kt

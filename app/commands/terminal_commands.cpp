// Terminal commands: the output stream's channel registration, flow gates, local shells (pty_*),
// direct SSH terminals and SSH session life cycles, and tmux.
#include "app/commands/commands.hpp"
#include "app/services/terminal_flow.hpp"
#include "app/services/terminal_stream.hpp"

namespace kt {

void register_terminal_commands(Dispatcher& d) {
  d.bind("terminal_stream_register", [](CallContext& ctx, const Args& a) -> CommandReply {
    ChannelRef channel = a.get<ChannelRef>("channel");
    channel.window = ctx.window;
    if (ctx.stream) ctx.stream->register_channel(channel);
    return Json(nullptr);
  });
  d.bind("terminal_flow_set_paused", [](CallContext& ctx, const Args& a) -> CommandReply {
    if (ctx.flow) ctx.flow->set_paused(a.get<std::string>("sessionId"), a.get<bool>("paused"));
    return Json(nullptr);
  });
}

}  // namespace kt

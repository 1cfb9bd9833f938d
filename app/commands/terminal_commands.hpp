// Shared pieces of the terminal command group (terminal_commands*.cpp).
#pragma once

#include <memory>
#include <string>

#include "app/dispatch/dispatcher.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "kt/result.hpp"

namespace kt {

struct SessionIo;

// Where a terminal started by this call sends its messages: the managed stream, the shell's
// sink, the flow registry.
TerminalIo terminal_io(CallContext& ctx);

// Where an SSH life cycle started by this call reports (stream, status events, tracker).
SessionIo session_io(CallContext& ctx);

// ssh_connect, ssh_write, ... and ssh_session_start/stop.
void register_ssh_terminal_commands(Dispatcher& d);

// tmux_kill_remote_session's live and dial ways (the name is already checked).
CommandReply tmux_kill_remote(CallContext& ctx, const Args& a, const std::string& name);

}  // namespace kt

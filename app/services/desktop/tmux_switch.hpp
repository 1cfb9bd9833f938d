// The tmux window switch behind a notification click: "select-window" against the tmux server's
// socket, on this machine (tmux run directly, no shell, under a time limit) or on the remote
// host through an exec on the tab's live SSH session. Only a narrow alphabet ever reaches a
// command line. Stateless; safe from any thread (blocks the caller while tmux runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kt/result.hpp"

namespace kt::tmux_switch {

inline constexpr std::string_view kUnsafeArgs = "invalid tmux socket or target";
inline constexpr std::string_view kNotFoundLocally = "tmux not found locally";

// 1 to 512 bytes of ASCII letters, digits and "-./:_@".
bool is_safe_tmux_arg(std::string_view s);

// SshService::exec_oneshot: the remote command's exit status or the SSH side's error text.
using RemoteExec = std::function<Result<std::uint32_t>(const std::string& session_id, const std::string& command)>;

struct Request {
  std::string session_id;
  std::string socket;
  std::string target;
  bool is_local = false;
};

struct Options {
  // A local tmux that hangs (a stuck server socket) must not hold a worker for ever.
  std::chrono::milliseconds local_limit{10000};
};

Status switch_window(const Request& req, const RemoteExec& remote_exec, const Options& opts = {});

}  // namespace kt::tmux_switch

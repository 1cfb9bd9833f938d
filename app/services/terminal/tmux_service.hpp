// Ending one named tmux session, on this machine (tmux run directly, no shell) or on a remote
// host through an SSH exec. Only names made of ASCII letters, digits, "_" and "-" (1 to 64
// bytes) are ever placed into a command line. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kt/result.hpp"

namespace kt::tmux {

inline constexpr std::string_view kInvalidName = "invalid tmux session name";
inline constexpr std::string_view kNotFoundLocally = "tmux not found locally";
inline constexpr std::string_view kNoHostParams = "no live session and no host params";
inline constexpr std::string_view kDialTimedOut = "tmux kill dial timed out";

bool is_valid_session_name(std::string_view name);

// The remote command line; the name must have passed is_valid_session_name.
std::string remote_kill_command(std::string_view name);

// Runs "<tmux> kill-session -t <name>" locally; the exit code (non-zero is no error). A tmux
// ended by a signal is an error, since the session's fate is then unknown.
Result<std::uint32_t> kill_local(const std::string& name);

}  // namespace kt::tmux

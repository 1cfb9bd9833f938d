// A local shell's extras: the dim notes written into its terminal, and the bootstrap script run
// once by "sh -s" outside the terminal (its output framed into the terminal, a time limit, then
// "attaching anyway" whatever happened). Called on a session's bootstrap thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/services/terminal/terminal_stream.hpp"
#include "kt/runtime/clock.hpp"

namespace kt {

inline constexpr std::string_view kBootstrapFailedNote =
    "session bootstrap failed - attaching anyway (details in app logs)";
inline constexpr std::string_view kBootstrapTimedOutNote =
    "session bootstrap timed out - attaching anyway (details in app logs)";
inline constexpr std::string_view kBootstrapPreparingNote = "preparing tmux session...";
inline constexpr std::string_view kBootstrapRefreshingNote = "refreshing Kestrune credentials...";
inline constexpr std::string_view kKvtConfigPlaceholder = "__KESTERM_KVT_OPENCODE_CONFIG__";

struct LocalBootstrapLimits {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(240);
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(200);
};

// Delivers "\r\n\x1b[2m[KesTerminal] {text}\x1b[0m\r\n" as "pty_data" for the session.
void emit_pty_note(const TerminalSender& out, const std::string& session_id, std::string_view text);

// Runs the script through "sh -s" in its own process group, showing its output and the notes.
// Returns when sh has ended or was killed (with its whole group) at the time limit; the output
// threads may still be draining the pipes.
void run_local_bootstrap(const TerminalSender& out, const std::string& session_id, const std::string& script,
                         Clock& clock, const LocalBootstrapLimits& limits);

}  // namespace kt

// Small text rules shared by every terminal (SSH and local): refusing sealed command bodies,
// the dim note line, and the short id used in logs (startup commands: app/utils/startup_command).
// Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kt {

// The refusal of a startup command, bootstrap script or input that is still a sealed vault value.
inline constexpr std::string_view kCommandBodyUnavailable = "COMMAND_BODY_UNAVAILABLE";

namespace command_coverage {
// False when the text, after leading white space, begins with "vault:" (never run or send it).
bool executable(std::string_view text);
}  // namespace command_coverage

// "\r\n\x1b[2m[KesTerminal] {text}\x1b[0m\r\n".
std::string terminal_note(std::string_view text);

// The first eight bytes of a session id, cut back to a whole character.
std::string_view log_sid(std::string_view session_id);

}  // namespace kt

/*
 * Formats the note line and cuts the log id, and decides whether a command body may run by
 * negating reserved(), so that rule is kept in one place.
 */
#include "app/services/terminal/terminal_input.hpp"

#include <fmt/format.h>

#include "app/services/coverage/command_coverage.hpp"
#include "kt/utf8.hpp"

namespace kt {

namespace command_coverage {
bool executable(std::string_view text) { return !reserved(text); }
}  // namespace command_coverage

std::string terminal_note(std::string_view text) { return fmt::format("\r\n\x1b[2m[KesTerminal] {}\x1b[0m\r\n", text); }

std::string_view log_sid(std::string_view session_id) { return utf8::cut_at_boundary(session_id, 8); }

}  // namespace kt

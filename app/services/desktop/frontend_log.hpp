// The interface's console lines in the application log. The page's text is made safe for a
// line-based log first: control characters are escaped (so it cannot start a forged line) and
// the message is capped. Stateless, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "logger_qm.hpp"

namespace kt::frontend_log {

inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;

// "error" → Error, "warn" → Warn, "debug" → Debug, anything else → Info (case-sensitive).
logger_qm::Level level_of(std::string_view level);

// C0 controls, DEL and C1 controls become \n, \r, \t or \xNN / \u00NN escapes; the result is cut
// at a character boundary after max_bytes of input with a "…(+N bytes)" note.
std::string escape_message(std::string_view message, std::size_t max_bytes = kMaxMessageBytes);

// Logs "[Frontend] <escaped message>" at the mapped level.
void write(std::string_view level, std::string_view message);

}  // namespace kt::frontend_log

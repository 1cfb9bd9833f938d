/*
 * Writes messages from the page to the application log, one line each. The level name is mapped
 * first and a disabled level returns before any text is processed; otherwise the message is cut,
 * escaped and prefixed. Escaping goes byte by byte and looks ahead only for the few UTF-8
 * sequences that need it.
 */
#include "app/services/desktop/frontend_log.hpp"

#include <fmt/format.h>

#include "kt/utf8.hpp"

namespace kt::frontend_log {

logger_qm::Level level_of(std::string_view level) {
  if (level == "error") return logger_qm::Level::Error;
  if (level == "warn") return logger_qm::Level::Warn;
  if (level == "debug") return logger_qm::Level::Debug;
  return logger_qm::Level::Info;
}

std::string escape_message(std::string_view message, std::size_t max_bytes) {
  // The cut comes before escaping, so the limit counts input bytes. The result can be longer: byte
  // 0x01 alone becomes the four characters \x01.
  std::string_view kept = utf8::cut_at_boundary(message, max_bytes);
  std::string out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto c = static_cast<unsigned char>(kept[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < kept.size() && static_cast<unsigned char>(kept[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(kept[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F), which some terminals treat as escape sequences.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(kept[i + 1]));
      ++i;
    } else if (c == 0xe2 && i + 2 < kept.size() && static_cast<unsigned char>(kept[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(kept[i + 2]) == 0xa8 || static_cast<unsigned char>(kept[i + 2]) == 0xa9)) {
      // U+2028 / U+2029 break lines in some viewers.
      out += static_cast<unsigned char>(kept[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      // Other bytes, including those of longer UTF-8 sequences, are copied unchanged one at a
      // time.
      out += static_cast<char>(c);
    }
  }
  // For 20000 ASCII bytes and a limit of 16384 the note reads "(+3616 bytes)" after the ellipsis.
  if (kept.size() < message.size()) out += fmt::format("\u2026(+{} bytes)", message.size() - kept.size());
  return out;
}

void write(std::string_view level, std::string_view message) {
  const auto lvl = level_of(level);
  if (!logger_qm::enabled(lvl)) return;
  logger_qm::log(lvl, fmt::format("[Frontend] {}", escape_message(message)));
}

}  // namespace kt::frontend_log

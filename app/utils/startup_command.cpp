/*
 * Prepares command text for a shell: one function trims it or rejects blank text, the other turns
 * line endings into carriage returns.
 */
#include "app/utils/startup_command.hpp"

#include "kt/utf8.hpp"

namespace kt::startup_command {

std::optional<std::string> normalize_startup_command(const std::string& text) {
  if (utf8::is_blank(text)) return std::nullopt;
  // Keep leading spaces (trim only the end) when the text starts with one.
  if (text[0] == ' ') return std::string(utf8::trim_end(text));
  return std::string(utf8::trim(text));
}

std::string cr_terminate(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // CRLF counts as one ending, so "a\r\nb\n" becomes "a\rb\r".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += '\r';
      ++i;
    } else if (text[i] == '\n') {
      out += '\r';
    } else {
      out += text[i];
    }
  }
  // Empty text becomes a single CR.
  if (out.empty() || out.back() != '\r') out += '\r';
  return out;
}

}  // namespace kt::startup_command

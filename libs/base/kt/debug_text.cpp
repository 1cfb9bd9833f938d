/*
 * Builds quoted text byte by byte, giving quotes, backslashes and control bytes an escape, and
 * prints a list by quoting each item.
 */
#include "kt/debug_text.hpp"

#include <fmt/format.h>

namespace kt {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // As a signed char, a byte from 0x80 up would be negative, pass c < 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += "\"";
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

}  // namespace kt

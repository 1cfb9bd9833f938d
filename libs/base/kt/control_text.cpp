#include "kt/control_text.hpp"

#include <fmt/format.h>

namespace kt {
namespace {

// Bytes of the control character at m[i]: 1 for C0 and DEL, 2 for a C1 control in UTF-8, 0 for
// anything else.
std::size_t control_at(std::string_view m, std::size_t i) {
  const auto u = static_cast<unsigned char>(m[i]);
  if (u < 0x20 || u == 0x7f) return 1;
  if (u == 0xc2 && i + 1 < m.size() && (static_cast<unsigned char>(m[i + 1]) & 0xe0) == 0x80) return 2;
  return 0;
}

}  // namespace

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (control_at(s, i)) return true;
  return false;
}

void append_control_escaped(std::string& out, std::string_view m) {
  for (std::size_t i = 0; i < m.size(); ++i) {
    const std::size_t n = control_at(m, i);
    const auto u = static_cast<unsigned char>(m[i]);
    if (n == 0)
      out += m[i];
    else if (n == 2)
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(m[++i]));
    else if (m[i] == '\n')
      out += "\\n";
    else if (m[i] == '\r')
      out += "\\r";
    else if (m[i] == '\t')
      out += "\\t";
    else
      out += fmt::format("\\x{:02x}", u);
  }
}

}  // namespace kt

#include "kt/control_text.hpp"

#include <fmt/format.h>

#include "kt/utf8.hpp"

namespace kt {
namespace {

// What stands at m[i]: `escape` is 1 for C0, DEL and a byte that starts no valid UTF-8 sequence,
// 2 for a C1 control in UTF-8, 0 for text kept as it is, whose character is `length` bytes.
struct At {
  std::size_t escape, length;
};
At control_at(std::string_view m, std::size_t i) {
  const auto u = static_cast<unsigned char>(m[i]);
  if (u < 0x20 || u == 0x7f) return {1, 1};
  if (u < 0x80) return {0, 1};
  if (u == 0xc2 && i + 1 < m.size() && (static_cast<unsigned char>(m[i + 1]) & 0xe0) == 0x80) return {2, 2};
  const std::size_t n = utf8::valid_sequence_length(m, i);
  return n == 0 ? At{1, 1} : At{0, n};
}

}  // namespace

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const At a = control_at(s, i);
    if (a.escape) return true;
    i += a.length;
  }
  return false;
}

void append_control_escaped(std::string& out, std::string_view m) {
  for (std::size_t i = 0; i < m.size();) {
    const At a = control_at(m, i);
    const auto u = static_cast<unsigned char>(m[i]);
    if (a.escape == 0)
      out.append(m.substr(i, a.length));
    else if (a.escape == 2)
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(m[i + 1]));
    else if (m[i] == '\n')
      out += "\\n";
    else if (m[i] == '\r')
      out += "\\r";
    else if (m[i] == '\t')
      out += "\\t";
    else
      out += fmt::format("\\x{:02x}", u);
    i += a.length;
  }
}

}  // namespace kt

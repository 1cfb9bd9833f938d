/*
 * Small text rules for terminal input and output: blank and command checks, the format of a
 * notice, and a short session id for logs. The input checks share trim_start, which steps over
 * white space one whole character at a time.
 */
#include "app/services/terminal_input.hpp"

#include <fmt/format.h>

#include "kt/utf8.hpp"

namespace kt {

namespace {

// Unicode White_Space in UTF-8 is mostly ASCII here; the rest (NBSP, U+2000.., ideographic)
// counts too, as the interface may paste it.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // The unsigned cast matters where char is signed: lead bytes such as 0xC2 would otherwise be
  // negative.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto rest = s.substr(i);
  static constexpr std::string_view multi[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto m : multi)
    if (rest.starts_with(m)) return m.size();
  return 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The width is in bytes: for a no-break space followed by "ls" it is 2, which leaves "ls".
    // Zero means no white space and ends the loop.
    std::size_t w = white_space_at(s, i);
    if (!w) break;
    i += w;
  }
  return s.substr(i);
}

}  // namespace

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

namespace command_coverage {
// Leading white space does not hide the prefix: "  vault:x" gives false, while "echo vault:" and
// empty text give true. The match is case-sensitive.
bool executable(std::string_view text) { return !trim_start(text).starts_with("vault:"); }
}  // namespace command_coverage

// The line breaks on both sides keep the note off the current line, and the closing reset stops
// the dim style from spreading to later output.
std::string terminal_note(std::string_view text) { return fmt::format("\r\n\x1b[2m[KesTerminal] {}\x1b[0m\r\n", text); }

std::string_view log_sid(std::string_view session_id) { return utf8::cut_at_boundary(session_id, 8); }

}  // namespace kt

#include "app/services/terminal_input.hpp"

#include <fmt/format.h>

#include "kt/utf8.hpp"

namespace kt {

namespace {

// Unicode White_Space in UTF-8 is mostly ASCII here; the rest (NBSP, U+2000.., ideographic)
// counts too, as the interface may paste it.
std::size_t white_space_at(std::string_view s, std::size_t i) {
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
    std::size_t w = white_space_at(s, i);
    if (!w) break;
    i += w;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forwards, remembering where the last non-white character ended.
  std::size_t i = 0, end = 0;
  while (i < s.size()) {
    std::size_t w = white_space_at(s, i);
    if (w) {
      i += w;
    } else {
      std::size_t len = utf8::valid_sequence_length(s, i);
      i += len ? len : 1;
      end = i;
    }
  }
  return s.substr(0, end);
}

}  // namespace

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

namespace command_coverage {
bool executable(std::string_view text) { return !trim_start(text).starts_with("vault:"); }
}  // namespace command_coverage

namespace startup_command {

bool normalize_startup_command(std::string_view text, std::string& out) {
  if (is_blank(text)) {
    out.clear();
    return false;
  }
  out = text.starts_with(' ') ? std::string(trim_end(text)) : std::string(trim_end(trim_start(text)));
  return true;
}

std::string cr_terminate(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += '\r';
      ++i;
    } else if (c == '\n') {
      out += '\r';
    } else {
      out += c;
    }
  }
  if (out.empty() || out.back() != '\r') out += '\r';
  return out;
}

}  // namespace startup_command

std::string terminal_note(std::string_view text) { return fmt::format("\r\n\x1b[2m[KesTerminal] {}\x1b[0m\r\n", text); }

std::string_view log_sid(std::string_view session_id) { return utf8::cut_at_boundary(session_id, 8); }

}  // namespace kt

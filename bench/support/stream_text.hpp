// The terminal stream's messages read as the page reads them: from the text the shell hands on
// unread, not from a tree parsed out of it (the bench would measure its own parse, and its
// buffers would move the allocator's thresholds in the process it measures).
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace kt::bench {

// The byte length of a message's "data" string, its escapes taken as the bytes they stand for.
// Runs between escapes are skipped with memchr, as a page's string search does: a loop over
// every byte was a third of a session thread's time.
inline std::size_t data_bytes(std::string_view m) {
  constexpr std::string_view kKey = "\"data\":\"";
  auto at = m.find(kKey);
  if (at == std::string_view::npos) return 0;
  const char* p = m.data() + at + kKey.size();
  const char* end = m.data() + m.size();
  std::size_t n = 0;
  while (p < end) {
    const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!quote) quote = end;
    const char* esc = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
    if (!esc) return n + static_cast<std::size_t>(quote - p);
    n += static_cast<std::size_t>(esc - p) + 1;
    p = esc + 2;
    if (p <= end && p[-1] == 'u' && p + 4 <= end) {
      const unsigned cp = static_cast<unsigned>(std::strtoul(std::string(p, 4).c_str(), nullptr, 16));
      n += cp < 0x80 ? 0 : cp < 0x800 ? 1 : 2;
      p += 4;
    }
  }
  return n;
}

// A message's "sessionId" (the benches' ids are plain, without escapes); empty when it has none.
inline std::string_view session_id(std::string_view m) {
  constexpr std::string_view kKey = "\"sessionId\":\"";
  auto at = m.find(kKey);
  if (at == std::string_view::npos) return {};
  m.remove_prefix(at + kKey.size());
  return m.substr(0, m.find('"'));
}

}  // namespace kt::bench

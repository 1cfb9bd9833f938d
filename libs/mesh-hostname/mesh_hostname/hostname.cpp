#include "mesh_hostname/hostname.hpp"

#include <vector>

#include "kt/utf8.hpp"

namespace mesh_hostname {
namespace {

// Decodes one character at s[i] (an ill-formed byte counts as one character); its length.
std::size_t char_len(std::string_view s, std::size_t i) {
  std::size_t bad = 1;
  std::size_t n = kt::utf8::valid_sequence_length(s, i, &bad);
  return n ? n : bad;
}

// Lower case as the full Unicode mapping gives it, as far as it can matter for a DNS label:
// only letters whose lower case contains ASCII letters survive the mapping below.
std::string lower(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = char_len(s, i);
    std::string_view c = s.substr(i, n);
    if (n == 1 && c[0] >= 'A' && c[0] <= 'Z') {
      out += static_cast<char>(c[0] - 'A' + 'a');
    } else if (c == "\u212A") {  // KELVIN SIGN
      out += 'k';
    } else if (c == "\u0130") {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += "i\u0307";
    } else {
      out += c;
    }
    i += n;
  }
  return out;
}

bool strip_suffix(std::string& s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
    s.resize(s.size() - suffix.size());
    return true;
  }
  return false;
}

}  // namespace

std::string sanitize_registration_hostname_with_fallback(std::string_view raw, std::string_view fallback) {
  std::string name = lower(kt::utf8::trim(raw));
  strip_suffix(name, ".local");
  strip_suffix(name, ".localdomain");
  strip_suffix(name, ".lan");

  std::string mapped;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = char_len(name, i);
    char c = name[i];
    bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
    mapped += keep ? c : '-';
    i += n;
  }

  std::string joined;
  std::size_t start = 0;
  while (start <= mapped.size()) {
    std::size_t dash = mapped.find('-', start);
    if (dash == std::string::npos) dash = mapped.size();
    if (dash > start) {
      if (!joined.empty()) joined += '-';
      joined.append(mapped, start, dash - start);
    }
    start = dash + 1;
  }
  if (joined.size() > 63) joined.resize(63);
  while (!joined.empty() && joined.back() == '-') joined.pop_back();

  if (joined.size() < 2 || joined == "invalid" || joined.rfind("invalid-", 0) == 0) return std::string(fallback);
  return joined;
}

std::string sanitize_registration_hostname(std::string_view raw) {
  return sanitize_registration_hostname_with_fallback(raw, kDefaultFallback);
}

}  // namespace mesh_hostname

#include "app/shell/json_scan.hpp"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kt/utf8.hpp"

namespace kt::shell::json_scan {

namespace {

constexpr std::size_t kBad = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// True when none of the eight bytes needs a closer look inside a string: no quote, no
// backslash, no control character, nothing beyond ASCII. Payloads are mostly such runs.
bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

// Where the run of plain bytes from t[i] ends, sixteen bytes at a time (then eight): the
// first quote, backslash, control character or byte beyond ASCII, or near the end.
std::size_t plain_run_end(std::string_view t, std::size_t i) {
  const std::size_t n = t.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    // A signed compare: bytes below 0x20 and bytes from 0x80 up are both "less than space".
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(stop)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    if (!plain_word(w)) break;
    i += 8;
  }
  return i;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at t[i..i+4), or -1.
long hex4(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = hex_digit(t[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// After the "\u" at t[i-2..i): the code point of the escape (a surrogate pair taken whole) and
// where it ends, or kBad for a malformed escape or a lone surrogate.
std::size_t unicode_escape_end(std::string_view t, std::size_t i, char32_t* out) {
  long u = hex4(t, i);
  if (u < 0) return kBad;
  i += 4;
  if (u >= 0xDC00 && u <= 0xDFFF) return kBad;
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (i + 2 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return kBad;
    long low = hex4(t, i + 2);
    if (low < 0xDC00 || low > 0xDFFF) return kBad;
    i += 6;
    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) *out = static_cast<char32_t>(u);
  return i;
}

// The end of the string literal that starts with the quote at t[i], or kBad. With `out`, its
// decoded text is appended there.
std::size_t string_end(std::string_view t, std::size_t i, std::string* out = nullptr) {
  const std::size_t n = t.size();
  ++i;
  while (i < n) {
    std::size_t run = plain_run_end(t, i);
    while (run < n) {
      auto c = static_cast<unsigned char>(t[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    if (out) out->append(t.substr(i, run - i));
    i = run;
    if (i >= n) return kBad;
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kBad;
    if (c >= 0x80) {
      std::size_t len = utf8::valid_sequence_length(t, i);
      if (len == 0) return kBad;
      if (out) out->append(t.substr(i, len));
      i += len;
      continue;
    }
    // A backslash.
    if (i + 1 >= n) return kBad;
    char e = t[i + 1];
    i += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char32_t cp = 0;
        i = unicode_escape_end(t, i, &cp);
        if (i == kBad) return kBad;
        if (out) {
          if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
        }
        continue;
      }
      default: return kBad;
    }
    if (out) out->push_back(plain);
  }
  return kBad;
}

std::size_t digits_end(std::string_view t, std::size_t i) {
  while (i < t.size() && is_digit(t[i])) ++i;
  return i;
}

// True when the number reads as infinity, which the tree reader refuses ("number overflow").
bool beyond_double(std::string_view number) {
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  const std::string copy(number);
  return std::isinf(strtod_l(copy.c_str(), nullptr, c_locale));
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
std::size_t number_end(std::string_view t, std::size_t i) {
  const std::size_t n = t.size();
  const std::size_t start = i;
  if (i < n && t[i] == '-') ++i;
  if (i >= n || !is_digit(t[i])) return kBad;
  const std::size_t int_start = i;
  i = t[i] == '0' ? i + 1 : digits_end(t, i);
  // Below 309 integer digits and without an exponent, no number reaches a double's limit.
  bool may_overflow = i - int_start > 308;
  if (i < n && t[i] == '.') {
    std::size_t d = digits_end(t, i + 1);
    if (d == i + 1) return kBad;
    i = d;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t d = digits_end(t, i);
    if (d == i) return kBad;
    i = d;
    may_overflow = true;
  }
  if (may_overflow && beyond_double(t.substr(start, i - start))) return kBad;
  return i;
}

std::size_t word_end(std::string_view t, std::size_t i, std::string_view word) {
  return t.substr(i).starts_with(word) ? i + word.size() : kBad;
}

// The end of a key and its colon, from the key's quote at t[i]; the value starts after white space.
std::size_t key_end(std::string_view t, std::size_t i, std::string* key = nullptr) {
  if (i >= t.size() || t[i] != '"') return kBad;
  i = string_end(t, i, key);
  if (i == kBad) return kBad;
  i = skip_space(t, i);
  if (i >= t.size() || t[i] != ':') return kBad;
  return skip_space(t, i + 1);
}

// The end of the value that starts at t[i] (no white space before it), or kBad. Nesting is
// kept on a heap stack, so depth costs memory, never the call stack.
std::size_t value_end(std::string_view t, std::size_t i) {
  const std::size_t n = t.size();
  std::vector<char> open;  // '{' or '[' for each container entered
  for (;;) {
    if (i >= n) return kBad;
    // One value, or the start of a container.
    switch (t[i]) {
      case '{':
        i = skip_space(t, i + 1);
        if (i < n && t[i] == '}') {
          ++i;
          break;
        }
        open.push_back('{');
        i = key_end(t, i);
        if (i == kBad) return kBad;
        continue;
      case '[':
        i = skip_space(t, i + 1);
        if (i < n && t[i] == ']') {
          ++i;
          break;
        }
        open.push_back('[');
        continue;
      case '"': i = string_end(t, i); break;
      case 't': i = word_end(t, i, "true"); break;
      case 'f': i = word_end(t, i, "false"); break;
      case 'n': i = word_end(t, i, "null"); break;
      default: i = number_end(t, i); break;
    }
    if (i == kBad) return kBad;
    // After a value: close what ends here, up to the next value.
    for (;;) {
      if (open.empty()) return i;
      i = skip_space(t, i);
      if (i >= n) return kBad;
      const char close = open.back() == '{' ? '}' : ']';
      if (t[i] == close) {
        open.pop_back();
        ++i;
        continue;
      }
      if (t[i] != ',') return kBad;
      i = skip_space(t, i + 1);
      if (open.back() == '{') {
        i = key_end(t, i);
        if (i == kBad) return kBad;
      }
      break;
    }
  }
}

}  // namespace

bool is_value(std::string_view text) {
  std::size_t end = value_end(text, skip_space(text, 0));
  return end != kBad && skip_space(text, end) == text.size();
}

namespace {

// An object or array that is the whole text (white space around it allowed): `item` reads one
// element from its first character and returns the index after it (kBad when it is not valid).
template <typename Item>
bool whole_list(std::string_view text, char open, char close, Item item) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != open) return false;
  i = skip_space(text, i + 1);
  if (i < text.size() && text[i] == close) {
    ++i;
  } else {
    for (;;) {
      i = item(i);
      if (i == kBad) return false;
      i = skip_space(text, i);
      if (i >= text.size()) return false;
      if (text[i] == close) {
        ++i;
        break;
      }
      if (text[i] != ',') return false;
      i = skip_space(text, i + 1);
    }
  }
  return skip_space(text, i) == text.size();
}

}  // namespace

std::optional<std::vector<Member>> object_members(std::string_view text) {
  std::vector<Member> out;
  const bool ok = whole_list(text, '{', '}', [&](std::size_t i) {
    Member m;
    i = key_end(text, i, &m.key);
    if (i == kBad) return kBad;
    const std::size_t end = value_end(text, i);
    if (end == kBad) return kBad;
    m.value = text.substr(i, end - i);
    out.push_back(std::move(m));
    return end;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string_view>> array_elements(std::string_view text) {
  std::vector<std::string_view> out;
  const bool ok = whole_list(text, '[', ']', [&](std::size_t i) {
    const std::size_t end = value_end(text, i);
    if (end != kBad) out.push_back(text.substr(i, end - i));
    return end;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> string_value(std::string_view literal) {
  if (literal.empty() || literal[0] != '"') return std::nullopt;
  std::string out;
  out.reserve(literal.size());
  if (string_end(literal, 0, &out) != literal.size()) return std::nullopt;
  return out;
}

}  // namespace kt::shell::json_scan

#include "kt/json_lex.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kt/utf8.hpp"

namespace kt::json::lex {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace

std::size_t string_end(std::string_view t, std::size_t i, std::string* out) {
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

std::size_t key_end(std::string_view t, std::size_t i, std::string* key) {
  if (i >= t.size() || t[i] != '"') return kBad;
  i = string_end(t, i, key);
  if (i == kBad) return kBad;
  i = skip_space(t, i);
  if (i >= t.size() || t[i] != ':') return kBad;
  return skip_space(t, i + 1);
}

namespace {

std::size_t digits_end(std::string_view t, std::size_t i) {
  while (i < t.size() && is_digit(t[i])) ++i;
  return i;
}

// The double the tree reader makes of a number token (it reads one as the C locale does).
double to_double(std::string_view number) {
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  const std::string copy(number);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// True when the number reads as infinity, which the tree reader refuses ("number overflow").
bool beyond_double(std::string_view number) { return std::isinf(to_double(number)); }

}  // namespace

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

Number number_value(std::string_view token) {
  Number n{Number::Float};
  if (token.find_first_of(".eE") == std::string_view::npos) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (token.front() == '-') {
      if (auto r = std::from_chars(first, last, n.i); r.ec == std::errc() && r.ptr == last) {
        n.type = Number::Signed;
        return n;
      }
    } else if (auto r = std::from_chars(first, last, n.u); r.ec == std::errc() && r.ptr == last) {
      n.type = Number::Unsigned;
      return n;
    }
  }
  // A fraction, an exponent or an integer beyond 64 bits.
  n.f = to_double(token);
  return n;
}

}  // namespace kt::json::lex

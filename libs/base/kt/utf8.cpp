/*
 * Checks, repairs, cuts and trims UTF-8 text held as raw bytes. Nearly everything rests on
 * valid_sequence_length(), which judges the bytes at one index and tells a caller how far to step,
 * over a good sequence or over a bad one. The loops built on it therefore advance by at least one
 * byte each time and end on any input. The functions keep no state, and the views they return
 * point into the caller's text.
 */
#include "kt/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kt::utf8 {

namespace {
inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// The index i must lie inside s, since the first byte is read unchecked. The lead byte fixes the
// length and the range of the second byte; later bytes need only be continuation bytes. For E2 82
// 41 the loop stops at k = 2, so the result is 0 with *maximal 2, and 41 is left to be read as a
// character of its own.
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t* maximal) {
  auto at = [&](std::size_t k) -> unsigned char { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size();
  unsigned char c = at(i);
  std::size_t need;
  // E0 and F0 raise lo to shut out overlong forms, ED lowers hi to shut out the surrogates, and F4
  // lowers hi to end at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    need = 2;
  else if (c == 0xE0) {
    need = 3;
    lo = 0xA0;
  } else if (c >= 0xE1 && c <= 0xEC)
    need = 3;
  else if (c == 0xED) {
    need = 3;
    hi = 0x9F;
  } else if (c >= 0xEE && c <= 0xEF)
    need = 3;
  else if (c == 0xF0) {
    need = 4;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3)
    need = 4;
  else if (c == 0xF4) {
    need = 4;
    hi = 0x8F;
  } else {
    if (maximal) *maximal = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= n) break;
    unsigned char b = at(i + k);
    bool okb = k == 1 ? (b >= lo && b <= hi) : cont(b);
    if (!okb) break;
  }
  if (k == need) return need;
  if (maximal) *maximal = k;
  return 0;
}

std::string from_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    std::size_t len = valid_sequence_length(s, i, &bad);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::size_t n = s.size();
  for (std::uint64_t w[4]; i + 32 <= n; i += 32) {
    // Copying into words avoids unaligned reads. A block with a high bit set is left to the loop
    // below, which narrows the place down to eight bytes.
    std::memcpy(w, s.data() + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
  }
  for (std::uint64_t x; i + 8 <= n; i += 8) {
    std::memcpy(&x, s.data() + i, 8);
    if (x & kHigh) break;
  }
  return i;
}

bool is_valid(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    // Terminal output is mostly ASCII.
    i = ascii_run_end(s, i);
    if (i >= n) break;
    std::size_t len = valid_sequence_length(s, i);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The byte at end is the first one cut off, so the cut is good once that byte is no continuation
  // byte. For 61 E2 82 AC and a limit of 3, end goes from 3 to 1 and only 61 stays.
  std::size_t end = max_bytes;
  while (end > 0 && cont(static_cast<unsigned char>(s[end]))) --end;
  return s.substr(0, end);
}

// Looks back at most three bytes for a lead byte. A text ending in E2 82 gives 2, while one ending
// in E0 80 gives 0, because 80 cannot follow E0 and no later chunk could complete it.
std::size_t incomplete_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    std::size_t i = n - back;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (cont(c)) continue;
    if (c < 0xC2 || c > 0xF4) return 0;  // ASCII, or a byte that never starts a sequence
    std::size_t bad = 1;
    if (valid_sequence_length(s, i, &bad)) return 0;  // complete
    // Incomplete only if everything up to the end is a valid prefix.
    return bad == back ? back : 0;
  }
  return 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const std::size_t len = valid_sequence_length(s, i);
  if (!len) return 0;
  // The byte goes through unsigned char first, so that a byte above 7F is not sign-extended. C2 A0
  // then gives (2 << 6) | 20 hex, which is U+00A0.
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t c = 0;
  switch (len) {
    case 1: c = b(0); break;
    case 2: c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu); break;
    case 3: c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); break;
    default: return 0;  // no white space lies beyond the Basic Multilingual Plane
  }
  return is_white_space(c) ? len : 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (std::size_t w = white_space_at(s, i)) i += w;
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Forward, since a sequence's start cannot be found reliably from its end in ill-formed text.
  std::size_t i = 0, end = 0;
  while (i < s.size()) {
    if (std::size_t w = white_space_at(s, i)) {
      i += w;
      continue;
    }
    std::size_t bad = 1;
    std::size_t len = valid_sequence_length(s, i, &bad);
    i += len ? len : bad;
    // Only a character that is not white space moves end, so inner spaces stay: for "a b " it goes
    // to 1, then 3, and the last space is cut.
    end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

}  // namespace kt::utf8

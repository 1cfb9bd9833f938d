/*
 * Judges a password in two stages: check counts its code points, and weak then looks for too few
 * distinct characters, a listed run, a short period or a repeated common word, stopping at the
 * first hit. Length is tested first, so weak is never given fewer than 12 characters.
 */
#include "app/services/vault/password_policy.hpp"

#include <array>
#include <set>
#include <string>

#include "logger_qm.hpp"

namespace kt::password_policy {
namespace {

// Searched for the whole folded password, so entries must be lower case. The digits appear twice
// to let a run wrap: 34567890123456 is found at offset 3.
constexpr std::array<std::string_view, 6> kRuns = {
    "01234567890123456789",       "98765432109876543210",       "abcdefghijklmnopqrstuvwxyz",
    "zyxwvutsrqponmlkjihgfedcba", "qwertyuiopasdfghjklzxcvbnm", "1qaz2wsx3edc4rfv5tgb6yhn7ujm8ik9ol0p",
};

// A word counts only when its repeats fill the whole password; password2024 passes because 12 is
// no multiple of 8. Entries must be lower case and not empty.
constexpr std::array<std::string_view, 32> kCommonWords = {
    "password", "passwd",  "qwerty",  "qwertyuiop", "letmein",  "welcome",     "admin",    "administrator",
    "iloveyou", "monkey",  "dragon",  "sunshine",   "princess", "football",    "baseball", "master",
    "superman", "batman",  "trustno", "kestrune",   "terminal", "kesterminal", "vault",    "secret",
    "changeme", "default", "login",   "abc",        "abcdef",   "asdf",        "asdfgh",   "zxcvbn",
};

// Code points of UTF-8 text; a stray byte counts as one character of its own.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 1;
    // A sequence cut off by the end of the text falls back to one byte, which keeps the reads
    // below in bounds.
    if (i + n > s.size()) n = 1;
    // Keeps the payload bits of the lead byte: c4 85 gives 4, then 4 << 6 | 5 = 0x105.
    char32_t c = n == 1 ? b : static_cast<char32_t>(b & (0x7f >> n));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(c);
    i += n;
  }
  return out;
}

bool has_period(const std::u32string& s, std::size_t period) {
  // Only whole repeats count, so 14 characters never have period 4.
  if (s.size() % period != 0) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] != s[i % period]) return false;
  return true;
}

bool is_repeated_word(std::string_view folded, std::string_view word) {
  if (folded.size() % word.size() != 0) return false;
  for (std::size_t i = 0; i < folded.size(); i += word.size())
    if (folded.substr(i, word.size()) != word) return false;
  return true;
}

bool weak(std::string_view password, const std::u32string& chars) {
  if (std::set<char32_t>(chars.begin(), chars.end()).size() < 5) return true;

  std::string folded(password);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto run : kRuns)
    if (run.find(folded) != std::string_view::npos) return true;

  // Periods are measured on code points after folding, so abcABCabcABC has period 3 and a two-byte
  // letter counts once.
  const std::u32string folded_chars = code_points(folded);
  for (std::size_t period = 1; period <= 4; ++period)
    if (has_period(folded_chars, period)) return true;

  for (auto word : kCommonWords)
    if (is_repeated_word(folded, word)) return true;
  return false;
}

}  // namespace

Status check(std::string_view password) {
  const std::u32string chars = code_points(password);
  if (chars.size() < 12) return fail(kTooShort);
  if (weak(password, chars)) {
    LOG_DEBUG("[PasswordPolicy] New password rejected reason:too_weak");
    return fail(kTooWeak);
  }
  return ok();
}

}  // namespace kt::password_policy

// The tokens of JSON text, read as strictly as the tree reader reads them (RFC 8259 white
// space, UTF-8, escapes and surrogate pairs, the number grammar, a number that reads as
// infinity refused), from an index into the text. Each function answers where its token ends,
// or kBad. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kt::json::lex {

inline constexpr std::size_t kBad = std::string_view::npos;

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// The end of the string literal that starts with the quote at t[i]. With `out`, its decoded
// text is appended there.
std::size_t string_end(std::string_view t, std::size_t i, std::string* out = nullptr);

// Where the value after a key starts: past the key (from its quote at t[i]), its colon and the
// white space after it. With `key`, the key's decoded text is appended there.
std::size_t key_end(std::string_view t, std::size_t i, std::string* key = nullptr);

// The end of the number that starts at t[i]: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
std::size_t number_end(std::string_view t, std::size_t i);

// The end of `word` (true, false, null) when the text has it at t[i].
inline std::size_t word_end(std::string_view t, std::size_t i, std::string_view word) {
  return t.substr(i).starts_with(word) ? i + word.size() : kBad;
}

// A number token's value as the tree reader takes it: an integer without fraction or exponent
// that fits is signed when it has a minus and unsigned otherwise; anything else is a double.
struct Number {
  enum Type : std::uint8_t { Unsigned, Signed, Float } type;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};
// `token` is exactly what number_end accepted.
Number number_value(std::string_view token);

}  // namespace kt::json::lex

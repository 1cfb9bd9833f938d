// UTF-8 helpers: lossy decoding (one U+FFFD per maximal ill-formed subsequence, as the Unicode
// standard recommends), validation, cutting at a character boundary, and Unicode white space
// with the trims built on it. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kt::utf8 {

// Length of the valid sequence starting at s[i], or 0 when it is ill-formed there; *maximal
// receives the length of the maximal ill-formed prefix to replace (at least 1).
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t* maximal = nullptr);

// Where the plain ASCII from s[i] on ends, read eight bytes at a time (32 while it lasts): the
// first index at or after i whose eight bytes hold one that is not ASCII, or that has fewer than
// eight left. What a validator skips before it reads sequences one by one.
std::size_t ascii_run_end(std::string_view s, std::size_t i);

std::string from_lossy(std::string_view bytes);
bool is_valid(std::string_view bytes);
// Longest prefix of at most max_bytes that ends on a character boundary of valid text.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);
// Number of trailing bytes that form an incomplete (but so far valid) sequence, 0..3: what a
// stream decoder keeps back for the next chunk.
std::size_t incomplete_tail(std::string_view s);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// Byte length of the white-space character starting at s[i], 0 when there is none there (an
// ill-formed sequence is never white space).
std::size_t white_space_at(std::string_view s, std::size_t i);
// The text without its leading / trailing / leading and trailing Unicode white space.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view s);

}  // namespace kt::utf8

// UTF-8 helpers: lossy decoding (one U+FFFD per maximal ill-formed subsequence, as the Unicode
// standard recommends), validation, and cutting at a character boundary. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kt::utf8 {

// Length of the valid sequence starting at s[i], or 0 when it is ill-formed there; *maximal
// receives the length of the maximal ill-formed prefix to replace (at least 1).
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t* maximal = nullptr);

std::string from_lossy(std::string_view bytes);
bool is_valid(std::string_view bytes);
// Longest prefix of at most max_bytes that ends on a character boundary of valid text.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);
// Number of trailing bytes that form an incomplete (but so far valid) sequence, 0..3: what a
// stream decoder keeps back for the next chunk.
std::size_t incomplete_tail(std::string_view s);

}  // namespace kt::utf8

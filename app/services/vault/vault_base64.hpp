// Standard base64 (RFC 4648 alphabet, "=" padding) as every vault value, wrapped key and salt
// is written, and the URL-safe unpadded form beside it. Decoding accepts only canonical text: padded, no line breaks or
// blanks, and zero bits in the unused tail of the last symbol, so one byte string has one spelling. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt::vault_base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// The URL-safe alphabet ("-", "_") without padding (RFC 4648 section 5), as PKCE values are written.
std::string encode_url(std::span<const std::uint8_t> bytes);
// The error text describes the fault ("invalid symbol '#' at offset 4", "invalid length 5", ...).
Result<std::vector<std::uint8_t>> decode(std::string_view text);
// The same into `out` (at least text.size() / 4 * 3 bytes), for a caller that holds the bytes
// in a buffer of its own; the count written.
Result<std::size_t> decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace kt::vault_base64

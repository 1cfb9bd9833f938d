#include "app/services/vault/vault_base64.hpp"

#include <array>

namespace kt::vault_base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string describe_symbol(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

std::string encode_with(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (!pad) out.resize(out.size() - (3 - rest));
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kAlphabet, true); }

std::string encode_url(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kUrlAlphabet, false); }

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return failf("invalid length {}", text.size());
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // Whole groups first, without the padding logic, written in place (the vector grows once).
  std::size_t full = text.empty() ? 0 : text.size() - 4;
  out.resize(full / 4 * 3);
  std::uint8_t* o = out.data();
  std::size_t i0 = 0;
  for (; i0 < full; i0 += 4, o += 3) {
    std::int8_t a = kTable[static_cast<unsigned char>(text[i0])], b = kTable[static_cast<unsigned char>(text[i0 + 1])],
                c = kTable[static_cast<unsigned char>(text[i0 + 2])],
                d = kTable[static_cast<unsigned char>(text[i0 + 3])];
    if ((a | b | c | d) < 0) break;
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                      (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  out.resize(i0 / 4 * 3);  // a bad group stops the fast loop: the checked loop below says why
  for (std::size_t i = i0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (j >= 4 - static_cast<std::size_t>(pad)) {
        v <<= 6;
        continue;
      }
      std::int8_t s = kTable[static_cast<unsigned char>(c)];
      if (s < 0) {
        if (c == '=') return failf("invalid padding at offset {}", i + j);
        return failf("invalid symbol {} at offset {}", describe_symbol(c), i + j);
      }
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    // Canonical form: the bits that padding leaves unused must be zero.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
      return failf("invalid last symbol {} at offset {}", describe_symbol(text[i + 3 - static_cast<std::size_t>(pad)]),
                   i + 3 - static_cast<std::size_t>(pad));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace kt::vault_base64

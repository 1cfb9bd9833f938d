/*
 * Checks the encoder against fixed pairs and the decoder against both fixed faults and a second,
 * simpler decoder written in the test. The short cases pin the exact error texts and offsets. The
 * long ones change one byte at a time in texts large enough to reach the decoder's wide steps, so
 * the fast and the checked loops must agree on value, message and offset.
 */
#include "app/services/vault/vault_base64.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace kt {
namespace {

// A view, not a copy: the text behind it must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, BothAlphabetsFollowTheRfcVectors) {
  struct Case {
    std::string_view raw, standard, url;
  };
  // The last two rows use bytes that yield symbols 62 and 63, the only ones in which the two
  // alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xef\xbe", "++++", "----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault_base64::encode(bytes(c.raw)), c.standard) << c.standard;
    EXPECT_EQ(vault_base64::encode_url(bytes(c.raw)), c.url) << c.url;
  }
}

TEST(Base64, DecodeRefusesNonCanonicalTextWithItsPlace) {
  struct Case {
    std::string_view text, error;
  };
  // Length is checked before symbols, which is why the line break is reported as length 9. In
  // "Zm9vYh==" the h is 33, binary 100001, and its low four bits must be zero; g, which is 32,
  // would be accepted.
  const Case cases[] = {
      {"Zm9", "invalid length 3"},
      {"Zm9v\nYmFy", "invalid length 9"},
      {"Zm9vYm#y", "invalid symbol '#' at offset 6"},
      {"Zm9vY\x01" "Fy", "invalid symbol byte 0x01 at offset 5"},
      {"Zm=vYmFy", "invalid padding at offset 2"},
      {"Zm9vYg=a", "invalid padding at offset 6"},
      {"Zm9vYh==", "invalid last symbol 'h' at offset 5"},
      {"Zm9vYmF=", "invalid last symbol 'F' at offset 6"},
      {"Zm-v", "invalid symbol '-' at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = vault_base64::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

// Long texts go through the wide loops, which stop at a bad byte and leave the saying to the
// checked loop: every byte value at places inside, at the edges of and after those loops'
// steps must decode or be refused exactly as a plain reading of the alphabet says.
TEST(Base64, DecodeOfLongTextsAgreesWithThePlainReadingAtEveryPlace) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Reads whole groups without checking them, so it may be given only unpadded text made of
  // alphabet symbols.
  auto plain = [&](std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
      std::uint32_t v = 0;
      for (std::size_t j = 0; j < 4; ++j) v = v << 6 | static_cast<std::uint32_t>(alphabet.find(text[i + j]));
      out.insert(out.end(), {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    }
    return out;
  };
  for (std::size_t len : {64u, 400u, 4096u}) {
    std::string text(len, 'A');
    // 37 is odd, so each block of 64 positions holds every symbol once; i / 64 shifts the order
    // from block to block, so a step written to the wrong place shows.
    for (std::size_t i = 0; i < len; ++i) text[i] = alphabet[(i * 37 + i / 64) % 64];
    ASSERT_EQ(*vault_base64::decode(text), plain(text)) << len;
    // Places lie at the edges of the 16- and 32-symbol steps and near the end. The last group is
    // left out, since "=" could be real padding there; here it is an error at every place.
    std::vector<std::size_t> places = {0, 1, 15, 16, 31, 32, 33, 47, 48, len / 2 + 3, len - 20, len - 17, len - 5};
    for (std::size_t at : places) {
      for (int b = 0; b < 256; ++b) {
        std::string t = text;
        t[at] = static_cast<char>(b);
        auto r = vault_base64::decode(t);
        const char c = static_cast<char>(b);
        if (alphabet.find(c) != std::string_view::npos) {
          ASSERT_TRUE(r) << len << " at " << at << " byte " << b;
          ASSERT_EQ(*r, plain(t)) << len << " at " << at << " byte " << b;
          continue;
        }
        ASSERT_FALSE(r) << len << " at " << at << " byte " << b;
        const std::string symbol = b >= 0x20 && b < 0x7f ? fmt::format("'{}'", c) : fmt::format("byte 0x{:02x}", b);
        const std::string want = c == '=' ? fmt::format("invalid padding at offset {}", at)
                                          : fmt::format("invalid symbol {} at offset {}", symbol, at);
        ASSERT_EQ(r.error().message, want) << len << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace kt

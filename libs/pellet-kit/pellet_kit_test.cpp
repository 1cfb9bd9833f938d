#include "pellet_kit.hpp"

#include <gtest/gtest.h>

namespace pellet_kit {
namespace {

TEST(PelletKit, SessionIdsShareTheProcessPrefix) {
  std::string a = id::session::generate_session_id();
  std::string b = id::session::generate_session_id();
  EXPECT_EQ(a.size(), 30u);  // 12 + 13 digits of milliseconds (until 2286) + 5
  EXPECT_EQ(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_NE(id::kAlphabet.find(c), std::string_view::npos);
}

TEST(PelletKit, MaskSecret) {
  EXPECT_EQ(mask::mask_secret(std::nullopt, 3), "<none>");
  EXPECT_EQ(mask::mask_secret("", 3), "<empty>");
  EXPECT_EQ(mask::mask_secret("abcdef", 3), "***");
  EXPECT_EQ(mask::mask_secret("abcdefg", 3), "abc***efg");
  EXPECT_EQ(mask::mask_secret("0123456789", 3), "012***789");
  EXPECT_EQ(mask::mask_secret("\xC3\xA9\xC3\xA9\xC3\xA9xyz\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9***yz\xC3\xA9");
}

TEST(PelletKit, MaskSecretWithNoVisibleCharactersShowsNoneOfThem) {
  // With nothing to keep at either end every secret is "***" (the tail once read past the end).
  for (const char* secret : {"x", "\xC3\xA9", "ab", "secret-token"})
    EXPECT_EQ(mask::mask_secret(secret, 0), "***") << secret;
  EXPECT_EQ(mask::mask_secret("ab", 1), "***");
  EXPECT_EQ(mask::mask_secret("abc", 1), "a***c");
}

}  // namespace
}  // namespace pellet_kit

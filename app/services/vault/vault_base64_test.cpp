#include "app/services/vault/vault_base64.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, BothAlphabetsFollowTheRfcVectors) {
  struct Case {
    std::string_view raw, standard, url;
  };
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

}  // namespace
}  // namespace kt

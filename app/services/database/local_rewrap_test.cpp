// The re-wrap of stored vault text from the old key to the new one, with real keys: the
// backend's size limit of a re-sealed value, and a second pass that changes nothing.
#include "app/services/database/local_rewrap.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

VaultKey v2_key(const char* id) { return VaultKey::v2(id, *SecretBytes::random(32)); }
VaultKey legacy_key() { return VaultKey::legacy(*SecretBytes::random(32)); }

// The longest plaintext whose envelope under `key` still fits in `limit` bytes.
std::size_t longest_fitting(const VaultKey& key, const Coord& c, std::size_t limit) {
  std::size_t n = limit;
  for (;; --n) {
    auto sealed = key.seal(std::string(n, 'x'), c);
    if (sealed && sealed->size() <= limit) return n;
  }
}

// A legacy envelope grows with its plaintext, so the backend's limit is what stops it. A
// generation envelope of the largest value the format takes still fits its limit, and a value
// one byte longer (only a legacy key holds one) fails at sealing, in the vault's own words.
TEST(LocalRewrap, AReSealedValueMayNotExceedTheBackendsLimit) {
  const auto coord = Coord::make("hosts", "h1", {"ssh_config", "password"});
  const auto generation = v2_key("11111111-1111-4111-8111-111111111111");
  const auto legacy = legacy_key();
  const std::size_t legacy_fit = longest_fitting(legacy, coord, 8192);
  struct Case {
    const char* name;
    const VaultKey &from, &to;
    std::size_t len, limit;
    const char* error;  // nullptr: re-sealed
  };
  const Case cases[] = {
      {"legacy key, longest that fits", generation, legacy, legacy_fit, 8192, nullptr},
      {"legacy key, one byte more", generation, legacy, legacy_fit + 1, 8192, "Rotated field exceeds server limit"},
      {"generation key, largest value", legacy, generation, 16380, 24576, nullptr},
      {"generation key, one byte more", legacy, generation, 16381, 24576, "Value is too large for the vault (16 KB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain(c.len, 'x');
    auto old_value = c.from.seal(plain, coord);
    ASSERT_TRUE(old_value) << old_value.error().message;
    auto r = rewrap_local_text(*old_value, coord, c.from, c.to);
    if (c.error) {
      ASSERT_FALSE(r) << r->size();
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_LE(r->size(), c.limit);
      auto opened = c.to.open(*r, coord);
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(*opened, plain);
    }
  }
}

// After one pass every value opens with the new key and every JSON document is compact, so a
// second pass (a retried rotation) leaves each text byte for byte as the first pass left it.
TEST(LocalRewrap, ASecondPassLeavesEveryTextByteForByte) {
  const auto old_key = v2_key("11111111-1111-4111-8111-111111111111");
  const auto new_key = v2_key("22222222-2222-4222-8222-222222222222");
  const auto extra = local_coord("hosts", "extra", "h1");
  auto at = [&](std::vector<PathSegment> tail) {
    Coord c = extra;
    for (auto& s : tail) c.path.push_back(std::move(s));
    return c;
  };
  const std::string doc =
      std::string(R"({ "z": [ 1, ")") + *old_key.seal("deep", at({PathSegment::member("z"), PathSegment::at(1)})) +
      R"(" ], "a": ")" + *old_key.seal("top", at({PathSegment::member("a")})) + R"(", "plain": "text" })";
  const std::string texts[] = {
      doc,
      *old_key.seal("pw", local_coord("hosts", "ssh_password", "h1")),
      "no envelope here { not json",
  };
  const Coord coords[] = {extra, local_coord("hosts", "ssh_password", "h1"), extra};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    auto first = rewrap_local_text(texts[i], coords[i], old_key, new_key);
    ASSERT_TRUE(first) << first.error().message;
    auto second = rewrap_local_text(*first, coords[i], old_key, new_key);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, *first);
  }
  auto first = *rewrap_local_text(doc, extra, old_key, new_key);
  EXPECT_EQ(first.find(' '), std::string::npos) << first;
  EXPECT_LT(first.find("\"a\""), first.find("\"z\""));
  auto parsed = nlohmann::json::parse(first);
  EXPECT_EQ(*new_key.open(parsed["a"].get<std::string>(), at({PathSegment::member("a")})), "top");
  EXPECT_EQ(*new_key.open(parsed["z"][1].get<std::string>(), at({PathSegment::member("z"), PathSegment::at(1)})),
            "deep");
  EXPECT_EQ(*rewrap_local_text(texts[2], extra, old_key, new_key), texts[2]);
}

}  // namespace
}  // namespace kt

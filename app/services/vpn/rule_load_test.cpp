// The ruleset load of a VPN start: blank and non-https URLs, the cache fallback for the same URL
// only, and a body that does not parse leaving the cache alone.
#include "app/services/vpn/rule_load.hpp"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.hpp"

namespace kt::vpn_rule_store {
namespace {

using kt::testing::read_file;
using kt::testing::TempDir;
using kt::testing::write_file;

// Three lines, but the load below expects a rule_count of 2.
const char* kRules = "DOMAIN-SUFFIX,example.com,DIRECT\nIP-CIDR,10.0.0.0/8,DIRECT\nMATCH,PROXY\n";

// A blank URL is a success without rules and a non-https one is an error; the counter shows that
// both are settled before the fetch function is called.
TEST(RuleLoad, BlankAndNonHttpsUrlsNeverFetch) {
  TempDir dir;
  int fetches = 0;
  Fetch fetch = [&](const std::string&) -> FetchResult {
    ++fetches;
    return std::string(kRules);
  };
  auto blank = load_for_start_with("   ", dir.path(), fetch);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  for (const char* url : {"HTTPS://example.com/r.txt", "http://example.com/r.txt", "ftp://x"}) {
    auto r = load_for_start_with(url, dir.path(), fetch);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, "only https:// ruleset URLs are supported");
  }
  EXPECT_EQ(fetches, 0);
}

TEST(RuleLoad, DownloadIsParsedAndCachedAndTheCacheServesThatUrlOnly) {
  TempDir dir;
  const std::string url = "https://rules.example/r.txt";
  // The blanks around the URL must be gone before the fetch and before the URL is stored, since
  // the cache is matched by URL later.
  auto got = load_for_start_with("  " + url + " ", dir.path(), [&](const std::string& u) -> FetchResult {
    EXPECT_EQ(u, url);
    return std::string(kRules);
  });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->rules.rule_count, 2u);
  EXPECT_FALSE((*got)->from_cache);
  EXPECT_FALSE((*got)->fetch_error);
  EXPECT_EQ(read_file(dir / "vpn_ruleset.cache"), kRules);
  EXPECT_EQ(read_file(dir / "vpn_ruleset.url"), url);

  Fetch down = [](const std::string&) -> FetchResult {
    return FetchError{FetchError::Kind::Failed, "ruleset fetch failed: HTTP 404"};
  };
  // The result still succeeds, but carries the download error so the caller can tell why the rules
  // are not fresh.
  auto cached = load_for_start_with(url, dir.path(), down);
  ASSERT_TRUE(cached && *cached);
  EXPECT_TRUE((*cached)->from_cache);
  EXPECT_EQ((*cached)->fetch_error, "ruleset fetch failed: HTTP 404");

  // The cache holds the first URL's rules, so they must not serve this one; the download error
  // comes back unchanged as the error of the load.
  auto other = load_for_start_with("https://other.example/r.txt", dir.path(), down);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "ruleset fetch failed: HTTP 404");

  // A cached copy for this URL exists at this point, yet an InvalidUrl error does not fall back to
  // it.
  auto invalid = load_for_start_with(url, dir.path(), [](const std::string&) -> FetchResult {
    return FetchError{FetchError::Kind::InvalidUrl, "bad host"};
  });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "invalid ruleset URL: bad host");
}

TEST(RuleLoad, BodyThatDoesNotParseLeavesTheCacheAlone) {
  TempDir dir;
  const std::string url = "https://rules.example/r.txt";
  write_file(dir / "vpn_ruleset.cache", kRules);
  write_file(dir / "vpn_ruleset.url", url);
  std::string huge;
  // 200001 lines of two bytes make 400002 bytes, far below the 5242880 byte limit, so the refusal
  // comes from the parser and not from the size of the download.
  for (int i = 0; i < 200001; ++i) huge += "#\n";
  auto r = load_for_start_with(url, dir.path(), [&](const std::string&) -> FetchResult { return huge; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("ruleset invalid: ruleset has ")) << r.error().message;
  EXPECT_EQ(read_file(dir / "vpn_ruleset.cache"), kRules);
}

}  // namespace
}  // namespace kt::vpn_rule_store

#include "app/services/proxy/vpn_rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/services/proxy/vpn_rule_store.hpp"
#include "testing/support/heap_peak.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

constexpr auto P = VpnRulePolicy::Proxy;
constexpr auto D = VpnRulePolicy::Direct;

VpnRuleSet rules(std::string_view text) {
  auto r = VpnRuleSet::parse(text);
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : VpnRuleSet{};
}

TEST(VpnRules, LineLimitCountsEveryLine) {
  std::string ok_text(kMaxRulesetLines, '\n');
  EXPECT_TRUE(VpnRuleSet::parse(ok_text));
  // A final line without a line feed is one more line.
  auto over = VpnRuleSet::parse(ok_text + "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "ruleset has 200001 lines (max 200000)");
}

TEST(VpnRules, ARulesetUnderItsBoundIsReadWithinWhatItsRulesHold) {
  // Bodies under the 5 MiB a download may hold, in the shapes that cost a reading the most.
  constexpr std::size_t kBody = 5'000'000;
  // As many rules as the body holds, up to the line limit: exact names, and keywords long
  // enough to take a block of their own each.
  std::size_t exact_count = 0, keyword_count = 0;
  std::string exact, keywords;
  for (; exact.size() + 40 < kBody && exact_count < kMaxRulesetLines; ++exact_count)
    exact += "DOMAIN,h" + std::to_string(exact_count) + ",PROXY\n";
  for (; keywords.size() + 60 < kBody && keyword_count < kMaxRulesetLines; ++keyword_count)
    keywords += "DOMAIN-KEYWORD,keyword-of-some-length-" + std::to_string(keyword_count) + ",DIRECT\n";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: it reads
    std::size_t rules;
  };
  const Case cases[] = {
      {"line feeds alone", std::string(kBody, '\n'), "ruleset has 5000000 lines (max 200000)", 0},
      {"one line of commas", "DOMAIN" + std::string(kBody, ','), "", 0},
      {"commas on every line",
       [] {
         std::string t;
         while (t.size() < kBody - 26) t += "DOMAIN,a.b,PROXY,,,,,,,,,\n";
         return t;
       }(),
       "", 192'307},
      {"the most exact names", exact, "", exact_count},
      {"the most long keywords", keywords, "", keyword_count},
  };
  for (const auto& c : cases) {
    kt::testing::HeapPeak peak;
    {
      auto r = VpnRuleSet::parse(c.text);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        EXPECT_EQ(r->rule_count, c.rules) << c.what;
      } else {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.error) << c.what;
      }
    }
    // The rules themselves, some 100 bytes each beside their text, and nothing per byte read.
    EXPECT_LT(peak.bytes(), std::size_t{32} << 20) << c.what;
  }
}

TEST(VpnRules, LineFormsAndCounts) {
  auto rs = rules(
      "\xEF\xBB\xBF"
      "DOMAIN,bom.example,DIRECT\r\n"  // the byte-order mark spoils the type
      "# comment\n"
      "   \n"
      "domain-suffix, Example.COM. , direct\n"
      "DOMAIN,example.org,PROXY # note\n"
      "DOMAIN,dup.example,DIRECT\n"
      "DOMAIN,dup.example,PROXY\n"
      "IP-CIDR,10.1.2.3/8,DIRECT,no-resolve\n"
      "IP-CIDR,1.1.1.1/33,DIRECT\n"
      "IP-CIDR,1.1.1.1/-1,DIRECT\n"
      "IP-CIDR,1.1.1.1/,DIRECT\n"
      "IP-CIDR,1.1.1.1/8a,DIRECT\n"
      "DOMAIN-WILDCARD,*.x,DIRECT\n"
      "DOMAIN,,DIRECT\n"
      "DOMAIN,only-two\n"
      "MATCH\n"
      "DOMAIN-KEYWORD,after,PROXY\n"
      "MATCH,DIRECT\n"
      "DOMAIN,late.example,PROXY\n"
      "FINAL,PROXY");
  EXPECT_EQ(rs.rule_count, 5u);
  // bom, "# note", four bad cidrs, unknown type, empty host, two fields, bare MATCH, two after MATCH.
  EXPECT_EQ(rs.skipped_lines, 12u);
  EXPECT_EQ(rs.final_policy, D);
  EXPECT_EQ(rs.match_host("bom.example"), D);  // via final_policy, not the spoiled rule
  EXPECT_EQ(rs.match_host("example.org"), D);
  EXPECT_EQ(rs.match_host("a.example.com"), D);
  EXPECT_EQ(rs.match_host("dup.example"), D);
  EXPECT_EQ(rs.match_host("late.example"), D);
  EXPECT_EQ(rs.match_host("x.after.y"), P);  // keyword loaded before MATCH,DIRECT
}

TEST(VpnRules, NamePrecedenceIsFileOrder) {
  struct Case {
    const char* text;
    const char* host;
    VpnRulePolicy want;
  } cases[] = {
      {"DOMAIN-SUFFIX,example.com,DIRECT", "example.com", D},
      {"DOMAIN-SUFFIX,example.com,DIRECT", "a.b.example.com", D},
      {"DOMAIN-SUFFIX,example.com,DIRECT", "badexample.com", P},
      {"DOMAIN-KEYWORD,example,DIRECT", "badexample.com", D},
      {"DOMAIN-KEYWORD,mail,DIRECT\nDOMAIN,mail.example.com,PROXY\nMATCH,DIRECT", "mail.example.com", D},
      {"DOMAIN,mail.example.com,PROXY\nDOMAIN-KEYWORD,mail,DIRECT\nMATCH,DIRECT", "mail.example.com", P},
      {"DOMAIN-SUFFIX,com,PROXY\nDOMAIN,a.com,DIRECT\nMATCH,DIRECT", "a.com", P},
      {"DOMAIN,a.com,DIRECT\nDOMAIN-SUFFIX,com,PROXY", "a.com", D},
      {"DOMAIN-KEYWORD,zzz,PROXY\nDOMAIN-KEYWORD,a,DIRECT\nMATCH,PROXY", "a.com", D},
      {"DOMAIN,Mixed.Example,DIRECT", "  MIXED.example.. ", D},
      {"MATCH,DIRECT", "", D},
      {"MATCH,DIRECT", "...", D},
      {"DOMAIN,a.com,DIRECT", "unmatched.org", P},
      // Addresses only meet IP-CIDR rules, names never do.
      {"DOMAIN,10.1.2.3,DIRECT", "10.1.2.3", P},
      {"IP-CIDR,10.0.0.0/8,DIRECT", "ten.example", P},
      {"IP-CIDR,10.1.2.3/8,DIRECT", "10.255.255.255", D},
      {"IP-CIDR,10.1.2.3/8,DIRECT", "11.0.0.0", P},
      {"IP-CIDR,0.0.0.0/0,DIRECT", "203.0.113.9", D},
      {"IP-CIDR,192.0.2.7,DIRECT", "192.0.2.7", D},
      {"IP-CIDR,192.0.2.7,DIRECT", "192.0.2.8", P},
      {"IP-CIDR,192.0.2.0/24,PROXY\nIP-CIDR,192.0.2.7,DIRECT\nMATCH,DIRECT", "192.0.2.7", P},
      {"IP-CIDR,10.0.0.0/8,DIRECT", "010.001.002.003", D},
      // Not IPv4 literals: looked up as names.
      {"DOMAIN,1.2.3.1000,DIRECT\nIP-CIDR,0.0.0.0/0,PROXY", "1.2.3.1000", D},
      {"DOMAIN,1.2.3.256,DIRECT\nIP-CIDR,0.0.0.0/0,PROXY", "1.2.3.256", D},
      {"DOMAIN,1.2.3.4.5,DIRECT\nIP-CIDR,0.0.0.0/0,PROXY", "1.2.3.4.5", D},
      {"DOMAIN,::1,DIRECT\nIP-CIDR,0.0.0.0/0,PROXY", "::1", D},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules(c.text).match_host(c.host), c.want) << c.text << " / " << c.host;
  }
}

TEST(VpnRules, FieldReaders) {
  EXPECT_EQ(parse_ipv4("1.2.3.4"), 0x01020304u);
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1.2.3.-4", "1.2.3.+4", " 1.2.3.4", "1..3.4", "1.2.3.0004", ""})
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  EXPECT_EQ(parse_cidr("10.1.2.3 / 8"), (std::pair<std::uint32_t, std::uint32_t>{0x0A000000u, 0x0AFFFFFFu}));
  EXPECT_FALSE(parse_cidr("1.2.3.4/99999999999999999999"));
  EXPECT_EQ(parse_policy(" direct "), D);
  EXPECT_FALSE(parse_policy(""));
  EXPECT_FALSE(parse_policy("REJECT"));
  EXPECT_EQ(normalize_host(" [::1]:80. "), "[::1]:80");
}

TEST(VpnRuleStore, FallbackOnlyForTheSameUrl) {
  testing::TempDir dir{"kt-rules"};
  auto cache = dir.path() / "vpn-rules";
  const std::string url = "https://rules.example/set.txt";
  ASSERT_TRUE(vpn_rule_store::write_cache(cache, url, "DOMAIN,a.com,DIRECT\nMATCH,PROXY\n"));
  auto hit = vpn_rule_store::cached_fallback(url, cache, "boom");
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->from_cache);
  EXPECT_EQ(hit->fetch_error, "boom");
  EXPECT_EQ(hit->rules.rule_count, 1u);
  EXPECT_EQ(hit->rules.match_host("a.com"), D);
  for (const char* other : {"https://rules.example/SET.txt", "https://other.example/set.txt"}) {
    auto miss = vpn_rule_store::cached_fallback(other, cache, "boom");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().message, "boom");
  }
  // A cached text that no longer parses also gives the fetch error back.
  ASSERT_TRUE(vpn_rule_store::write_cache(cache, url, std::string(kMaxRulesetLines + 1, '\n')));
  EXPECT_EQ(vpn_rule_store::cached_fallback(url, cache, "e2").error().message, "e2");
}

TEST(VpnRuleStore, InterruptedWriteNeverPairsUrlWithOtherRules) {
  testing::TempDir dir{"kt-rules"};
  auto cache = dir.path() / "vpn-rules";
  ASSERT_TRUE(vpn_rule_store::write_cache(cache, "https://a.example/r", "DOMAIN,a.com,DIRECT\n"));
  // The text of a second URL lands, but its URL file cannot be written: the old URL must not
  // now stand for the new text.
  std::filesystem::create_directory(cache / "vpn_ruleset.url.tmp");
  EXPECT_FALSE(vpn_rule_store::write_cache(cache, "https://b.example/r", "DOMAIN,b.com,DIRECT\n"));
  EXPECT_FALSE(vpn_rule_store::cached_fallback("https://a.example/r", cache, "x"));
  EXPECT_FALSE(vpn_rule_store::cached_fallback("https://b.example/r", cache, "x"));
}

}  // namespace
}  // namespace kt

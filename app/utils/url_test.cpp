/*
 * Pins the URL code to exact strings: tables of inputs go through parse and are compared by href,
 * while single cases read the parsed fields and both codecs. A table row exercises parsing and
 * serialising together, so a mismatch can come from either half. Rows stream their input on
 * failure, since the shared loop would not otherwise tell which one broke.
 */
#include "app/utils/url.hpp"

#include <gtest/gtest.h>

namespace kt::url {
namespace {

TEST(Url, SerialisesAsTheStandardDoes) {
  struct Case {
    const char* in;
    const char* href;
  };
  // Less obvious rows: %2e counts as a dot, so %2e%2E pops "a", while %7e keeps its escape. In
  // 0x7f.1 the last number fills the three remaining bytes, giving 127.0.0.1. Of two equally long
  // zero runs in an IPv6 host the first becomes "::", and a dotted tail turns into hex: 1.2 is
  // 0x0102, written 102.
  const Case cases[] = {
      {"https://EU.Kestrune.Example/api/x?a=b#f", "https://eu.kestrune.example/api/x?a=b#f"},
      {"https://h:443/p", "https://h/p"},
      {"https://h:0443/p", "https://h/p"},
      {"http://h:80", "http://h/"},
      {"https://h:8443", "https://h:8443/"},
      {"https://h", "https://h/"},
      {"  https://h/a\tb\n ", "https://h/ab"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"https:h/x", "https://h/x"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/%2e%2E/c", "https://h/c"},
      {"https://h/a/..", "https://h/"},
      {"https://h/a b<>", "https://h/a%20b%3C%3E"},
      {"https://h/?q=a b'\"", "https://h/?q=a%20b%27%22"},
      {"https://h/#a b`", "https://h/#a%20b%60"},
      {"https://u:p@h/", "https://u:p@h/"},
      {"https://u@h/", "https://u@h/"},
      {"https://a@b@h/", "https://a%40b@h/"},
      {"https://h/%7e", "https://h/%7e"},
      {"https://%41.example/", "https://a.example/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://127.1/", "https://127.0.0.1/"},
      {"https://[0:0::1]/", "https://[::1]/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
      {"kestruneterminal://auth/callback?code=x&state=y", "kestruneterminal://auth/callback?code=x&state=y"},
      {"kestruneterminal:auth?x", "kestruneterminal:auth?x"},
      {"regional-session-paused:", "regional-session-paused:"},
      {"foo://H/p", "foo://H/p"},
      {"HTTPS://h", "https://h/"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    // Ends the test at the first row that does not parse, because the next line dereferences the
    // optional.
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->href(), c.href) << c.in;
  }
}

TEST(Url, RefusesWhatTheStandardRefuses) {
  // With no base, "nourl" and "/relative/only" lack a scheme. 65536 is one past a 16-bit port,
  // 1.2.3.4.5 has one part too many for IPv4, and "h@" is userinfo with an empty host.
  const char* bad[] = {"",
                       "nourl",
                       "/relative/only",
                       "https://",
                       "https://h:65536/",
                       "https://h:x/",
                       "https://a b/",
                       "https://h%00/",
                       "https://[::1/",
                       "https://1.2.3.4.5/",
                       "https://256.0.0.1/",
                       "https://h@/",
                       "https://ex\xC3\xA4mple/",
                       "https://h%/"};
  for (const char* b : bad) EXPECT_FALSE(parse(b)) << b;
}

TEST(Url, PartsOfAParsedUrl) {
  auto u = parse("https://user:pw@Api.Kestrune.example:8443/api/a?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "api.kestrune.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->origin(), "https://api.kestrune.example:8443");
  EXPECT_EQ(u->path_string(), "/api/a");
  EXPECT_EQ(u->path_query_fragment(), "/api/a?x=1#frag");

  auto paused = parse("regional-session-paused:");
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->host);
  EXPECT_EQ(paused->origin(), "null");

  // The query and fragment are cleared separately from the path; userinfo and port carry over into
  // href.
  u->set_path("/api/native-waf/pass");
  u->query.reset();
  u->fragment.reset();
  EXPECT_EQ(u->href(), "https://user:pw@api.kestrune.example:8443/api/native-waf/pass");
}

TEST(Url, ResolvesReferencesAgainstABase) {
  auto base = parse("https://h/a/b/c?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* href;
  };
  // Against /a/b/c, "x" replaces the last segment and "../x" also drops "b". An empty reference
  // keeps the query but loses the fragment, and a backslash acts as "/" because https is a special
  // scheme.
  const Case cases[] = {
      {"/x", "https://h/x"},       {"x", "https://h/a/b/x"},         {"../x", "https://h/a/x"},
      {"?n", "https://h/a/b/c?n"}, {"#g", "https://h/a/b/c?q#g"},    {"", "https://h/a/b/c?q"},
      {"//o/p", "https://o/p"},    {"https://o:1/", "https://o:1/"}, {"http://o/", "http://o/"},
      {"\\x", "https://h/x"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.ref, &*base);
    ASSERT_TRUE(u) << c.ref;
    EXPECT_EQ(u->href(), c.href) << c.ref;
  }
}

TEST(Url, FormCodec) {
  // Splitting comes before decoding, so the %26 in "c%26d" ends up as "&" inside the value instead
  // of starting a new pair.
  auto pairs = form_decode("code=&code=x&a+b=c%26d&e&=f&token=%F0%9F%98%80&bad=%zz&lone=%ff");
  ASSERT_EQ(pairs.size(), 8u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"code", ""}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"code", "x"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"a b", "c&d"}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"e", ""}));
  EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"", "f"}));
  EXPECT_EQ(pairs[5].second, "\xF0\x9F\x98\x80");
  EXPECT_EQ(pairs[6].second, "%zz");
  // %ff decodes to a byte that is not valid UTF-8, so U+FFFD takes its place, three bytes long.
  EXPECT_EQ(pairs[7].second, "\xEF\xBF\xBD");

  EXPECT_EQ(form_encode({{"platform", "terminal"}, {"code_challenge", "aZ09-_"}, {"redirect_url", "/"}}),
            "platform=terminal&code_challenge=aZ09-_&redirect_url=%2F");
  // A literal "+" must be escaped, since a bare one reads back as a space; "~" is escaped here but
  // left alone by percent_encode_unreserved.
  EXPECT_EQ(form_encode({{"a b", "*~+"}}), "a+b=*%7E%2B");
}

TEST(Url, PercentEncodesAllButUnreserved) {
  EXPECT_EQ(percent_encode_unreserved("a/b+c d~-._\xC3\xA9"), "a%2Fb%2Bc%20d~-._%C3%A9");
  EXPECT_EQ(percent_decode("%41%4a%zz%"), "AJ%zz%");
}

}  // namespace
}  // namespace kt::url

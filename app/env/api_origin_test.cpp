/*
 * Checks the origin rules on names built from the compiled-in domains, so that a build with other
 * domains can run the same cases. The labels "eu" and "sg" are written out and must be in the
 * built-in list. The region directory is one shared instance: one test empties it first, and the
 * login test relies on it not listing "newregion".
 */
#include "app/env/api_origin.hpp"

#include <gtest/gtest.h>

#include "app/env/region_directory.hpp"

namespace kt {
namespace {

// Set before main() runs; this works because the functions build their values on first use.
const std::string P = primary_domain();
const std::string D = sibling_domain();

TEST(ApiOrigin, CompiledInSettingsKeepTheirRules) {
  // A build configured with more or fewer than four labels stops here.
  ASSERT_EQ(builtin_region_labels().size(), 4u);
  for (const auto& l : builtin_region_labels()) {
    EXPECT_TRUE(valid_host(l + "." + P, ApiEnv::Prod)) << l;
    EXPECT_TRUE(valid_host(l + "." + D, ApiEnv::Dev)) << l;
  }
  // Neither domain may end with the other, so that a host's ending points to one environment at
  // most.
  EXPECT_FALSE(P.ends_with(D));
  EXPECT_FALSE(D.ends_with(P));
  EXPECT_EQ(service_origin(), "https://" + canonical_label() + "." + P);
  EXPECT_EQ(canonical_origin(ApiEnv::Unsupported), "");
}

TEST(ApiOrigin, RegionHost) {
  EXPECT_EQ(region_host("https://eu." + P), "eu." + P);
  // Only the scheme is removed; the path is left for the caller to deal with.
  EXPECT_EQ(region_host("https://eu." + P + "/p"), "eu." + P + "/p");
  EXPECT_FALSE(region_host("https://"));
  EXPECT_FALSE(region_host("http://eu." + P));
  EXPECT_FALSE(region_host("HTTPS://eu." + P));
}

TEST(ApiOrigin, ValidHostIsOneLowerCaseLabelInFrontOfTheDomain) {
  struct Case {
    std::string host;
    ApiEnv env;
    bool valid;
  };
  // The longest label allowed and one byte more, to pin the limit from both sides.
  const std::string l63(63, 'a'), l64(64, 'a');
  // Most refused rows change one thing in an acceptable host, so a failure points to the rule that
  // broke. The port, final dot and path rows fail because the host no longer ends with the domain.
  const Case cases[] = {
      {"a." + P, ApiEnv::Prod, true},
      {"a." + P, ApiEnv::Dev, false},
      {"a." + P, ApiEnv::Unsupported, false},
      {"x-1." + D, ApiEnv::Dev, true},
      {canonical_label() + "." + P, ApiEnv::Prod, false},
      {"Eu." + P, ApiEnv::Prod, false},
      {"-eu." + P, ApiEnv::Prod, false},
      {"eu-." + P, ApiEnv::Prod, false},
      {l63 + "." + P, ApiEnv::Prod, true},
      {l64 + "." + P, ApiEnv::Prod, false},
      {P, ApiEnv::Prod, false},
      {"." + P, ApiEnv::Prod, false},
      {"a.b." + P, ApiEnv::Prod, false},
      {"eu." + P + ":443", ApiEnv::Prod, false},
      {"eu." + P + ".", ApiEnv::Prod, false},
      {"eu." + P + "/x", ApiEnv::Prod, false},
      {"eu_x." + P, ApiEnv::Prod, false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_host(c.host, c.env), c.valid) << c.host;
}

TEST(ApiOrigin, DynamicOriginsAreRegionalLookingButNotBuiltIn) {
  EXPECT_TRUE(dynamic_origin("https://newregion." + P));
  EXPECT_TRUE(dynamic_origin("https://newregion." + D));
  // These fail for different reasons: the first two are built in, the canonical label is not a
  // regional one, a slash or port spoils the ending, and the last has the wrong scheme.
  for (const std::string& o :
       {"https://eu." + P, "https://sg." + D, canonical_origin(ApiEnv::Prod), canonical_origin(ApiEnv::Dev),
        "https://newregion." + P + "/", "https://newregion." + P + ":8443", "http://newregion." + P})
    EXPECT_FALSE(dynamic_origin(o)) << o;
}

TEST(ApiOrigin, WithAnEmptyDirectoryOnlyBuiltInHostsAreTrusted) {
  // Empties the shared directory, leaving the built-in list as the only source of regional hosts.
  RegionDirectory::instance().reset_for_tests();
  for (const auto& h : builtin_regional_hosts(ApiEnv::Prod)) {
    EXPECT_EQ(regional_origin(h, ApiEnv::Prod), "https://" + h);
    // The same host is refused under the other environment: being listed counts for one
    // environment only.
    EXPECT_FALSE(regional_origin(h, ApiEnv::Dev)) << h;
    EXPECT_FALSE(regional_origin(h, ApiEnv::Unsupported)) << h;
    EXPECT_TRUE(is_regional_origin("https://" + h, ApiEnv::Prod));
    EXPECT_FALSE(is_regional_origin("https://" + h + "/", ApiEnv::Prod));
  }
  EXPECT_FALSE(is_regional_origin("https://newregion." + P, ApiEnv::Prod));
  // The canonical origin is not a regional one, although it is on the same domain.
  EXPECT_FALSE(is_regional_origin(canonical_origin(ApiEnv::Prod), ApiEnv::Prod));
}

TEST(ApiOrigin, RegionalLoginOriginChecksTheRawText) {
  const std::string o = "https://eu." + P;
  const std::string path = "/api/regional_login";
  EXPECT_EQ(regional_login_origin(o + path, ApiEnv::Prod, path), o);
  // A query is allowed but is not part of the result, which is the bare origin.
  EXPECT_EQ(regional_login_origin(o + path + "?a=b", ApiEnv::Prod, path), o);
  // Several rows would equal the accepted URL once normalised: the default port 443, the
  // upper-case host, the "." segment, and "%72", which is an encoded "r". They must fail all the
  // same, because the text is compared as it was given.
  const std::string refused[] = {
      o + path + "#f",
      "https://eu." + P + ":443" + path,
      "https://eu." + P + ":8443" + path,
      "https://EU." + P + path,
      "https://u@eu." + P + path,
      o + path + "\\",
      o + path + "/",
      "http://eu." + P + path,
      "https://newregion." + P + path,
      o + "/api/./regional_login",
      o + "/api/%72egional_login",
      o + "/other",
      "not a url",
  };
  for (const auto& r : refused) EXPECT_FALSE(regional_login_origin(r, ApiEnv::Prod, path)) << r;
}

TEST(ApiOrigin, RebaseKeepsPathQueryAndFragment) {
  const std::string o = "https://eu." + P;
  // The old host goes together with its port 8443; everything from the path on is kept.
  EXPECT_EQ(rebase("https://any.host:8443/a/b?q=1#frag", o), o + "/a/b?q=1#frag");
  EXPECT_EQ(rebase("https://any.host/a", o), o + "/a");
  // A URL without a path gains "/", so the result always has one.
  EXPECT_EQ(rebase("https://any.host", o), o + "/");
  EXPECT_EQ(rebase("not a url", o), "not a url");
}

}  // namespace
}  // namespace kt

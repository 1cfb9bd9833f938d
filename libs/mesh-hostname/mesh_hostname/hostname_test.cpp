/*
 * Runs the host name sanitizer over a table of raw names, then over the length cut and a caller's
 * own fallback, comparing exact results.
 */
#include "mesh_hostname/hostname.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RegistrationHostname, FoldsHostNamesIntoOneDnsLabel) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Each suffix is tried once, in the order .local, .localdomain, .lan, so a.local.lan loses its
  // .lan and keeps local as a-local. The two bytes of the u-umlaut count as one character and give
  // one dash.
  const Case cases[] = {
      {"My-Laptop.local", "my-laptop"},
      {"host.localdomain", "host"},
      {"box.lan", "box"},
      {"a.local.lan", "a-local"},
      {"B\xC3\xBCro PC", "b-ro-pc"},
      {"-- __ --", "kesterminal"},
      {"x", "kesterminal"},
      {"xy", "xy"},
      {"Invalid", "kesterminal"},
      {"invalid-host", "kesterminal"},
      {"invalidhost", "invalidhost"},
      {".local", "kesterminal"},
      {"  Work_Station  ", "work-station"},
      {"\xE2\x84\xAA"
       "ey",
       "key"},  // the Kelvin sign lower-cases to an ASCII k
      {"", "kesterminal"},
  };
  for (const auto& c : cases) EXPECT_EQ(mesh_hostname::sanitize_registration_hostname(c.raw), c.want) << c.raw;
}

TEST(RegistrationHostname, CutsAtSixtyThreeAndDropsATrailingDash) {
  std::string seventy(70, 'a');
  EXPECT_EQ(mesh_hostname::sanitize_registration_hostname(seventy), std::string(63, 'a'));
  // The dash is character 63, so the cut keeps it at the end and the trim afterwards leaves 62.
  std::string dash_at_63 = std::string(62, 'b') + "-cdef";
  EXPECT_EQ(mesh_hostname::sanitize_registration_hostname(dash_at_63), std::string(62, 'b'));
  EXPECT_EQ(mesh_hostname::sanitize_registration_hostname_with_fallback("?", "device"), "device");
}

}  // namespace

/*
 * Checks the order, trimming and counts of the merged key list, and that an opt-out acts through
 * the entry whose host id is the caller's own.
 */
#include "mesh_platform_admission/admission.hpp"

#include <gtest/gtest.h>

namespace {

using mesh_platform_admission::DeviceEntry;
using mesh_platform_admission::resolve;
using Keys = std::vector<std::string>;

TEST(PlatformAdmission, DeviceKeysThenPlatformKeysTrimmedAndBlankOnesDropped) {
  // The blank h2 key and the empty platform key are dropped, leaving two of each kind. The last
  // platform key equals the first trimmed device key and still appears twice.
  auto r =
      resolve({{"h1", "  ssh-ed25519 AAA1 a \n", false}, {"h2", "   ", false}, {"self", "ssh-ed25519 AAA3", false}},
              {" ssh-ed25519 P1 ", "", "ssh-ed25519 AAA1 a"}, "self");
  EXPECT_EQ(r.keys, (Keys{"ssh-ed25519 AAA1 a", "ssh-ed25519 AAA3", "ssh-ed25519 P1", "ssh-ed25519 AAA1 a"}));
  EXPECT_EQ(r.device_key_count, 2u);
  EXPECT_EQ(r.platform_key_count, 2u);
  EXPECT_EQ(r.suppressed_platform_key_count, 0u);
  EXPECT_FALSE(r.platform_suppressed);
  EXPECT_TRUE(r.self_listed);
}

TEST(PlatformAdmission, NoDevicesGivesThePlatformKeys) {
  auto r = resolve({}, {"k1", "k2"}, "self");
  EXPECT_EQ(r.keys, (Keys{"k1", "k2"}));
  EXPECT_FALSE(r.self_listed);
  EXPECT_FALSE(r.platform_suppressed);
}

TEST(PlatformAdmission, ThisDevicesOptOutSuppressesEveryPlatformKey) {
  // The blank platform key is dropped before counting, so two keys are suppressed, not three.
  auto r = resolve({{"other", "ko", false}, {"self", "ks", true}}, {"p1", " ", "p2"}, "self");
  EXPECT_EQ(r.keys, (Keys{"ko", "ks"}));
  EXPECT_EQ(r.platform_key_count, 0u);
  EXPECT_EQ(r.suppressed_platform_key_count, 2u);
  EXPECT_TRUE(r.platform_suppressed);
  // Another device's opt-out does not count for this one.
  auto other = resolve({{"other", "ko", true}}, {"p1"}, "self");
  EXPECT_EQ(other.keys, (Keys{"ko", "p1"}));
}

}  // namespace

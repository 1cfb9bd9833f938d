// The approval secret, the request-id and approval-URL checks, the device label and the
// generation decision.
#include "app/services/rotation/rotation_support.hpp"

#include <gtest/gtest.h>

namespace kt::rotation {
namespace {

TEST(RotationSupport, SecretIsUrlSafeAndHashedAsText) {
  auto a = secret_and_hash();
  auto b = secret_and_hash();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->secret.size(), 43u);
  // '+' and '/' belong to the standard base64 alphabet and '=' is its padding; none may show up in
  // a URL-safe secret.
  EXPECT_EQ(a->secret.find_first_of("+/="), std::string::npos);
  EXPECT_NE(a->secret, b->secret);
  EXPECT_EQ(a->hash, sha256_hex(a->secret));
  // The well-known SHA-256 value for "abc" has the bytes 01, 03 and 00, so a dropped leading zero
  // digit would show here.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RotationSupport, ApprovalUrlMustBeExactlyTheRotatePageOfTheOrigin) {
  const std::string origin = "https://app.example.org";
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(validate_approval_url(origin + "/terminal/vault/rotate/" + id, id, origin));
  struct Case {
    std::string url, id;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // The upper-case, short, long and "../../x" rows pass a URL that matches their own id, so only
  // the id check can refuse them. The other three rows use a good id and must fail in the
  // comparison.
  for (const Case& c : std::vector<Case>{
           {origin + "/terminal/vault/rotate/" + id + "/", id},
           {origin + "/terminal/vault/rotate/" + id + "?x=1", id},
           {origin + "/terminal/vault/rotate/" + upper, upper},
           {origin + "/terminal/vault/rotate/" + id.substr(1), id.substr(1)},
           {origin + "/terminal/vault/rotate/" + id + "0", id + "0"},
           {"https://evil.example.net/terminal/vault/rotate/" + id, id},
           {origin + "/terminal/vault/rotate/../../x", "../../x"},
       }) {
    auto r = validate_approval_url(c.url, c.id, origin);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, "Untrusted approval URL") << c.url;
  }
  // This id has the right length of 32, so it is the character check that has to refuse the final
  // slash.
  EXPECT_FALSE(is_request_id("0123456789abcdef0123456789abcde/"));
  EXPECT_FALSE(is_request_id(""));
}

TEST(RotationSupport, DeviceLabel) {
  EXPECT_EQ(device_label_from("laptop"), "laptop");
  EXPECT_EQ(device_label_from(std::nullopt), "Desktop");
  // The bytes ff and fe never occur in UTF-8.
  EXPECT_EQ(device_label_from(std::string("\xff\xfe")), "Desktop");
  EXPECT_EQ(device_label_from(std::string(200, 'a')), std::string(128, 'a'));
  std::string wide;
  // Each character takes two bytes, so 130 of them are 260 bytes. The cut must leave 128
  // characters, or 256 bytes, which a limit counted in bytes would miss.
  for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";
  std::string cut;
  for (int i = 0; i < 128; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(device_label_from(wide), cut);
  EXPECT_FALSE(device_label().empty());
}

TEST(RotationSupport, GenerationDecision) {
  VaultMeta cloud;
  cloud.vault_id = "B";
  const std::vector<std::string> none;
  EXPECT_EQ(detect_generation("A", cloud, none, false), GenerationDecision::Changed);
  // Equal ids let the rotating flag through; in the row above, a different cloud id settles the
  // answer first.
  EXPECT_EQ(detect_generation("B", cloud, none, true), GenerationDecision::Rotating);
  EXPECT_EQ(detect_generation("B", cloud, none, false), GenerationDecision::Current);
  // The retired list has to decide alone here, as there is no cloud data.
  EXPECT_EQ(detect_generation("A", std::nullopt, {"A"}, false), GenerationDecision::Changed);
  // Without a local id the retired "A" has nothing to match.
  EXPECT_EQ(detect_generation(std::nullopt, cloud, {"A"}, false), GenerationDecision::Current);
  EXPECT_EQ(detect_generation(std::nullopt, cloud, none, true), GenerationDecision::Rotating);
  EXPECT_EQ(to_string(GenerationDecision::Changed), "Changed");
}

}  // namespace
}  // namespace kt::rotation

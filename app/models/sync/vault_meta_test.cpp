/*
 * Pins the JSON forms of the vault metadata and its place in a settings text. The first two tests
 * compare exact output and decoded records; the last two go through inject_vault_meta and
 * extract_vault_meta, with the former producing input for the latter. All four use v2_meta(), a
 * record with both optional parts set, beside smaller records that lack them.
 */
#include "app/models/sync/vault_meta.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

VaultMeta v2_meta() {
  // The empty verifier is part of the case: it has to be written as "" and read back as a present
  // value.
  return VaultMeta{"id-2", "", 2, 2, KdfParams{"argon2id", 19, 65536, 3, 4, "c2FsdHNhbHRzYWx0c2FsdA=="}, "d2s="};
}

TEST(VaultMetaJson, WritesKeysInOrderAndOmitsAsDocumented) {
  EXPECT_EQ(to_json_text(VaultMeta{"id-1", "ver", 1, 1, {}, {}}),
            R"({"vault_id":"id-1","verifier":"ver","verifier_v":1})");
  // Format 0 is left out of the text just like format 1, so only the id differs from the case
  // above.
  EXPECT_EQ(to_json_text(VaultMeta{"id-0", "ver", 1, 0, {}, {}}),
            R"({"vault_id":"id-0","verifier":"ver","verifier_v":1})");
  EXPECT_EQ(
      to_json_text(v2_meta()),
      R"({"vault_id":"id-2","verifier":"","verifier_v":2,"format":2,)"
      R"("kdf":{"alg":"argon2id","v":19,"m_kib":65536,"t":3,"p":4,"salt":"c2FsdHNhbHRzYWx0c2FsdA=="},"wrapped_dek":"d2s="})");
  EXPECT_EQ(kdf_to_value(std::nullopt), nlohmann::json(nullptr));
  // The value form sorts its keys, so m_kib comes before p and v comes last, unlike in the text
  // form above.
  EXPECT_EQ(kdf_to_value(v2_meta().kdf).dump(),
            R"({"alg":"argon2id","m_kib":65536,"p":4,"salt":"c2FsdHNhbHRzYWx0c2FsdA==","t":3,"v":19})");
}

TEST(VaultMetaJson, ReadsDefaultsPositionalFormsAndRefusesBadValues) {
  using nlohmann::json;
  // An empty verifier satisfies the required field; the two numbers are filled in with 1.
  auto minimal = read_vault_meta(json::parse(R"({"vault_id":"a","verifier":""})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (VaultMeta{"a", "", 1, 1, {}, {}}));
  auto pos = read_vault_meta(json::parse(R"(["a","v"])"));
  ASSERT_TRUE(pos) << pos.error().message;
  EXPECT_EQ(*pos, (VaultMeta{"a", "v", 1, 1, {}, {}}));
  // Unknown keys are ignored on both levels, x in the record and y inside kdf.
  auto extra = read_vault_meta(json::parse(
      R"({"vault_id":"id-2","verifier":"","verifier_v":2,"format":2,"x":1,"kdf":{"alg":"argon2id","v":19,"m_kib":65536,"t":3,"p":4,"salt":"c2FsdHNhbHRzYWx0c2FsdA==","y":[]},"wrapped_dek":"d2s="})"));
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(*extra, v2_meta());
  auto kdf_pos = read_kdf_params(json::parse(R"(["argon2id",19,65536,3,4,"s"])"));
  ASSERT_TRUE(kdf_pos);
  EXPECT_EQ(kdf_pos->salt, "s");

  // Each text is valid JSON, so the refusal comes from the reader and not from the parser. Among
  // them, 4294967296 is 2^32, one more than a uint32 can hold, a null is refused even where a
  // missing key has a default, and the arrays have one element or seven, outside the accepted two
  // to six.
  for (const char* bad :
       {R"({"vault_id":"a"})", R"({"verifier":""})", R"({"vault_id":null,"verifier":""})",
        R"({"vault_id":"a","verifier":"","verifier_v":"1"})", R"({"vault_id":"a","verifier":"","verifier_v":1.5})",
        R"({"vault_id":"a","verifier":"","verifier_v":4294967296})",
        R"({"vault_id":"a","verifier":"","verifier_v":-1})", R"({"vault_id":"a","verifier":"","verifier_v":null})",
        R"({"vault_id":"a","verifier":"","kdf":{"alg":"argon2id","v":19,"m_kib":1,"t":3,"p":4}})", R"(["a"])",
        R"(["a","v",1,1,null,null,7])", R"(["argon2id"])", "null", "7"}) {
    EXPECT_FALSE(read_vault_meta(json::parse(bad))) << bad;
  }
  // Five elements leave out the salt, and the KDF parameters have no defaults to fill the gap.
  EXPECT_FALSE(read_kdf_params(json::parse(R"(["argon2id",19,65536,3,4])")));
}

TEST(VaultMetaSettings, InjectKeepsOtherKeysSortsAndRefusesNonObjects) {
  const VaultMeta legacy{"id-1", "ver", 1, 1, {}, {}};
  const std::string only = R"({"vault_meta":{"vault_id":"id-1","verifier":"ver","verifier_v":1}})";
  // The fourth text is U+00A0, a space and U+2003, so white space outside ASCII counts as blank
  // too. "{}" is not blank but parses to an empty object, which leads to the same result.
  for (const char* empty : {"", "   ", "\n\t", "\xc2\xa0 \xe2\x80\x83", "{}"})
    EXPECT_EQ(*inject_vault_meta(empty, legacy), only) << empty;
  // Sorting reaches into nested objects: a comes before b inside terminal.
  EXPECT_EQ(
      *inject_vault_meta(R"({"terminal":{"b":1,"a":2},"app":true})", legacy),
      R"({"app":true,"terminal":{"a":2,"b":1},"vault_meta":{"vault_id":"id-1","verifier":"ver","verifier_v":1}})");
  // The old record is replaced whole.
  auto replaced = *inject_vault_meta(*inject_vault_meta("", v2_meta()), legacy);
  EXPECT_EQ(replaced, only);
  for (const char* not_object : {"null", "[]", "12", "\"s\""})
    EXPECT_EQ(inject_vault_meta(not_object, legacy).error().message, "cloud_settings root is not an object");
  // In the last text the brace makes it not blank, so it goes to the parser, and JSON does not
  // accept U+00A0 as white space.
  for (const char* not_json : {"{", "{} x", "\xc2\xa0{}"})
    EXPECT_TRUE(inject_vault_meta(not_json, legacy).error().message.starts_with("cloud_settings is not valid JSON: "))
        << not_json;
}

TEST(VaultMetaSettings, ExtractRoundTripsAndGivesNothingOnAnyFault) {
  auto back = extract_vault_meta(*inject_vault_meta("{}", v2_meta()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v2_meta());
  // The round trip is not exact for format 0: the key is not written, and reading supplies 1.
  auto zero = extract_vault_meta(*inject_vault_meta("", VaultMeta{"z", "v", 1, 0, {}, {}}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->format, 1u);
  // A repeated key is tolerated and the last one counts; had the first won, its null would have
  // given nothing.
  auto last = extract_vault_meta(R"({"vault_meta":null,"vault_meta":{"vault_id":"b","verifier":""}})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->vault_id, "b");
  for (const char* none :
       {"", " ", "nope", "[]", "{}", R"({"vault_meta":null})", R"({"vault_meta":{"vault_id":"a"}})",
        R"({"vault_meta":{"vault_id":"a","verifier":"","kdf":{"alg":"argon2id","v":19,"m_kib":1,"t":3,"p":4}}})",
        "\xc2\xa0{\"vault_meta\":{\"vault_id\":\"a\",\"verifier\":\"\"}}"}) {
    EXPECT_FALSE(extract_vault_meta(none)) << none;
  }
}

}  // namespace
}  // namespace kt

/*
 * Checks how vault records are written, placed in a settings document and read back. Two sample
 * records, one of the current form and one legacy, run through inject_vault_meta and
 * extract_vault_meta, and the exact output text is compared, since key order and left-out keys are
 * part of the contract. Unreadable input is held to two different answers: injecting reports an
 * error, extracting gives nothing.
 */
#include "app/models/wire/vault_meta.hpp"

#include <gtest/gtest.h>

namespace kt::wire {
namespace {

// Fills every field, so a round trip would show a lost one. The empty verifier is a valid value,
// not a missing field.
VaultMeta current_meta() {
  return {
      .vault_id = "0f8e6a53-3c0e-4a7e-9d3c-1b2a3c4d5e6f",
      .verifier = "",
      .verifier_v = 2,
      .format = 2,
      .kdf = KdfParams{.alg = "argon2id", .v = 19, .m_kib = 65536, .t = 3, .p = 4, .salt = "AAAAAAAAAAAAAAAAAAAAAA=="},
      .wrapped_dek = "d2s="};
}

// Leaves kdf and wrapped_dek unset, so the written text must not contain those keys at all.
VaultMeta legacy_meta() { return {.vault_id = "v1", .verifier = "vault:AES256:chk", .verifier_v = 1, .format = 1}; }

TEST(VaultMeta, WritesKeysInDeclarationOrderAndLeavesLegacyFormatOut) {
  EXPECT_EQ(dump(to_ordered_json(legacy_meta())), R"({"vault_id":"v1","verifier":"vault:AES256:chk","verifier_v":1})");
  EXPECT_EQ(dump(to_ordered_json(current_meta())),
            R"({"vault_id":"0f8e6a53-3c0e-4a7e-9d3c-1b2a3c4d5e6f","verifier":"","verifier_v":2,"format":2,)"
            R"("kdf":{"alg":"argon2id","v":19,"m_kib":65536,"t":3,"p":4,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="},)"
            R"("wrapped_dek":"d2s="})");
  // The same parameters as above, now in byte order of their names: `m_kib` and `p` move ahead of
  // `salt`, and `v` goes last.
  EXPECT_EQ(dump(kdf_to_json(current_meta().kdf)),
            R"({"alg":"argon2id","m_kib":65536,"p":4,"salt":"AAAAAAAAAAAAAAAAAAAAAA==","t":3,"v":19})");
  EXPECT_TRUE(kdf_to_json(std::nullopt).is_null());
}

TEST(VaultMeta, InjectKeepsOtherKeysAndSortsThem) {
  // `terminal` comes before `app`, and `z` before `a`, so the expected text proves sorting at both
  // levels.
  auto out = inject_vault_meta(R"({"terminal":{"font":"mono","size":12},"app":{"z":1,"a":2}})", legacy_meta());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, R"({"app":{"a":2,"z":1},"terminal":{"font":"mono","size":12},)"
                  R"("vault_meta":{"vault_id":"v1","verifier":"vault:AES256:chk","verifier_v":1}})");
  // Replaces the whole old record; nothing of it is merged.
  auto replaced = inject_vault_meta(*out, VaultMeta{.vault_id = "v2", .verifier = "x"});
  ASSERT_TRUE(replaced);
  // Comparing whole records also covers the defaults: verifier_v and format must both come back as
  // 1.
  EXPECT_EQ(extract_vault_meta(*replaced).value(), (VaultMeta{.vault_id = "v2", .verifier = "x"}));
  // Goes from the current record to the legacy one, the direction in which a merge would leave the
  // old sealed key behind.
  auto again = inject_vault_meta(inject_vault_meta("{}", current_meta()).value(), legacy_meta()).value();
  EXPECT_EQ(again.find("wrapped_dek"), std::string::npos);
}

TEST(VaultMeta, InjectIntoBlankAndFaultyDocuments) {
  const std::string only = R"({"vault_meta":{"vault_id":"v1","verifier":"vault:AES256:chk","verifier_v":1}})";
  // Unicode spaces count as blank when nothing else is there, and the last two entries are
  // ordinary empty objects. All five give the same document.
  for (std::string_view blank : {"", "  \n\t", "\u00a0\u3000 ", "{}", " {} "})
    EXPECT_EQ(inject_vault_meta(blank, legacy_meta()).value(), only) << blank;
  for (std::string_view not_object : {"null", "[1]", "5", "\"text\"", "true"})
    EXPECT_EQ(inject_vault_meta(not_object, legacy_meta()).error().message, "cloud_settings root is not an object");
  // The no-break space that was blank on its own is a fault beside `{}`, because JSON does not
  // accept it as whitespace. A byte order mark is refused as well.
  for (std::string_view broken : {"{\"a\":1", "{} x", "\u00a0{}", "{}\u00a0", "\xEF\xBB\xBF{}"}) {
    auto r = inject_vault_meta(broken, legacy_meta());
    ASSERT_FALSE(r) << broken;
    EXPECT_TRUE(r.error().message.starts_with("cloud_settings is not valid JSON: ")) << r.error().message;
    EXPECT_FALSE(extract_vault_meta(broken)) << broken;
  }
}

TEST(VaultMeta, ExtractRoundTripsAndDefaults) {
  for (const auto& m : {legacy_meta(), current_meta()})
    EXPECT_EQ(extract_vault_meta(inject_vault_meta("", m).value()).value(), m);
  // Format 0 is written without `format` and reads back as format 1.
  auto zero = legacy_meta();
  // The one value here that does not survive a round trip unchanged.
  zero.format = 0;
  EXPECT_EQ(extract_vault_meta(inject_vault_meta("", zero).value())->format, 1u);

  auto minimal = extract_vault_meta(R"({"vault_meta":{"vault_id":"v","verifier":""}})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (VaultMeta{.vault_id = "v", .verifier = ""}));
  EXPECT_EQ(minimal->verifier_v, 1u);
  EXPECT_EQ(minimal->format, 1u);
  // Two array elements are enough, since the remaining four fields have defaults; a lone `["v"]`
  // is refused below because the verifier has none.
  EXPECT_EQ(extract_vault_meta(R"({"vault_meta":["v",""]})").value(), *minimal);
  // Unknown keys, `note` in the record and `pepper` in its parameters, are passed over and do not
  // spoil the read.
  auto extra_keys =
      extract_vault_meta(R"({"vault_meta":{"vault_id":"v","verifier":"","verifier_v":2,"format":2,"note":1,)"
                         R"("kdf":{"alg":"argon2id","v":19,"m_kib":65536,"t":3,"p":4,"salt":"s","pepper":true}}})");
  ASSERT_TRUE(extra_keys);
  EXPECT_EQ(extra_keys->kdf->salt, "s");
  // A document that repeats a key: the last occurrence counts.
  EXPECT_EQ(
      extract_vault_meta(R"({"vault_meta":{"vault_id":"a","verifier":""},"vault_meta":{"vault_id":"b","verifier":""}})")
          ->vault_id,
      "b");
  // Positions work at both levels: the fifth element is itself an array of the six key parameters,
  // and the sixth is wrapped_dek.
  EXPECT_EQ(extract_vault_meta(R"({"vault_meta":["v","",2,2,["argon2id",19,65536,3,4,"s"],"w"]})")->wrapped_dek, "w");
}

TEST(VaultMeta, ExtractGivesNothingForUnreadableRecords) {
  // The first four texts hold no record at all; the others hold one that does not decode.
  // 4294967296 is one past the 32-bit range, 2.0 is not taken as an integer, seven elements are
  // one too many, and five key parameters lack the salt.
  for (std::string_view doc : {
           R"()",
           R"(   )",
           R"({"other":1})",
           R"([])",
           R"({"vault_meta":null})",
           R"({"vault_meta":"{}"})",
           R"({"vault_meta":{"vault_id":"v"}})",
           R"({"vault_meta":{"vault_id":"v","verifier":"","kdf":{"alg":"argon2id","v":19,"m_kib":1,"t":3,"p":4}}})",
           R"({"vault_meta":{"vault_id":"v","verifier":"","verifier_v":"2"}})",
           R"({"vault_meta":{"vault_id":"v","verifier":"","verifier_v":2.0}})",
           R"({"vault_meta":{"vault_id":"v","verifier":"","verifier_v":4294967296}})",
           R"({"vault_meta":{"vault_id":"v","verifier":"","format":-1}})",
           R"({"vault_meta":{"vault_id":"v","verifier":"","verifier_v":null}})",
           R"({"vault_meta":["v"]})",
           R"({"vault_meta":["v","",1,1,null,null,7]})",
           R"({"vault_meta":{"vault_id":"v","verifier":"","kdf":["argon2id",19,65536,3,4]}})",
       })
    EXPECT_FALSE(extract_vault_meta(doc)) << doc;
}

// Reading a record straight from text sees each key as it comes, so a repeat is a fault.
// Extraction parses to a plain value first and keeps the last one, so the two paths differ on the
// same input.
TEST(VaultMeta, ReadInsideParsedTextRefusesRepeatedFields) {
  auto r = read_text<VaultMeta>(R"({"vault_id":"a","vault_id":"b","verifier":""})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `vault_id`");
  auto k = read_text<VaultMeta>(R"({"vault_id":"a","verifier":"","kdf":{"alg":"x","v":1,"m_kib":1,"t":1,"p":1}})");
  EXPECT_EQ(k.error().message, "missing field `salt`");
}

}  // namespace
}  // namespace kt::wire

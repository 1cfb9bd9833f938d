/*
 * Checks the configuration's exact text, its round trip and its error messages, then the metadata
 * derived from it as the vault id and the format change.
 */
#include "app/models/vault_config.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(VaultConfigJson, WritesDeclarationOrderWithNullsAndReadsBack) {
  VaultConfig legacy{"verif", 15, 1700000000000, std::nullopt, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(
      to_json_text(legacy),
      R"({"verifier":"verif","timeout_minutes":15,"created_at":1700000000000,"vault_id":null,"format":0,"kdf":null,"wrapped_dek":null})");
  // All three optionals are set, so the comparison after the round trip covers them and the nested
  // kdf as well.
  VaultConfig v2{"", 30, 5, "id", 2, KdfParams{"argon2id", 19, 65536, 3, 4, "s"}, "w"};
  auto back = read_vault_config_text(to_json_text(v2));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, v2);
  auto pos = read_vault_config_text(R"(["v", 1, 2])");
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (VaultConfig{"v", 1, 2, std::nullopt, 0, std::nullopt, std::nullopt}));
  // error_contains is searched for anywhere in the message. The empty one matches every message,
  // so the last case only checks that text after the object is refused.
  struct Case {
    const char* text;
    const char* error_contains;
  } bad[] = {
      {R"({"verifier":"a","verifier":"b","timeout_minutes":1,"created_at":1})", "duplicate field `verifier`"},
      {R"({"timeout_minutes":1,"created_at":1})", "missing field `verifier`"},
      {R"({"verifier":"a","timeout_minutes":-1,"created_at":1})", "u32"},
      {R"(["v", 1])", "invalid length 2"},
      {R"({"verifier":"a","timeout_minutes":1,"created_at":1} x)", ""},
  };
  for (const auto& c : bad) {
    auto r = read_vault_config_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.error_contains), std::string::npos) << r.error().message;
  }
}

TEST(VaultConfigMeta, ViewFollowsTheFormat) {
  // kdf and wrapped_dek are set from the start although the format is 0, so the legacy comparison
  // below also shows that they are left out until the format is 2.
  VaultConfig c{"verif", 15, 1, std::nullopt, 0, KdfParams{"argon2id", 19, 65536, 3, 4, "s"}, "w"};
  EXPECT_FALSE(c.meta());
  c.vault_id = "id";
  EXPECT_EQ(*c.meta(), (VaultMeta{"id", "verif", 1, 1, std::nullopt, std::nullopt}));
  c.format = 2;
  EXPECT_EQ(*c.meta(), (VaultMeta{"id", "", 2, 2, c.kdf, c.wrapped_dek}));
}

}  // namespace
}  // namespace kt

// Command documents: paths, projection, sealing and edits laid over sealed values, with real
// vault keys.
#include "app/services/coverage/command_coverage.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

namespace cc = command_coverage;
using json::Json;

// The secret is random on each call, so a test has to seal and open with the same returned key; an
// equal id is not enough.
VaultKey key_of(const char* id) { return VaultKey::v2(id, *SecretBytes::random(32)); }

// The scalar repeats entry "a" on purpose: a command missing from the list would make
// seal_document fail with a scalar conflict.
Json host_doc() {
  return Json::parse(R"({"id":"h1","label":"H","startup_command":"uptime",
    "extra":{"startup_commands":[{"id":"a","name":"","command":"uptime"},{"id":"b","name":"","command":"df"}],
             "theme":"x"}})");
}

// Three paths are the scalar plus two entries, so paths[2] is the entry at index 1.
TEST(CommandCoverage, PathsFollowTheStartupCommandList) {
  auto paths = *cc::command_paths("hosts", host_doc());
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(cc::path_text(paths[0]), R"(["startup_command"])");
  EXPECT_EQ(cc::path_text(paths[2]), R"(["extra","startup_commands",1,"command"])");
  EXPECT_EQ(cc::command_paths("hosts", Json::parse(R"({"extra":{"startup_commands":null}})")).error().message,
            "COVERAGE_INVALID_SHAPE");
  // The number at index 0 is passed over, which leaves the scalar and index 1.
  EXPECT_EQ(cc::command_paths("hosts", Json::parse(R"({"extra":{"startup_commands":[1,{"command":"ls"}]}})"))->size(),
            2u);
  // The path is listed although the document is empty, since absence is left to leaf.
  EXPECT_EQ(cc::command_paths("snippets", Json::object())->size(), 1u);
  EXPECT_TRUE(cc::command_paths("groups", Json::object())->empty());
  EXPECT_TRUE(cc::reserved("\xe2\x80\x83 vault:v2:x"));  // an em space counts as white space
  EXPECT_FALSE(cc::reserved("VAULT:v2:x"));
}

// The prefix is case-sensitive and counts only at the start, after white space; further inside the
// text it is part of an ordinary command.
TEST(CommandBodies, SealedValuesAreReservedAfterUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"vault:v2:AAAA", true},
      {"  \tvault:v2:AAAA", true},
      {"\n\r\x0b\x0cvault:", true},
      {"\xc2\xa0vault:x", true},       // U+00A0
      {"\xe2\x80\x83vault:x", true},   // U+2003
      {"\xe3\x80\x80vault:x", true},   // U+3000
      {"\xe2\x80\x8bvault:x", false},  // U+200B is not White_Space
      {"echo vault:x", false},
      {"v", false},
      {"VAULT:x", false},
      {"", false},
  };
  for (const auto& [text, reserved] : cases) EXPECT_EQ(cc::reserved(text), reserved) << text;
  EXPECT_TRUE(is_vault_encrypted("vault:AES256:x"));
  // Reserved but not in a sealed format, the combination CommandBody::read reports as Unsupported.
  EXPECT_FALSE(is_vault_encrypted("vault:v2"));
}

// Later steps all compare against `sealed`, so edits are made on copies of it or of its
// projections.
TEST(CommandCoverage, SealProjectAndOverlayRoundTrip) {
  auto key = key_of("v1");
  auto sealed = *cc::seal_document("hosts", host_doc(), key, true);
  EXPECT_TRUE(sealed["startup_command"].is_null());  // the list holds the commands now
  const auto sealed_a = sealed["extra"]["startup_commands"][0]["command"].get<std::string>();
  EXPECT_TRUE(sealed_a.starts_with("vault:v2:"));
  EXPECT_EQ(sealed["extra"]["theme"], "x");
  // The second pass opens each sealed value and keeps its text, and the null scalar gives the list
  // nothing to conflict with.
  EXPECT_EQ(*cc::seal_document("hosts", sealed, key, true), sealed);  // idempotent

  auto shown = *cc::project("hosts", sealed, &key);
  EXPECT_EQ(shown["extra"]["startup_commands"][1]["command"], "df");
  EXPECT_EQ(shown["commandBodies"][R"(["extra","startup_commands",0,"command"])"]["state"], "Opened");
  auto locked = *cc::project("hosts", sealed, nullptr);
  EXPECT_EQ(locked["extra"]["startup_commands"][0]["command"], cc::kUnavailable);
  EXPECT_TRUE(locked["commandBodies"][R"(["extra","startup_commands",0,"command"])"]["plaintext"].is_null());

  // Only the label edited, with the vault locked: every sealed value comes back as stored.
  Json edit = locked;
  edit["label"] = "Renamed";
  auto merged = *cc::overlay_edit("hosts", sealed, edit, nullptr);
  EXPECT_EQ(merged["label"], "Renamed");
  EXPECT_EQ(merged["extra"]["startup_commands"][0]["command"], sealed_a);
  EXPECT_FALSE(merged.contains("commandBodies"));
  // Changing a value that cannot be read is refused.
  edit["extra"]["startup_commands"][0]["command"] = "rm -rf /tmp/x";
  // Without the key the projection holds just the placeholder, and the typed text differs from it,
  // so this counts as changing an unreadable value.
  EXPECT_EQ(cc::overlay_edit("hosts", sealed, edit, nullptr).error().message, "COMMAND_BODY_UNAVAILABLE");
  // With the key the same change is taken as typed, in plain text, for sealing later.
  Json open_edit = shown;
  open_edit["extra"]["startup_commands"][0]["command"] = "whoami";
  auto changed = *cc::overlay_edit("hosts", sealed, open_edit, &key);
  EXPECT_EQ(changed["extra"]["startup_commands"][0]["command"], "whoami");
  // The untouched entry returns sealed beside the plain "whoami", a mixture seal_document accepts.
  EXPECT_EQ(changed["extra"]["startup_commands"][1]["command"], sealed["extra"]["startup_commands"][1]["command"]);

  // A value sealed for another host does not open here.
  Json other = sealed;
  // The id belongs to the coordinate, so changing it alone stops the value from opening. The
  // projection still succeeds and reports the failure for that value.
  other["id"] = "h2";
  EXPECT_EQ(
      (*cc::project("hosts", other, &key))["commandBodies"][R"(["extra","startup_commands",0,"command"])"]["state"],
      "AuthenticationFailed");
}

TEST(CommandCoverage, SealingRefusalsAndPlainPassThrough) {
  auto key = key_of("v1");
  Json lone =
      Json::parse(R"({"id":"h","startup_command":"top","extra":{"startup_commands":[{"id":"a","command":"ls"}]}})");
  // "top" is not in the list, which holds "ls", so clearing the scalar would lose it.
  EXPECT_EQ(cc::seal_document("hosts", lone, key, true).error().message, "COVERAGE_SCALAR_CONFLICT");
  // Inactive sealing returns before the conflict check, so the same document passes.
  EXPECT_EQ(*cc::seal_document("hosts", lone, key, false), lone);
  Json placeholder = Json::parse(R"({"id":"s","command":"vault:unavailable"})");
  // The placeholder is reserved and does not open, so it is refused instead of being sealed as if
  // it were a command.
  EXPECT_EQ(cc::seal_document("snippets", placeholder, key, true).error().message, "COMMAND_BODY_UNAVAILABLE");
  Json empty = Json::parse(R"({"id":"s","command":""})");
  EXPECT_EQ((*cc::seal_document("snippets", empty, key, true))["command"], "");
  // With no list the scalar stays and is sealed under its own path. Opening it with a coordinate
  // built by hand checks the coordinate as well as the text.
  auto scalar_only = *cc::seal_document("hosts", Json::parse(R"({"id":"h","startup_command":"top"})"), key, true);
  EXPECT_EQ(
      *key.open(scalar_only["startup_command"].get<std::string>(), Coord::make("hosts", "h", {"startup_command"})),
      "top");
}

// "future_field" and "agent" are unknown and get copied, while "label" and "port" keep the
// target's values. "_etag" is not carried over, and "_ts" is removed from the target.
TEST(CommandCoverage, ForeignFieldsSurviveAndServerMembersGo) {
  Json source =
      Json::parse(R"({"id":"h","future_field":1,"_etag":"x","label":"old","ssh_config":{"port":22,"agent":true}})");
  Json target = Json::parse(R"({"id":"h","_ts":5,"label":"new","ssh_config":{"port":23}})");
  cc::preserve_foreign_fields("hosts", source, target);
  EXPECT_EQ(target, Json::parse(R"({"id":"h","future_field":1,"label":"new","ssh_config":{"port":23,"agent":true}})"));
}

}  // namespace
}  // namespace kt

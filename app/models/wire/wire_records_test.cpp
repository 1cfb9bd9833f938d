/*
 * Pins the JSON forms of the three sync records from both sides: the exact text each one writes,
 * and the texts that reading accepts or refuses, down to the error wording. tree() and text() give
 * the two writer orders, and read_text() turns JSON back into a value or an error. The first test
 * starts from values; the later ones start from JSON literals, so they also cover input that the
 * writers would not produce.
 */
#include "app/models/wire/wire_records.hpp"

#include <gtest/gtest.h>

namespace kt::wire {
namespace {

// The pass through Json sorts the object keys, so an identity starts with `extra` and ends with
// `username`.
template <typename T>
std::string tree(const T& r) {
  return dump(to_json(r));
}
// Keeps the order in which the members were added: `id` first, `updated_at` last.
template <typename T>
std::string text(const T& r) {
  return dump(to_ordered_json(r));
}

TEST(WireRecords, RoundTripsInBothWriterOrders) {
  // Absent and empty differ: the empty password is written as "", while the nullopt passphrase
  // leaves its key out.
  WireIdentity id{.id = "i1",
                  .label = "root",
                  .username = "root",
                  .password = "",
                  .private_key = "vault:v2:k",
                  .passphrase = std::nullopt,
                  .extra = {{"x", true}},
                  .updated_at = 7};
  WireGroup group{
      .id = "g1", .label = "prod", .parent_id = "g0", .color = "", .icon = "", .extra = {}, .updated_at = 0};
  // The targets stay h2, h1 in both outputs: sorting applies to object keys, not to list elements.
  WireSnippet snip{.id = "s1",
                   .label = "up",
                   .command = "uptime",
                   .description = "",
                   .group_id = "g1",
                   .package_id = std::nullopt,
                   .target_host_ids = {"h2", "h1"},
                   .extra = {},
                   .updated_at = 3};

  EXPECT_EQ(
      tree(id),
      R"({"extra":{"x":true},"id":"i1","label":"root","password":"","private_key":"vault:v2:k","updated_at":7,"username":"root"})");
  EXPECT_EQ(
      text(id),
      R"({"id":"i1","label":"root","username":"root","password":"","private_key":"vault:v2:k","extra":{"x":true},"updated_at":7})");
  EXPECT_EQ(tree(group), R"({"color":"","icon":"","id":"g1","label":"prod","parent_id":"g0","updated_at":0})");
  EXPECT_EQ(text(group), R"({"id":"g1","label":"prod","parent_id":"g0","color":"","icon":"","updated_at":0})");
  EXPECT_EQ(
      tree(snip),
      R"({"command":"uptime","description":"","group_id":"g1","id":"s1","label":"up","target_host_ids":["h2","h1"],"updated_at":3})");
  EXPECT_EQ(
      text(snip),
      R"({"id":"s1","label":"up","command":"uptime","description":"","group_id":"g1","target_host_ids":["h2","h1"],"updated_at":3})");

  // Key order does not matter to the reader. The defaulted operator== compares every field,
  // `extra` included, so a value lost on the way fails here.
  EXPECT_EQ(read_text<WireIdentity>(tree(id)).value(), id);
  EXPECT_EQ(read_text<WireIdentity>(text(id)).value(), id);
  EXPECT_EQ(read_text<WireGroup>(text(group)).value(), group);
  EXPECT_EQ(read_text<WireSnippet>(text(snip)).value(), snip);
}

TEST(WireRecords, DefaultsNullsAndUndefinedKeys) {
  // Key names match by case: "Color" is an undefined key, ignored like "created_at", and color
  // keeps its default.
  auto g =
      read_text<WireGroup>(R"({"id":"g","label":"l","updated_at":1,"parent_id":null,"created_at":5,"Color":"red"})");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->color, "");
  EXPECT_EQ(g->icon, "");
  EXPECT_FALSE(g->parent_id);
  // Undefined keys are dropped, not gathered into `extra`, so writing the record again loses them.
  EXPECT_EQ(text(*g), R"({"id":"g","label":"l","color":"","icon":"","updated_at":1})");

  // An `extra` that is not an object reads as empty instead of failing the record.
  auto s = read_text<WireSnippet>(R"({"id":"s","label":"l","command":"","updated_at":0,"group_id":null,"extra":[1]})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->target_host_ids.empty());
  EXPECT_FALSE(s->group_id);
  EXPECT_EQ(text(*s), R"({"id":"s","label":"l","command":"","description":"","target_host_ids":[],"updated_at":0})");

  // 18446744073709551615 is 2^64 - 1, the largest value updated_at can hold; it must not pass
  // through a double, which would round it.
  auto i = read_text<WireIdentity>(
      R"({"id":"i","label":"l","username":"u","updated_at":18446744073709551615,"password":null,"deleted":true})");
  ASSERT_TRUE(i) << i.error().message;
  EXPECT_FALSE(i->password);
  EXPECT_EQ(i->updated_at, 18446744073709551615ull);
}

// A group requires just id, label and updated_at, which the other two kinds also carry. A
// successful read therefore does not prove the kind; the caller has to know it.
TEST(WireRecords, EveryIdentityAndSnippetIsAlsoAGroupButNotTheOtherWayRound) {
  auto ident = R"({"id":"i","label":"l","username":"u","updated_at":1})";
  auto snip = R"({"id":"s","label":"l","command":"c","updated_at":1})";
  EXPECT_TRUE(read_text<WireGroup>(ident));
  EXPECT_TRUE(read_text<WireGroup>(snip));
  auto group = R"({"id":"g","label":"l","updated_at":1})";
  EXPECT_EQ(read_text<WireIdentity>(group).error().message, "missing field `username`");
  EXPECT_EQ(read_text<WireSnippet>(group).error().message, "missing field `command`");
}

struct Refusal {
  std::string_view json;
  std::string_view error;
};

TEST(WireRecords, RefusalsNameTheFault) {
  // A missing color defaults, but a null one is refused. 1e3 is whole yet parses as floating
  // point, so it is refused too; 2^64 no longer fits an integer and arrives as a double. The last
  // array has eight elements for seven fields.
  const Refusal groups[] = {
      {R"({"id":"g","label":"l","updated_at":1,"color":null})", "invalid type: null, expected a string"},
      {R"({"id":"g","label":"l","updated_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"g","label":"l","updated_at":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"g","label":"l","updated_at":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"id":"g","label":"l","updated_at":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"id":"g","label":"l","updated_at":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"id":"g","label":"l","Updated_At":1})", "missing field `updated_at`"},
      {R"({"id":"g","label":"l","label":"m","updated_at":1})", "duplicate field `label`"},
      {R"(7)", "invalid type: integer `7`, expected struct WireGroup"},
      {R"(["g","l",null,"","",{},1,2])", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : groups) {
    auto r = read_text<WireGroup>(c.json);
    // error() may be read only when there is no value, so this check has to stop the test first.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
  // A missing target list means empty, but null does not, and a lone string is not taken as a list
  // of one.
  const Refusal snippets[] = {
      {R"({"id":"s","label":"l","command":"c","updated_at":1,"description":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"s","label":"l","command":"c","updated_at":1,"target_host_ids":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"s","label":"l","command":"c","updated_at":1,"target_host_ids":"h1"})",
       "invalid type: string \"h1\", expected a sequence"},
  };
  for (const auto& c : snippets) {
    auto r = read_text<WireSnippet>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
}

TEST(WireRecords, PositionalForms) {
  // Array elements follow the struct's declaration order, with null holding the place of an absent
  // optional. Moving a field changes what existing arrays mean.
  auto i = read_text<WireIdentity>(R"(["i","l","u",null,"vault:AES256:x",null,{"k":"v"},4])");
  ASSERT_TRUE(i) << i.error().message;
  EXPECT_EQ(i->private_key, "vault:AES256:x");
  EXPECT_EQ(i->extra.at("k"), "v");
  // Here null stands in the `extra` position and is accepted as well.
  auto g = read_text<WireGroup>(R"(["g","l",null,"red","star",null,4])");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->color, "red");
  auto s = read_text<WireSnippet>(R"(["s","l","c","d",null,"p",["h"],{},4])");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->package_id, "p");
  // The message gives the count found, 3, and the full count, 9.
  EXPECT_EQ(read_text<WireSnippet>(R"(["s","l","c"])").error().message,
            "invalid length 3, expected struct WireSnippet with 9 elements");
}

}  // namespace
}  // namespace kt::wire

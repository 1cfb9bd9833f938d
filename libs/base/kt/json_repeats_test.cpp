/*
 * Checks how repeated keys in JSON text travel from parse to the typed Record reader, along with a
 * few defaults and error texts. A parse given note_repeats keeps the last value and records the
 * repeat in a RepeatedKeys, and a later read refuses a repeat of a declared field while a
 * RepeatScope over that record is alive. The order is therefore parse, then open a scope, then
 * read, and several tests read both before and inside the scope. The remaining tests cover
 * fallbacks, the positional array form, error positions and the wording of messages.
 */
#include <gtest/gtest.h>

#include "kt/json.hpp"

namespace kt::json {
namespace {

// The order matters as well as the names: in the positional form "id" is element 0, "name" 1 and
// "port" 2.
constexpr std::string_view kFields[] = {"id", "name", "port"};

// A refusal while opening the record and one while getting the field both come back as this
// function's error, so callers need not tell them apart.
Result<std::string> read_id(const Json& v) {
  auto r = TRY(Record::open(v, "Rec", kFields, {.positional = true}));
  return r.get<std::string>("id");
}

TEST(JsonRepeats, NotedParseKeepsLastValueAndRecordRefusesOnlyDeclaredRepeats) {
  RepeatedKeys repeats;
  auto v = parse(R"({"id":"a","x":1,"x":2,"inner":{"id":"b","id":"c"}})", {.note_repeats = &repeats});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)["x"], 2);
  EXPECT_EQ((*v)["inner"]["id"], "c");
  ASSERT_NE(repeats.of(*v), nullptr);
  EXPECT_TRUE(repeats.repeated(*v, "x"));
  // "id" occurs three times in the text but once in the outer object, because repeats are counted
  // per object.
  EXPECT_FALSE(repeats.repeated(*v, "id"));

  RepeatScope scope(repeats);
  // "x" is not declared: it may repeat.
  EXPECT_EQ(read_id(*v).value(), "a");
  // "id" repeated inside the inner object: refused there.
  auto inner = read_id((*v)["inner"]);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message, "duplicate field `id`");
  // The same record may opt to keep the last value.
  auto kept = Record::open((*v)["inner"], "Rec", kFields, {.keep_last_repeat = true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get<std::string>("id").value(), "c");
}

TEST(JsonRepeats, CopiesAndUnscopedReadsAreAlreadyParsedValues) {
  RepeatedKeys repeats;
  auto v = parse(R"({"id":"a","id":"b"})", {.note_repeats = &repeats});
  ASSERT_TRUE(v);
  EXPECT_EQ(read_id(*v).value(), "b");  // no scope: last wins
  RepeatScope scope(repeats);
  EXPECT_FALSE(read_id(*v));
  // The noted repeat belongs to the parsed object itself, so a copy reads its last value even
  // inside the scope.
  Json copy = *v;
  EXPECT_EQ(read_id(copy).value(), "b");
}

// An object made later may occupy storage that the replaced one gave up, and it must not inherit
// that object's repeat.
TEST(JsonRepeats, ReplacedValuesDoNotLendTheirRepeatsToLaterObjects) {
  // The first "a" object has a repeat and is replaced; many later objects are allocated.
  std::string text = R"({"a":{"id":"1","id":"2"},"a":{"id":"3"},"list":[)";
  for (int i = 0; i < 200; ++i) text += std::string(i ? "," : "") + R"({"id":"x"})";
  text += "]}";
  RepeatedKeys repeats;
  auto v = parse(text, {.note_repeats = &repeats});
  ASSERT_TRUE(v);
  RepeatScope scope(repeats);
  EXPECT_EQ(read_id((*v)["a"]).value(), "3");
  for (const auto& e : (*v)["list"]) ASSERT_TRUE(read_id(e));
}

TEST(JsonRepeats, DefaultParseStillRefusesEveryDuplicate) {
  auto v = parse(R"({"x":{"k":1,"k":2}})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "duplicate field `k`");
}

TEST(JsonRecord, GetOrGivesFallbackForAbsentAndShortPositionalButDecodesPresentValues) {
  auto obj = Json::parse(R"({"id":"a"})");
  auto r = Record::open(obj, "Rec", kFields, {.positional = true}).value();
  EXPECT_EQ(r.get_or<std::int32_t>("port", 22).value(), 22);

  auto null_port = Json::parse(R"({"id":"a","port":null})");
  auto rn = Record::open(null_port, "Rec", kFields, {.positional = true}).value();
  // A null member is present, so the fallback 22 is not used and decoding fails; with an optional
  // type the same null decodes to empty rather than to 7.
  EXPECT_EQ(rn.get_or<std::int32_t>("port", 22).error().message, "invalid type: null, expected i32");
  EXPECT_FALSE(rn.get_or<std::optional<std::int32_t>>("port", 7).value().has_value());

  auto short_form = Json::parse(R"(["a"])");
  auto rs = Record::open(short_form, "Rec", kFields, {.positional = true}).value();
  EXPECT_EQ(rs.get_or<std::string>("name", "n").value(), "n");
  // A member without a default has none in the positional form.
  EXPECT_EQ(rs.get<std::optional<std::string>>("name").error().message,
            "invalid length 1, expected struct Rec with 3 elements");
}

TEST(JsonParse, ReportsSyntaxErrorPosition) {
  TextPosition at;
  auto v = parse("{\n  \"a\": tru }", {.error_at = &at});
  ASSERT_FALSE(v);
  EXPECT_EQ(at.line, 2u);
  EXPECT_GT(at.column, 0u);
}

TEST(JsonErrors, UnknownVariantNamesTheAcceptedValues) {
  constexpr std::string_view names[] = {"host", "group"};
  EXPECT_EQ(unknown_variant("Host", names), "unknown variant `Host`, expected one of `host`, `group`");
}

}  // namespace
}  // namespace kt::json

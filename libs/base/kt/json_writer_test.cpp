#include "kt/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kt/json.hpp"

namespace kt::json {
namespace {

std::string as_quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

TEST(JsonWriter, StringsAreEscapedAndCheckedAsUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // U+2028 and U+2029 are valid JSON text; they are kept as they are.
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      // Ill-formed: a lone continuation byte, a truncated sequence, an overlong '/', a surrogate.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"a\xE2\x82", "\"a\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_quoted(c.in), c.out) << c.in;
    // What the writer emits is what the strict reader reads back (after replacement).
    auto back = parse(as_quoted(c.in));
    ASSERT_TRUE(back.has_value()) << c.in;
  }
}

TEST(JsonWriter, NumbersAreExact) {
  JsonWriter w;
  w.begin_array()
      .value(std::numeric_limits<std::int64_t>::min())
      .value(std::numeric_limits<std::uint64_t>::max())
      .value(std::int32_t{-7})
      .value(0.1)
      .value(2.0)
      .value(1e300)
      .value(std::numeric_limits<double>::quiet_NaN())
      .end_array();
  EXPECT_EQ(w.text(), "[-9223372036854775808,18446744073709551615,-7,0.1,2.0,1e+300,null]");
}

TEST(JsonWriter, MembersComeInWrittenOrderWithTreesAndRawText) {
  JsonWriter w;
  Json sorted = Json::parse(R"({"b":1,"a":[true,null,"x"]})");
  OrderedJson ordered = OrderedJson::parse(R"({"z":1,"y":{"k":2.5}})");
  w.begin_object()
      .member("zeta", std::string("z"))
      .member("alpha", std::optional<std::string>{})
      .member("tags", std::vector<std::string>{"a", "b"})
      .member("sorted", sorted)
      .member("ordered", ordered)
      .key("stored")
      .raw(R"({"kept" : "as is"})")
      .key("empty")
      .begin_object()
      .end_object()
      .key("list")
      .begin_array()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .end_object();
  EXPECT_EQ(w.text(), R"({"zeta":"z","alpha":null,"tags":["a","b"],"sorted":{"a":[true,null,"x"],"b":1},)"
                      R"("ordered":{"z":1,"y":{"k":2.5}},"stored":{"kept" : "as is"},"empty":{},"list":[{},[]]})");
}

TEST(JsonWriter, StoredTextIsAcceptedOnlyInTheShapeAndFormTheStrictReaderTakes) {
  struct Case {
    std::string_view text;
    TextShape shape;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2}})", TextShape::Object, true},
      {R"( {} )", TextShape::Object, true},
      {R"([])", TextShape::Object, false},
      {R"({"a":1,"a":2})", TextShape::Object, false},
      {R"({"o":{"k":1,"k":2}})", TextShape::Object, false},
      {R"({"a":1})", TextShape::Any, true},
      {R"("s")", TextShape::Any, true},
      {R"({"a":1} x)", TextShape::Any, false},
      {R"({"a":)", TextShape::Any, false},
      {"\"\xFF\"", TextShape::Any, false},
      {R"(["a","b"])", TextShape::TextList, true},
      {R"([])", TextShape::TextList, true},
      {R"(["a",1])", TextShape::TextList, false},
      {R"([["a"]])", TextShape::TextList, false},
      {R"([{}])", TextShape::TextList, false},
      {R"("a")", TextShape::TextList, false},
      {R"({})", TextShape::TextList, false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.text, c.shape), c.ok) << c.text;
  std::string deep(300, '[');
  deep += std::string(300, ']');
  EXPECT_FALSE(accepts(deep));
  EXPECT_EQ(accepts(deep), parse(deep).has_value());
}

}  // namespace
}  // namespace kt::json

/*
 * Pins down, byte for byte, the text JsonWriter emits and the answers of accepts, canonical and
 * canonical_member about existing text. The writer is driven by chained calls in document order, a
 * key before its value and a begin before its end. Several tests hand text to parse or compare it
 * with a Json tree's own dump, so a change to the writer that the reader or the tree does not
 * share shows up here.
 */
#include "kt/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kt/json.hpp"

namespace kt::json {
namespace {

// append_quoted adds to the string it is given, so starting from an empty one leaves just the
// quoted form, surrounding quotes included.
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
  // The explicit length 4 keeps the leading NUL, which would otherwise end the literal at once.
  // Replacement characters are not simply one per bad string: the truncated E2 82 is a valid
  // beginning and gives one, while C0 AF gives two and ED A0 80 three, one per byte, because no
  // valid sequence starts that way.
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
    // Only success is checked, not the value: for ill-formed input the text read back holds U+FFFD
    // and so differs from c.in.
    ASSERT_TRUE(back.has_value()) << c.in;
  }
}

TEST(JsonWriter, NumbersAreExact) {
  // The two integer limits need separate signed and unsigned handling, since the larger one does
  // not fit in int64. A whole double keeps its ".0", so it still reads back as a floating-point
  // number, and NaN, which JSON cannot express, becomes null.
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
  // The two tree types differ in member order: Json comes out sorted, a before b, while
  // OrderedJson keeps z before y. The raw member below keeps even the spaces around its colon, and
  // the empty optional is written as null rather than left out.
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
  // A repeated key is refused at the top level and inside a nested object, but the same key in two
  // different objects is fine. TextList means an array holding nothing but strings, so an empty
  // array passes.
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
  // With the line above, this shows that parse refuses 300 levels too, so the check does not let
  // through text that the reader would then reject for its depth.
  EXPECT_EQ(accepts(deep), parse(deep).has_value());
}


// Every position of an escape in strings around the eight-byte steps of the plain scan.
TEST(JsonWriter, EscapesAreFoundAtEveryPositionOfLongStrings) {
  // The lengths sit just below, on and just above multiples of eight, so the odd character lands
  // both in full steps and in the leftover tail.
  for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u}) {
    for (std::size_t at = 0; at < len; ++at) {
      // The first four must come out escaped; the two-byte é and 0x7f must pass through unchanged.
      for (std::string_view odd : {std::string_view("\""), std::string_view("\\"), std::string_view("\x01", 1),
                                   std::string_view("\x1f"), std::string_view("\xC3\xA9"), std::string_view("\x7f")}) {
        std::string s(len, 'x');
        // One x is replaced, so é makes the string a byte longer: with len 8 and at 7 it occupies
        // bytes 7 and 8, straddling the first step's end.
        s.replace(at, 1, odd);
        JsonWriter w(1);  // grows on the way
        w.begin_object().key(s).value(s).end_object();
        const std::string one = Json(s).dump();
        EXPECT_EQ(w.text(), "{" + one + ":" + one + "}") << len << " " << at;
      }
    }
  }
}

TEST(JsonWriter, TextCanBeReadMidwayAndWritingGoesOn) {
  JsonWriter w(4);
  w.begin_object().member("a", std::string(100, 'y'));
  // 107 is five bytes for {"a": plus two quotes and 100 letters; the object is still open. The
  // second member and the closing brace add eight, giving the 115 below.
  EXPECT_EQ(w.text().size(), 107u);
  EXPECT_EQ(w.size(), 107u);
  w.member("b", std::int64_t{-3}).end_object();
  EXPECT_EQ(w.text(), "{\"a\":\"" + std::string(100, 'y') + "\",\"b\":-3}");
  std::string taken = w.take();
  EXPECT_EQ(taken.size(), 115u);
  // After take() the same writer starts afresh: neither old text nor a separating comma precedes
  // the new array.
  w.begin_array().end_array();
  EXPECT_EQ(w.text(), "[]");
}

TEST(JsonWriter, CanonicalTextIsExactlyWhatTheWriterWritesForItsTree) {
  struct Case {
    std::string text;
    TextShape shape;
    bool canonical;
  };
  const Case cases[] = {
      {R"({})", TextShape::Object, true},
      {R"({"a":1,"b":{"a":[true,false,null,"x",-12,0]},"c":"\u001f\"\\\n"})", TextShape::Object, true},
      {"{\"caf\xC3\xA9\":\"\xE2\x82\xAC\",\"z\":\"\x7f\"}", TextShape::Object, true},
      {R"({"Z":1,"a":2})", TextShape::Object, true},  // byte order: upper case first
      {"{\"a\":1,\"\xC3\xA9\":2}", TextShape::Object, true},
      // Not the writer's own form: the slow path reads these.
      {R"({"b":1,"a":2})", TextShape::Object, false},
      {R"({"a":1,"a":2})", TextShape::Object, false},
      {R"({ "a":1})", TextShape::Object, false},
      {R"({"a":1 })", TextShape::Object, false},
      {R"({"a":1.5})", TextShape::Object, false},
      {R"({"a":1e3})", TextShape::Object, false},
      {R"({"a":-0})", TextShape::Object, false},
      {R"({"a":01})", TextShape::Object, false},
      {R"({"a":1234567890123456789})", TextShape::Object, false},
      {R"({"a":"\/"})", TextShape::Object, false},
      {R"({"a":"\u0041"})", TextShape::Object, false},
      {R"({"a":"\u000a"})", TextShape::Object, false},
      {R"({"a":"\u001F"})", TextShape::Object, false},
      {R"({"a\"":1})", TextShape::Object, false},
      {"{\"a\":\"\xFF\"}", TextShape::Object, false},
      {"{\"a\":\"\xED\xA0\x80\"}", TextShape::Object, false},
      {"{\"a\":\"\t\"}", TextShape::Object, false},
      {R"({"a":1})", TextShape::TextList, false},
      {R"([])", TextShape::Object, false},
      {R"({"a":1}x)", TextShape::Object, false},
      {R"({"a":)", TextShape::Object, false},
      {R"({"a":tru})", TextShape::Object, false},
      {R"(["prod","web"])", TextShape::TextList, true},
      {R"([])", TextShape::TextList, true},
      {R"(["prod", "web"])", TextShape::TextList, false},
      {R"(["a",1])", TextShape::TextList, false},
      {R"([["a"]])", TextShape::TextList, false},
      {R"([1,{"a":[]}])", TextShape::Any, true},
      {R"("s")", TextShape::Any, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.text, c.shape), c.canonical) << c.text;
    // Asks with Any instead of the case's own shape, so text refused above for its shape alone,
    // such as [] as an Object, still goes through the round trip.
    if (!canonical(c.text, TextShape::Any)) continue;
    // Canonical text reads back into a tree that the writer writes as the same bytes.
    auto tree = parse(c.text);
    ASSERT_TRUE(tree.has_value()) << c.text;
    JsonWriter w;
    w.value(*tree);
    EXPECT_EQ(w.text(), c.text);
  }
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_FALSE(canonical(deep));
}

TEST(JsonWriter, CanonicalMemberFindsTopLevelValuesOnly) {
  // host_type also appears inside a, ahead of the top-level one, so a plain search for the key
  // would return "x". Results are raw JSON text: strings keep their quotes, and a member holding
  // null gives "null", distinct from nullopt for a missing one.
  const std::string_view t = R"({"a":{"host_type":"x"},"host_type":"kestrune-platform","list":[1,{"k":2}],"z":null})";
  ASSERT_TRUE(canonical(t, TextShape::Object));
  EXPECT_EQ(canonical_member(t, "host_type"), R"("kestrune-platform")");
  EXPECT_EQ(canonical_member(t, "a"), R"({"host_type":"x"})");
  EXPECT_EQ(canonical_member(t, "list"), R"([1,{"k":2}])");
  EXPECT_EQ(canonical_member(t, "z"), "null");
  EXPECT_EQ(canonical_member(t, "k"), std::nullopt);
  EXPECT_EQ(canonical_member("{}", "a"), std::nullopt);
}

}  // namespace
}  // namespace kt::json

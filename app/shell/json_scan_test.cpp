/*
 * Checks the scanner on fixed texts with known answers. One table of valid and invalid texts goes
 * through both is_value and nlohmann's parser, so the two readers are held to the same verdicts.
 * The other tests cover what a verdict alone can't show: the exact spans and their order, decoded
 * keys and strings, special bytes at shifting offsets, and very deep nesting.
 */
#include "app/shell/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kt::shell::json_scan {
namespace {

struct Case {
  std::string text;
  bool valid;
};

// Each text is judged as the tree reader judges it.
const std::vector<Case> kCases = {
    {"null", true},
    {" true ", true},
    {"false", true},
    {"0", true},
    {"-0.5e+10", true},
    {"1E3", true},
    {"123456789012345678901234567890", true},
    {"1.7976931348623157e308", true},
    {"1e-400", true},
    {"-" + std::string(308, '9'), true},
    {"\"\"", true},
    {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", true},
    {"\"\\u00e9\\u2028\\ud83d\\ude00\"", true},
    {"\"h\xC3\xA9llo \xE2\x80\xA8 \xF0\x9F\x98\x80\"", true},
    {"[]", true},
    {"{}", true},
    {" [1, \"two\", {\"three\": [3]}, null, true] ", true},
    {"{\"a\":{\"b\":{\"c\":[[[]]]}}}", true},
    {"{\"a\":1,\"a\":2}", true},
    {"", false},
    {"   ", false},
    {"nul", false},
    {"True", false},
    {"01", false},
    {"-", false},
    {"1.", false},
    {".5", false},
    {"1e", false},
    {"+1", false},
    {"0x10", false},
    {"125e555", false},
    {"-1.5E309", false},
    {"1" + std::string(309, '0'), false},
    {"[1,2e999]", false},
    {"\"abc", false},
    {"\"a\nb\"", false},
    {"\"tab\there\"", false},
    {"\"\\x41\"", false},
    {"\"\\u12\"", false},
    {"\"\\u12G4\"", false},
    {"\"\\ud800\"", false},
    {"\"\\ud800\\u0041\"", false},
    {"\"\\udc00\"", false},
    {"\"\xC3\"", false},
    {"\"\xC0\xAF\"", false},
    {"\"\xED\xA0\x80\"", false},
    {"\"\xFF\"", false},
    {"[1,]", false},
    {"[1 2]", false},
    {"{\"a\"}", false},
    {"{\"a\":}", false},
    {"{\"a\":1,}", false},
    {"{a:1}", false},
    {"{'a':1}", false},
    {"[1]]", false},
    {"{\"a\":1}}", false},
    {"[[[", false},
    {"1 2", false},
    {"[1] x", false},
};

TEST(JsonScan, JudgesTextsAsTheTreeReaderDoes) {
  for (const auto& c : kCases) {
    EXPECT_EQ(is_value(c.text), c.valid) << c.text;
    // The last argument turns exceptions off: a bad text comes back as a discarded value, so the
    // loop goes on to the next row.
    EXPECT_EQ(!nlohmann::json::parse(c.text, nullptr, false).is_discarded(), c.valid) << "tree reader: " << c.text;
  }
}

TEST(JsonScan, ChecksLongStringsAcrossEveryWordBoundary) {
  // A special byte at each offset of the fast eight-byte path.
  for (std::size_t at = 0; at < 24; ++at) {
    // Each byte spoils the string in its own way: a raw control character, a quote that ends it
    // early, a backslash before x (no such escape), and a UTF-8 lead byte without its
    // continuation.
    for (std::string bad : {std::string("\x01"), std::string("\""), std::string("\\"), std::string("\xC3")}) {
      std::string body(40, 'x');
      body.replace(at, 1, bad);
      EXPECT_FALSE(is_value("\"" + body + "\"")) << "offset " << at << " byte " << int(bad[0]);
    }
    std::string fine(40, 'x');
    // Two bytes replace one, so the body grows to 41. At offset 7 the character straddles bytes 7
    // and 8 of the body.
    fine.replace(at, 1, "\xC3\xA9");
    EXPECT_TRUE(is_value("\"" + fine + "\"")) << "offset " << at;
    std::string escaped(40, 'x');
    escaped.replace(at, 1, "\\n");
    // The escape decodes to one byte, so the result is again 40 long: at offset 23, 23 x's, the
    // newline and 16 x's.
    EXPECT_EQ(string_value("\"" + escaped + "\""), std::string(at, 'x') + "\n" + std::string(39 - at, 'x'));
  }
}

TEST(JsonScan, DeepNestingIsNoProblem) {
  // The innermost pair is an empty array and is never pushed, so value_end's stack peaks at 99,999
  // entries.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(is_value(deep));
  EXPECT_FALSE(is_value(deep.substr(0, deep.size() - 1)));
}

TEST(JsonScan, ObjectMembersAreSpansOfTheTextInOrder) {
  // The quoted brace must not close its object, and the escaped v in the inner key must stay raw
  // in the outer value.
  const std::string text = R"( { "cmd" : "plugin:event|emit", "args":{"payload": [1, {"x": "}"}], "e\u0076ent":"a"},
    "cmd": "second", "n": -1.5e3 } )";
  auto members = object_members(text);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "cmd");
  EXPECT_EQ((*members)[0].value, "\"plugin:event|emit\"");
  EXPECT_EQ((*members)[1].key, "args");
  EXPECT_EQ((*members)[1].value, R"({"payload": [1, {"x": "}"}], "e\u0076ent":"a"})");
  EXPECT_EQ((*members)[2].value, "\"second\"");
  EXPECT_EQ((*members)[3].key, "n");
  EXPECT_EQ((*members)[3].value, "-1.5e3");

  // A member's value is itself a whole text, so it can be scanned again; only now is the inner key
  // decoded. These views still point into `text`.
  auto args = object_members((*members)[1].value);
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 2u);
  EXPECT_EQ((*args)[0].value, R"([1, {"x": "}"}])");
  EXPECT_EQ((*args)[1].key, "event");

  EXPECT_TRUE(object_members("{}"));
  EXPECT_TRUE(object_members("{}")->empty());
  // A member read before the fault doesn't count: the unclosed object yields nothing, not a
  // partial list.
  for (const char* not_object : {"[]", "\"{}\"", "{\"a\":1} {}", "{\"a\":1", "{\"a\":01}", ""})
    EXPECT_FALSE(object_members(not_object)) << not_object;
}

TEST(JsonScan, ArrayElementsAreSpansOfTheTextInOrder) {
  // Spans leave out the white space around each element, and the quoted bracket doesn't end the
  // inner array.
  auto elements = array_elements(R"( [ {"event":"a","payload":[1,"]"]} , "x",-2e1,null ,[] ] )");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements,
            (std::vector<std::string_view>{R"({"event":"a","payload":[1,"]"]})", "\"x\"", "-2e1", "null", "[]"}));
  EXPECT_TRUE(array_elements(" [ ] "));
  EXPECT_TRUE(array_elements("[]")->empty());
  for (const char* not_array : {"{}", "\"[]\"", "[1] []", "[1,", "[1,]", "[,1]", "[01]", ""})
    EXPECT_FALSE(array_elements(not_array)) << not_array;
}

TEST(JsonScan, StringValuesAreDecoded) {
  EXPECT_EQ(string_value(R"("plain")"), "plain");
  EXPECT_EQ(string_value(R"("\"\\\/\b\f\n\r\t")"), "\"\\/\b\f\n\r\t");
  // The surrogate pair joins into one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four
  // bytes in UTF-8.
  EXPECT_EQ(string_value(R"("\u0041\u00e9\u2028\ud83d\ude00")"), "A\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80");
  EXPECT_EQ(string_value("\"\xE2\x80\xA9\""), "\xE2\x80\xA9");
  // Unlike is_value, no white space is allowed here: the string ends at 3 but the literal has 4
  // bytes.
  EXPECT_FALSE(string_value("\"a\" "));
  EXPECT_FALSE(string_value("1"));
  EXPECT_FALSE(string_value(R"("\ud800")"));
}

}  // namespace
}  // namespace kt::shell::json_scan

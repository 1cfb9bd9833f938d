#include "kt/json_events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kt::json {
namespace {

// The events as one line; with `stop_after`, the handler refuses that event.
struct Log {
  std::string line;
  const char* begin = nullptr;
  const char* const* at = nullptr;
  std::vector<long> places;  // where each bracket's event says its text ends
  int stop_after = -1;
  int count = 0;

  bool note(const std::string& e) {
    line += line.empty() ? e : " " + e;
    return ++count != stop_after;
  }
  bool bracket(const std::string& e) {
    if (at) places.push_back(*at - begin);
    return note(e);
  }
  bool null() { return note("null"); }
  bool boolean(bool v) { return note(v ? "true" : "false"); }
  bool number_integer(std::int64_t v) { return note("i" + std::to_string(v)); }
  bool number_unsigned(std::uint64_t v) { return note("u" + std::to_string(v)); }
  bool number_float(double v, const std::string& token) { return note("f" + std::to_string(v) + "/" + token); }
  bool string(std::string& v) {
    std::string taken = std::move(v);  // a handler may keep the text
    return note("s:" + taken);
  }
  bool key(std::string& v) { return note("k:" + v); }
  bool start_object(std::size_t) { return bracket("{"); }
  bool end_object() { return bracket("}"); }
  bool start_array(std::size_t) { return bracket("["); }
  bool end_array() { return bracket("]"); }
};

TEST(JsonEventsTest, HandsOnTheEventsOfEachValueInTextOrder) {
  struct Case {
    std::string text;
    std::string events;
  } cases[] = {
      {"null", "null"},
      {" \t\r\ntrue\n", "true"},
      {"{}", "{ }"},
      {"[[],{}]", "[ [ ] { } ]"},
      {R"({"a":[1,-2,3.5,false,null,"x"],"a":{}})",
       "{ k:a [ u1 i-2 f3.500000/3.5 false null s:x ] k:a { } }"},
      // Integers keep their sign's type while they fit; beyond 64 bits they are doubles.
      {"[-0,0,18446744073709551615,-9223372036854775808]", "[ i0 u0 u18446744073709551615 i-9223372036854775808 ]"},
      {"18446744073709551616", "f18446744073709551616.000000/18446744073709551616"},
      {"-9223372036854775809", "f-9223372036854775808.000000/-9223372036854775809"},
      {"1E2", "f100.000000/1E2"},
      // Escapes decoded, a surrogate pair as one character, other UTF-8 as it stands.
      {R"("a\"b\\c\/d\n\u00e9\ud83d\ude00")", "s:a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"h\xC3\xA9llo\"", "s:h\xC3\xA9llo"},
      {R"({"k\u0041":"\u0000"})", std::string("{ k:kA s:\0 }", 12)},
  };
  for (const auto& c : cases) {
    Log log;
    EXPECT_TRUE(read_events(c.text, log)) << c.text;
    EXPECT_EQ(log.line, c.events) << c.text;
  }
}

TEST(JsonEventsTest, RefusesWhatTheTreeReaderRefuses) {
  const std::string refused[] = {
      "",
      "  ",
      "[1,]",
      "[1 2]",
      R"({"a" 1})",
      R"({"a":1,})",
      "{a:1}",
      "01",
      "1.",
      "-",
      "1e400",
      R"("\ud800")",
      R"("\udc00")",
      R"("\x41")",
      "\"\xC0\xAF\"",
      "\"a\nb\"",
      "[1] x",
      "[1]]",
      "[[[",
      "\xEF\xBB\xBF[]",
      std::string("[]\0", 3),
  };
  for (const auto& text : refused) {
    Log log;
    EXPECT_FALSE(read_events(text, log)) << text;
  }
}

TEST(JsonEventsTest, BracketEventsKnowWhereTheirTextEnds) {
  const std::string text = R"( {"a": [ {} ], "b": [1]} )";
  Log log;
  const char* at = nullptr;
  log.begin = text.data();
  log.at = &at;
  ASSERT_TRUE(read_events(text, log, &at));
  EXPECT_EQ(log.line, "{ k:a [ { } ] k:b [ u1 ] }");
  // Just past each bracket: { at 1, [ at 7, { at 9, } at 10, ] at 12, [ at 20, ] at 22, } at 23.
  EXPECT_EQ(log.places, (std::vector<long>{2, 8, 10, 11, 13, 21, 23, 24}));
}

TEST(JsonEventsTest, StopsAtTheFirstEventTheHandlerRefuses) {
  Log log;
  log.stop_after = 3;
  EXPECT_FALSE(read_events(R"({"a":"x","b":"y"})", log));
  EXPECT_EQ(log.line, "{ k:a s:x");
}

// A member passed on as it stands: the bytes of its value, escapes, number forms, member order
// and inner white space as sent.
TEST(MemberText, TheValueAsItStandsInTheText) {
  const struct {
    std::string_view text, key;
    std::optional<std::string_view> want;
  } cases[] = {
      {R"({"a":1,"data":{"z":1,"a":[1.50,"\u00e9"]},"b":2})", "data", R"({"z":1,"a":[1.50,"\u00e9"]})"},
      {R"( { "data" :  [ 1 , {"x":"}"} ]  , "b":{} } )", "data", R"([ 1 , {"x":"}"} ])"},
      {R"({"b":{"data":5},"data":-0.0e1})", "data", "-0.0e1"},
      {R"({"data":"a\"b"})", "data", R"("a\"b")"},
      {R"({"data":null,"data":2})", "data", "null"},
      {R"({"b":{"data":5}})", "data", std::nullopt},
      {R"([{"data":1}])", "data", std::nullopt},
      {R"("data")", "data", std::nullopt},
      {R"({"data":)", "data", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(member_text(c.text, c.key), c.want) << c.text;
}

}  // namespace
}  // namespace kt::json

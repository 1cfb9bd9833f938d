// The strict reader against nlohmann's own parser: the same texts parse to the same values;
// it refuses exactly the texts with a repeated key in one object or nesting past its limit;
// a syntax error names its line and column; what it reads, written out, reads back the same.
// The event reader accepts the same texts and hands on the same events as nlohmann's SAX parse,
// each bracket's event with the place just past that bracket.
#include <cmath>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kt/json.hpp"
#include "kt/json_events.hpp"

namespace {

using kt::json::Json;
using kt::json::OrderedJson;

struct Reference {
  bool ok = false;
  bool repeated_key = false;
  std::size_t depth = 0;
  Json value;
};

Reference reference_parse(std::string_view text) {
  Reference r;
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        [[fallthrough]];
      case Json::parse_event_t::array_start:
        r.depth = std::max(r.depth, static_cast<std::size_t>(depth) + 1);
        break;
      case Json::parse_event_t::object_end: keys.pop_back(); break;
      case Json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second) r.repeated_key = true;
        break;
      default: break;
    }
    return true;
  };
  r.value = Json::parse(text.begin(), text.end(), cb, false);
  r.ok = !r.value.is_discarded();
  return r;
}

template <typename A, typename B>
bool same(const A& a, const B& b) {
  // "-0" reads as a signed zero and writes as "0", which reads back unsigned.
  if (a.is_number() && b.is_number() && !a.is_number_float() && !b.is_number_float()) return a.dump() == b.dump();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto found = b.find(it.key());
      if (found == b.end() || !same(it.value(), *found)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) {
    const double x = a.template get<double>(), y = b.template get<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  return a.dump() == b.dump();
}

bool all_finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!all_finite(e)) return false;
  return true;
}

// Every event as a line of text; brackets' events also check the place the reader gives.
struct EventLog {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  std::vector<std::string> events;
  const char* const* at = nullptr;
  bool places_right = true;

  bool note(std::string e) {
    events.push_back(std::move(e));
    return true;
  }
  bool bracket(std::string e, char c) {
    if (at && (*at)[-1] != c) places_right = false;
    return note(std::move(e));
  }
  bool null() { return note("null"); }
  bool boolean(bool v) { return note(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) { return note("i" + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return note("u" + std::to_string(v)); }
  bool number_float(number_float_t v, const string_t& s) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return note("f" + std::to_string(bits) + " " + s);
  }
  bool string(string_t& v) { return note("s" + v); }
  bool key(string_t& v) { return note("k" + v); }
  bool binary(binary_t&) { return note("binary"); }
  bool start_object(std::size_t n) { return bracket("{" + std::to_string(n), '{'); }
  bool end_object() { return bracket("}", '}'); }
  bool start_array(std::size_t n) { return bracket("[" + std::to_string(n), '['); }
  bool end_array() { return bracket("]", ']'); }
  template <typename E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kt::fuzz::text(data, size);
  EventLog mine;
  const char* at = nullptr;
  mine.at = &at;
  const bool events_read = kt::json::read_events(text, mine, &at);
  KT_FUZZ_CHECK(mine.places_right);
  // A NUL byte ends nlohmann's input wherever it stands, and it skips a byte-order mark, so it
  // is no reference for such texts; the event reader refuses them.
  if (text.find('\0') != std::string_view::npos) {
    KT_FUZZ_CHECK(!events_read);
    return 0;
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    KT_FUZZ_CHECK(!events_read);
  } else {
    EventLog theirs;
    const bool sax_read =
        Json::sax_parse(text.begin(), text.end(), &theirs, nlohmann::detail::input_format_t::json, true);
    KT_FUZZ_CHECK(events_read == sax_read);
    if (sax_read) KT_FUZZ_CHECK(mine.events == theirs.events);
  }

  const Reference ref = reference_parse(text);
  const bool too_deep = ref.depth > 256;

  auto lenient = kt::json::parse(text, {.refuse_duplicates = false, .max_depth = 100000});
  KT_FUZZ_CHECK(lenient.has_value() == ref.ok);
  if (lenient) KT_FUZZ_CHECK(same(*lenient, ref.value));

  auto strict = kt::json::parse(text);
  KT_FUZZ_CHECK(strict.has_value() == (ref.ok && !ref.repeated_key && !too_deep));
  if (!strict) {
    static const std::regex syntax(".* at line [0-9]+ column [0-9]+$");
    const std::string& why = strict.error().message;
    KT_FUZZ_CHECK(why == "recursion limit exceeded" || why.starts_with("duplicate field `") ||
                  std::regex_match(why, syntax));
    // A repeat or the depth limit met before a syntax error is what it reports.
    if (!ref.ok && !ref.repeated_key && !too_deep) KT_FUZZ_CHECK(std::regex_match(why, syntax));
    return 0;
  }

  auto ordered = kt::json::parse_ordered(text);
  KT_FUZZ_CHECK(ordered.has_value());
  KT_FUZZ_CHECK(same(*strict, *ordered));

  if (all_finite(*strict)) {
    auto again = kt::json::parse(strict->dump());
    KT_FUZZ_CHECK(again.has_value());
    KT_FUZZ_CHECK(same(*again, *strict));
  }
  return 0;
}

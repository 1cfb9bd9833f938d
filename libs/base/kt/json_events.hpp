// A JSON text read as a stream of events, for readers that build their own records instead of
// a value tree. It accepts what the tree reader accepts (the tokens of kt/json_lex.hpp) and
// hands a handler the events of nlohmann's SAX interface, with their names and arguments:
// null, boolean, number_integer (a negative integer), number_unsigned, number_float (value and
// token), string, key, start_object and start_array (size unknown), end_object, end_array. A
// string's or key's text is lent for the call (the handler may move it away). Strict: the
// whole text is one value with white space around it. A run of plain bytes is taken whole,
// where the SAX parse takes each byte through its input adapter and copies it on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/json_lex.hpp"

namespace kt::json {

// False at the first fault of the text or the first event the handler refuses. With `at`,
// *at is the place just past each value's or bracket's token while its event is handed on (a
// key's: where its value starts), so a bracket's event knows where its text ends.
template <typename Handler>
bool read_events(std::string_view t, Handler& h, const char** at = nullptr) {
  using namespace kt::json::lex;
  constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);
  const std::size_t n = t.size();
  std::vector<char> open;  // '{' or '[' for each container entered
  std::string text;
  auto mark = [&](std::size_t end) {
    if (at) *at = t.data() + end;
  };
  // A key, from its quote at t[i], up to where its value starts.
  auto key_at = [&](std::size_t& i) {
    text.clear();
    const std::size_t end = key_end(t, i, &text);
    if (end == kBad) return false;
    mark(end);
    if (!h.key(text)) return false;
    i = end;
    return true;
  };

  std::size_t i = skip_space(t, 0);
  for (;;) {
    if (i >= n) return false;
    // One value, or the start of a container.
    std::size_t end = kBad;
    switch (t[i]) {
      case '{':
      case '[': {
        const bool object = t[i] == '{';
        mark(i + 1);
        if (!(object ? h.start_object(kUnknownSize) : h.start_array(kUnknownSize))) return false;
        i = skip_space(t, i + 1);
        if (i < n && t[i] == (object ? '}' : ']')) {
          end = i + 1;
          mark(end);
          if (!(object ? h.end_object() : h.end_array())) return false;
          break;
        }
        open.push_back(object ? '{' : '[');
        if (object && !key_at(i)) return false;
        continue;
      }
      case '"':
        text.clear();
        end = string_end(t, i, &text);
        if (end == kBad) return false;
        mark(end);
        if (!h.string(text)) return false;
        break;
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = t[i] == 't' ? "true" : t[i] == 'f' ? "false" : "null";
        end = word_end(t, i, word);
        if (end == kBad) return false;
        mark(end);
        if (!(word == "null" ? h.null() : h.boolean(word == "true"))) return false;
        break;
      }
      default: {
        end = number_end(t, i);
        if (end == kBad) return false;
        const std::string_view token = t.substr(i, end - i);
        const Number v = number_value(token);
        mark(end);
        bool ok = false;
        switch (v.type) {
          case Number::Unsigned: ok = h.number_unsigned(v.u); break;
          case Number::Signed: ok = h.number_integer(v.i); break;
          case Number::Float: ok = h.number_float(v.f, std::string(token)); break;
        }
        if (!ok) return false;
        break;
      }
    }
    i = end;
    // After a value: close what ends here, up to the next value.
    for (;;) {
      if (open.empty()) return skip_space(t, i) == n;
      i = skip_space(t, i);
      if (i >= n) return false;
      const bool in_object = open.back() == '{';
      if (t[i] == (in_object ? '}' : ']')) {
        open.pop_back();
        mark(i + 1);
        if (!(in_object ? h.end_object() : h.end_array())) return false;
        ++i;
        continue;
      }
      if (t[i] != ',') return false;
      i = skip_space(t, i + 1);
      if (in_object && !key_at(i)) return false;
      break;
    }
  }
}

// The text of the top-level member `key` of an object text, exactly as it stands there (the
// first one when the key repeats), or nothing when the text is not an object or lacks it. For
// passing a member on verbatim, after the text was read and checked whole.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);

}  // namespace kt::json

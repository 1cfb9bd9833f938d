// Reading the page's JSON messages without building a tree: checks that a text is valid JSON
// (as strictly as the tree reader: UTF-8, escapes, surrogate pairs, the number grammar) and
// finds an object's members as spans of the text, so that the bridge decodes only what it
// needs and passes a payload on as the text it came in. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::shell::json_scan {

// One member of an object: its key decoded, its value as it stands in the text.
struct Member {
  std::string key;
  std::string_view value;
};

// True when the whole text is one JSON value, white space around it allowed.
bool is_value(std::string_view text);

// The members of the object that is the whole text (white space around it allowed), in text
// order and repeats included; nothing when the text is not one valid JSON object.
std::optional<std::vector<Member>> object_members(std::string_view text);

// The elements of the array that is the whole text (white space around it allowed), as spans of
// the text in order; nothing when the text is not one valid JSON array.
std::optional<std::vector<std::string_view>> array_elements(std::string_view text);

// The text of a valid JSON string literal ("..." with its quotes) decoded; nothing when
// `literal` is not exactly one valid string.
std::optional<std::string> string_value(std::string_view literal);

}  // namespace kt::shell::json_scan

// Shared plumbing of the sync wire records: reading their JSON text with the strict reader,
// the `extra` rule that every registry wire record follows, and the two writers (a JSON value
// tree, whose objects print with keys in byte order, and direct text in declaration order).
// Pure functions; thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt::wire {

using Json = kt::json::Json;
using OrderedJson = kt::json::OrderedJson;

// Keys a record does not define, kept with their values (unordered).
using ExtraMap = std::map<std::string, Json>;

// Every wire record: object form, or the positional array of its members in declaration order.
inline constexpr kt::json::RecordOptions kRecordForm{.positional = true};

// Nesting limit of a wire text; the top-level value counts as the first level.
inline constexpr std::size_t kMaxDepth = 127;

// One parsed wire text: the value, and the keys that repeated in its objects.
struct ParsedText {
  Json value;
  std::unique_ptr<kt::json::RepeatedKeys> repeats = std::make_unique<kt::json::RepeatedKeys>();
};

// Parses a whole wire text. Whitespace may surround the value; a byte-order mark or any other
// text fails. Repeated keys keep their last value and are noted, so that a record read under
// `read_text` refuses a repeat of a key it defines while other keys may repeat.
Result<ParsedText> parse_text(std::string_view text, kt::json::TextPosition* error_at = nullptr);

// Reads a record from its JSON text by the record's own decoder.
template <typename T>
Result<T> read_text(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  kt::json::RepeatScope scope(*parsed->repeats);
  return kt::json::Decoder<T>::decode(parsed->value);
}

// An internally tagged record (an action, a result): which variant its tag names, and where
// the variant's fields are. The tag is the key `tag` anywhere in an object (once), or the
// first element of the positional array, whose remaining elements are the variant's fields.
struct Tagged {
  std::size_t variant = 0;       // index into the accepted names
  const Json* object = nullptr;  // the object form (the caller's value)
  Json rest;                     // the positional form's fields, as an array
};
Result<Tagged> read_tagged(const Json& v, std::string_view enum_name, std::string_view tag,
                           std::span<const std::string_view> names);

// The `extra` rule: an object becomes the map, key by key, values unchanged; any other value
// (null, boolean, number, string, array) gives the empty map. Never fails.
ExtraMap deserialize_extra(const Json& v);
// Reads the `extra` member of a record: absent gives the empty map.
ExtraMap read_extra(const kt::json::Record& r);
// Writes `extra` only when it holds at least one entry.
void write_extra(OrderedJson& out, const ExtraMap& extra);

// Writes an optional text only when present (an empty text counts as present); never `null`.
void write_optional(OrderedJson& out, std::string_view key, const std::optional<std::string>& v);

OrderedJson to_ordered(const ExtraMap& m);
ExtraMap extra_of(const Json& object);  // the entries of an object value

// Compact text. Writing never fails: text that is not UTF-8 is replaced, not thrown on.
std::string dump(const Json& v);
std::string dump(const OrderedJson& v);

}  // namespace kt::wire

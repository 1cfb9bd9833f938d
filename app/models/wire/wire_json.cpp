/*
 * Holds the steps the wire records share: text to JSON value, tag to variant index, `extra` in and
 * out, and value to text. Parsing notes repeated keys beside the value, and a repeat is refused
 * only while a RepeatScope over those notes is current, as read_text arranges.
 */
#include "app/models/wire/wire_json.hpp"

namespace kt::wire {

Result<ParsedText> parse_text(std::string_view text, kt::json::TextPosition* error_at) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (error_at) *error_at = {1, 1};
    return fail("expected value at line 1 column 1");
  }
  ParsedText out;
  // The parser writes its notes into the object that `repeats` owns, which keeps its address when
  // `out` is moved to the caller.
  auto v = kt::json::parse(text, {.max_depth = kMaxDepth, .note_repeats = out.repeats.get(), .error_at = error_at});
  if (!v) return std::unexpected(v.error());
  out.value = std::move(*v);
  return out;
}

Result<Tagged> read_tagged(const Json& v, std::string_view enum_name, std::string_view tag,
                           std::span<const std::string_view> names) {
  const Json* tag_value = nullptr;
  Tagged out;
  if (v.is_object()) {
    // Without a current scope this check is skipped and the one value the object holds for the tag
    // is used.
    if (const auto* repeats = kt::json::RepeatScope::current(); repeats && repeats->repeated(v, tag))
      return fail(kt::json::duplicate_field(tag));
    auto it = v.find(tag);
    if (it == v.end()) return fail(kt::json::Record::missing_field(tag));
    tag_value = &*it;
    // Borrowed, not copied, so `v` must outlive the result. In the array form this stays null and
    // the fields are copied instead: ["a",1,2] gives a `rest` of [1,2].
    out.object = &v;
  } else if (v.is_array()) {
    if (v.empty()) return failf("invalid length 0, expected internally tagged enum {}", enum_name);
    tag_value = &v[0];
    out.rest = Json::array();
    for (std::size_t i = 1; i < v.size(); ++i) out.rest.push_back(v[i]);
  } else {
    return fail(kt::json::invalid_type(v, fmt::format("internally tagged enum {}", enum_name)));
  }
  if (!tag_value->is_string()) return fail(kt::json::invalid_type(*tag_value, "variant identifier"));
  const auto& name = tag_value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      out.variant = i;
      return out;
    }
  }
  return fail(kt::json::unknown_variant(name, names));
}

ExtraMap deserialize_extra(const Json& v) { return v.is_object() ? extra_of(v) : ExtraMap{}; }

ExtraMap read_extra(const kt::json::Record& r) {
  const Json* v = r.find("extra");
  return v ? deserialize_extra(*v) : ExtraMap{};
}

ExtraMap extra_of(const Json& object) {
  ExtraMap out;
  for (auto it = object.begin(); it != object.end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

OrderedJson to_ordered(const ExtraMap& m) {
  OrderedJson o = OrderedJson::object();
  // The map iterates in key order, so the top-level keys of `extra` come out sorted even in the
  // declaration-order writer.
  for (const auto& [k, v] : m) o[k] = OrderedJson(v);
  return o;
}

void write_extra(OrderedJson& out, const ExtraMap& extra) {
  if (!extra.empty()) out["extra"] = to_ordered(extra);
}

void write_optional(OrderedJson& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) out[std::string(key)] = *v;
}

// Indent -1 puts the whole value on one line; the library's default error handler would throw on
// invalid UTF-8.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace kt::wire

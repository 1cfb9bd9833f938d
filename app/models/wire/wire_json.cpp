#include "app/models/wire/wire_json.hpp"

namespace kt::wire {

Result<ParsedText> parse_text(std::string_view text, kt::json::TextPosition* error_at) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (error_at) *error_at = {1, 1};
    return fail("expected value at line 1 column 1");
  }
  ParsedText out;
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
    if (const auto* repeats = kt::json::RepeatScope::current(); repeats && repeats->repeated(v, tag))
      return fail(kt::json::duplicate_field(tag));
    auto it = v.find(tag);
    if (it == v.end()) return fail(kt::json::Record::missing_field(tag));
    tag_value = &*it;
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
  for (const auto& [k, v] : m) o[k] = OrderedJson(v);
  return o;
}

void write_extra(OrderedJson& out, const ExtraMap& extra) {
  if (!extra.empty()) out["extra"] = to_ordered(extra);
}

void write_optional(OrderedJson& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) out[std::string(key)] = *v;
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    std::size_t len = 0;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace kt::wire

/*
 * Turns a JSON payload into GVariant arguments for a page function, so that one large string
 * travels as a string of its own. add_push_value picks the shape and touches the caller's builder
 * only after its last check has passed, so a Text result leaves the builder as it was.
 * group_push_args renames the members of several finished pushes by index, and group_push_body
 * supplies the script that reads those names, so the two must change together.
 */
#include "app/shell/push_value.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "app/shell/json_scan.hpp"

namespace kt::shell {

namespace {

std::string_view trimmed(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

// A string literal's text decoded, when it can go as a GLib string (valid UTF-8, no NUL).
std::optional<std::string> plain_string(std::string_view literal) {
  auto decoded = json_scan::string_value(literal);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace

GVariant* string_variant(std::string text) {
  auto* held = new std::string(std::move(text));
  // The string object stays on the heap until GLib calls the deleter, which keeps its bytes at one
  // address even for short text stored inside the object. The size includes the terminating NUL
  // that a serialized GVariant string needs; TRUE makes GLib skip validation.
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, TRUE,
      [](gpointer p) { delete static_cast<std::string*>(p); }, held);
}

PushShape add_push_value(GVariantBuilder* args, std::string_view json_text, std::size_t min_lifted) {
  const std::string_view text = trimmed(json_text);
  if (text.empty()) return PushShape::Text;
  if (text.front() == '"') {
    auto s = plain_string(text);
    if (!s) return PushShape::Text;
    g_variant_builder_add(args, "{sv}", "v", string_variant(std::move(*s)));
    return PushShape::Value;
  }
  if (text.front() != '{' || text.size() < min_lifted) return PushShape::Text;
  auto members = json_scan::object_members(text);
  if (!members) return PushShape::Text;
  // The longest string member is lifted (a terminal message's output, an event's text).
  const json_scan::Member* longest = nullptr;
  // Sizes count the raw literal with quotes and escapes: with min_lifted 6, "abc" is 5 bytes and
  // stays. On a tie the first member wins.
  for (const auto& m : *members)
    if (m.value.size() >= min_lifted && m.value.front() == '"' && (!longest || m.value.size() > longest->value.size()))
      longest = &m;
  if (!longest || longest->key == "__proto__" || longest->key.find('\0') != std::string::npos) return PushShape::Text;
  // JSON.parse keeps the last of repeated names, so {"a":"long string","a":1} means 1, and a
  // lifted value put back by name would replace it.
  for (const auto& m : *members)
    if (&m != longest && m.key == longest->key) return PushShape::Text;
  auto s = plain_string(longest->value);
  if (!s) return PushShape::Text;
  // The object's own text with the lifted value written as 0: same members, same order.
  const auto start = static_cast<std::size_t>(longest->value.data() - text.data());
  // The offset holds only while member values are views into text. In {"a":"long string"} the
  // literal starts at 5 and has 13 bytes, so 19 bytes shrink to the 7 of {"a":0}.
  std::string skeleton;
  skeleton.reserve(text.size() - longest->value.size() + 1);
  skeleton.append(text.substr(0, start)).push_back('0');
  skeleton.append(text.substr(start + longest->value.size()));
  g_variant_builder_add(args, "{sv}", "j", string_variant(std::move(skeleton)));
  g_variant_builder_add(args, "{sv}", "n", g_variant_new_string(longest->key.c_str()));
  g_variant_builder_add(args, "{sv}", "v", string_variant(std::move(*s)));
  return PushShape::Lifted;
}

GVariant* group_push_args(std::span<GVariant* const> pushes) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    const std::string suffix = std::to_string(i);
    bool lifted = false;
    GVariantIter it;
    g_variant_iter_init(&it, pushes[i]);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The children share the push's buffer; the group's builder copies them once.
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      const std::string name = key + suffix;
      lifted = lifted || std::string_view(key) == "j";
      g_variant_builder_add(&args, "{sv}", name.c_str(), value);
      g_variant_unref(value);
    }
    // The body names jN and nN for every push, and reading an undeclared name throws in
    // JavaScript, so an unlifted push needs both too.
    if (!lifted) {
      g_variant_builder_add(&args, "{sv}", ("j" + suffix).c_str(), g_variant_new_string(""));
      g_variant_builder_add(&args, "{sv}", ("n" + suffix).c_str(), g_variant_new_string(""));
    }
  }
  return g_variant_builder_end(&args);
}

std::string_view group_push_body(std::size_t count) {
  // Built on the first call and kept for the program's life, so returned views stay valid. The
  // index is the count; 0 and 1 stay empty.
  static const std::array<std::string, kMaxPushGroup + 1> bodies = [] {
    std::array<std::string, kMaxPushGroup + 1> out;
    for (std::size_t n = 2; n <= kMaxPushGroup; ++n) {
      out[n] = "const P = window.__KT_PUSH__; if (P) {";
      for (std::size_t i = 0; i < n; ++i) {
        const std::string x = std::to_string(i);
        out[n] += " P.item(k" + x + ", j" + x + ", n" + x + ", v" + x + ");";
      }
      out[n] += " }";
    }
    return out;
  }();
  return count >= 2 && count <= kMaxPushGroup ? std::string_view(bodies[count]) : std::string_view();
}

}  // namespace kt::shell

// JsonWriter: compact JSON text written straight into one growing buffer, members in the order
// the caller writes them. Strings are escaped per RFC 8259 and checked as UTF-8 (an ill-formed
// sequence becomes U+FFFD, as the tree dump does); integers are exact, floats the shortest text
// that reads back the same. The caller keeps the nesting balanced. One writer per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kt::json {

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 256) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The member name; the next call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(std::int64_t n);
  JsonWriter& value(std::uint64_t n);
  JsonWriter& value(std::int32_t n) { return value(static_cast<std::int64_t>(n)); }
  JsonWriter& value(std::uint32_t n) { return value(static_cast<std::uint64_t>(n)); }
  JsonWriter& value(std::uint16_t n) { return value(static_cast<std::uint64_t>(n)); }
  JsonWriter& value(double d);
  JsonWriter& null();
  // null for an empty optional.
  template <typename T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  JsonWriter& value(const std::vector<std::string>& list);
  // A tree, in its own member order (sorted for Json, insertion order for ordered_json).
  JsonWriter& value(const nlohmann::json& v);
  JsonWriter& value(const nlohmann::ordered_json& v);
  // JSON text written as it is: the caller vouches that it is one valid value.
  JsonWriter& raw(std::string_view json_text);

  // key(name).value(v) in one call.
  template <typename T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
    comma_ = true;
  }
  template <typename J>
  void tree(const J& v);

  std::string out_;
  bool comma_ = false;
};

// Appends `s` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

// What a stored JSON text must be for it to be copied into a reply as it is.
enum class TextShape { Any, Object, TextList };

// True when `text` is one JSON value of that shape that the strict reader (json::parse with
// its defaults: no repeated key, depth at most 256, UTF-8) accepts. Builds no tree.
bool accepts(std::string_view text, TextShape shape = TextShape::Any);

}  // namespace kt::json

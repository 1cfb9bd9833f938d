// JsonWriter: compact JSON text written straight into one growing buffer, members in the order
// the caller writes them. Strings are escaped per RFC 8259 and checked as UTF-8 (an ill-formed
// sequence becomes U+FFFD, as the tree dump does); integers are exact, floats the shortest text
// that reads back the same. The caller keeps the nesting balanced. One writer per thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kt::json {

namespace detail {
// Bytes that a quoted string holds as they are: printable ASCII other than '"' and '\\'.
inline constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = plain_byte(static_cast<unsigned char>(c));
  }
};
inline constexpr PlainTable kPlain{};
// The length of the leading run of plain bytes of `s` (eight bytes a step).
std::size_t plain_prefix_long(std::string_view s);
inline std::size_t plain_prefix(std::string_view s) {
  // Names and most values are short: a table look-up a byte beats a call.
  if (s.size() >= 16) return plain_prefix_long(s);
  std::size_t i = 0;
  while (i < s.size() && kPlain.plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}
}  // namespace detail

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 256) { grow(reserve); }

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  // The member name; the next call writes its value.
  JsonWriter& key(std::string_view name) {
    // ,"name": in one step when the name needs no escaping (every name the code writes).
    ensure(name.size() + 4);
    char* p = buf_.data() + len_;
    if (comma_) *p++ = ',';
    *p++ = '"';
    const std::size_t run = detail::plain_prefix(name);
    std::memcpy(p, name.data(), run);
    p += run;
    len_ = static_cast<std::size_t>(p - buf_.data());
    if (run < name.size()) escaped(name.substr(run));
    ensure(2);
    buf_[len_++] = '"';
    buf_[len_++] = ':';
    comma_ = false;
    return *this;
  }
  // A name spelled out in the code: written with a copy of known size.
  template <std::size_t N>
  JsonWriter& key(const char (&name)[N]) {
    constexpr std::size_t n = N - 1;
    const std::string_view v(name, n);
    if (std::char_traits<char>::length(name) != n || detail::plain_prefix(v) != n) return key(v);
    ensure(n + 4);
    char* p = buf_.data() + len_;
    if (comma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name, n);
    p += n;
    *p++ = '"';
    *p++ = ':';
    len_ = static_cast<std::size_t>(p - buf_.data());
    comma_ = false;
    return *this;
  }

  JsonWriter& value(std::string_view s) {
    separate();
    quoted(s);
    return *this;
  }
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b) {
    separate();
    return b ? word("true", 4) : word("false", 5);
  }
  JsonWriter& value(std::int64_t n);
  JsonWriter& value(std::uint64_t n);
  JsonWriter& value(std::int32_t n) { return value(static_cast<std::int64_t>(n)); }
  JsonWriter& value(std::uint32_t n) { return value(static_cast<std::uint64_t>(n)); }
  JsonWriter& value(std::uint16_t n) { return value(static_cast<std::uint64_t>(n)); }
  JsonWriter& value(double d);
  JsonWriter& null() {
    separate();
    return word("null", 4);
  }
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
  JsonWriter& raw(std::string_view json_text) {
    separate();
    bytes(json_text.data(), json_text.size());
    return *this;
  }

  // key(name).value(v) in one call.
  template <typename T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  template <std::size_t N, typename T>
  JsonWriter& member(const char (&name)[N], const T& v) {
    key(name);
    return value(v);
  }

  const std::string& text() const {
    buf_.resize(len_);
    return buf_;
  }
  // The text; the writer starts afresh.
  std::string take() {
    buf_.resize(len_);
    len_ = 0;
    comma_ = false;
    return std::move(buf_);
  }
  std::size_t size() const { return len_; }

 private:
  void separate() {
    if (comma_) put(',');
    comma_ = true;
  }
  JsonWriter& open(char c) {
    separate();
    put(c);
    comma_ = false;
    return *this;
  }
  JsonWriter& close(char c) {
    put(c);
    comma_ = true;
    return *this;
  }
  // Room for n more bytes at len_.
  void ensure(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
  }
  void grow(std::size_t n);
  void put(char c) {
    ensure(1);
    buf_[len_++] = c;
  }
  void bytes(const char* p, std::size_t n) {
    ensure(n);
    std::memcpy(buf_.data() + len_, p, n);
    len_ += n;
  }
  JsonWriter& word(const char* w, std::size_t n) {
    bytes(w, n);
    return *this;
  }
  void quoted(std::string_view s) {
    ensure(s.size() + 2);
    char* p = buf_.data() + len_;
    *p++ = '"';
    const std::size_t run = detail::plain_prefix(s);
    std::memcpy(p, s.data(), run);
    if (run == s.size()) {
      p[run] = '"';
      len_ += run + 2;
      return;
    }
    len_ += run + 1;
    escaped(s.substr(run));
    put('"');
  }
  // The rest of a string from its first byte that is not plain.
  void escaped(std::string_view s);
  template <typename J>
  void tree(const J& v);

  // Sized to its capacity; the text is its first len_ bytes. text() trims it, and the next
  // write grows it again.
  mutable std::string buf_;
  std::size_t len_ = 0;
  bool comma_ = false;
};

// Appends `s` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);
// Appends `s` escaped as a JSON string's contents, without the quotes.
void append_escaped(std::string& out, std::string_view s);

// What a stored JSON text must be for it to be copied into a reply as it is.
enum class TextShape { Any, Object, TextList };

// True when `text` is one JSON value of that shape that the strict reader (json::parse with
// its defaults: no repeated key, depth at most 256, UTF-8) accepts. Builds no tree.
bool accepts(std::string_view text, TextShape shape = TextShape::Any);

// True when `text` is exactly what this writer writes for the tree the strict reader reads from
// it (a sorted-key tree): compact, every object's keys in byte order, strings escaped as the
// writer escapes them, numbers integers of at most 18 digits. Such text can stand in for the
// tree in a reply. False says only "not known to be", never "invalid". Builds no tree.
bool canonical(std::string_view text, TextShape shape = TextShape::Any);

// In canonical object text, the text of the value of the top-level member `key` (a key written
// without escapes), or nothing.
std::optional<std::string_view> canonical_member(std::string_view object_text, std::string_view key);

}  // namespace kt::json

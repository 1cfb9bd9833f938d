// Strict JSON: one reader for every document and payload the program decodes. It refuses
// duplicate keys, can refuse unknown keys, accepts a record's positional-array form where the
// record allows it, and words its errors the way the interface and stored files expect
// ("missing field `x`", "invalid type: string \"a\", expected u16", ...). Thread-safe (no state).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kt/result.hpp"

namespace kt::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class RepeatedKeys;

struct TextPosition {
  std::size_t line = 0;  // 1-based; 0 when the fault has no position
  std::size_t column = 0;
};

struct ParseOptions {
  bool refuse_duplicates = true;
  std::size_t max_depth = 256;
  // When set, a repeated key keeps its last value and is noted here instead of failing the
  // parse (refuse_duplicates is then not consulted).
  RepeatedKeys* note_repeats = nullptr;
  // When set, receives the line and column of a syntax error.
  TextPosition* error_at = nullptr;
};

// The keys that repeated within the objects of one parsed text, by object. Lets a record
// reader refuse a repeat of a key it declares while letting every other key repeat (the last
// value counts). Valid while the parsed value lives and is not copied (a copy is an already
// parsed value: it holds each key once and nothing is noted for it).
class RepeatedKeys {
 public:
  RepeatedKeys() = default;
  RepeatedKeys(const RepeatedKeys&) = delete;
  RepeatedKeys& operator=(const RepeatedKeys&) = delete;

  // The keys that repeated in this object, in text order, or nullptr.
  const std::vector<std::string>* of(const Json& object) const;
  bool repeated(const Json& object, std::string_view key) const;

  void note(const Json& object, const std::string& key);
  // Keeps a value that a repeat replaced, so that its storage is not reused by a later
  // object of the same parse (which would then look repeated).
  void retire(Json replaced) { retired_.push_back(std::move(replaced)); }

 private:
  std::unordered_map<const void*, std::vector<std::string>> keys_;
  std::vector<Json> retired_;
};

// While alive, Record::open on this thread refuses a declared key that repeated in the text
// whose repeats were noted in `keys` ("duplicate field `x`"). Scopes nest.
class RepeatScope {
 public:
  explicit RepeatScope(const RepeatedKeys& keys);
  ~RepeatScope();
  RepeatScope(const RepeatScope&) = delete;
  RepeatScope& operator=(const RepeatScope&) = delete;

  // The innermost scope's keys on this thread, or nullptr.
  static const RepeatedKeys* current();

 private:
  const RepeatedKeys* previous_;
};

std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected);

// Parses a whole document. Errors end with " at line L column C" as serde_json words them.
Result<Json> parse(std::string_view text, ParseOptions opts = {});
Result<OrderedJson> parse_ordered(std::string_view text, ParseOptions opts = {});

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);

// ---- decoding plain values ----------------------------------------------------------------

template <typename T>
struct Decoder;  // specialise: static Result<T> decode(const Json&); static constexpr expected

template <typename T>
Result<T> decode(const Json& v) {
  return Decoder<T>::decode(v);
}

template <>
struct Decoder<std::string> {
  static Result<std::string> decode(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct Decoder<bool> {
  static Result<bool> decode(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct Decoder<Json> {
  static Result<Json> decode(const Json& v) { return v; }
};

namespace detail {
template <typename T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}
}  // namespace detail

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Decoder<T> {
  static Result<T> decode(const Json& v) {
    constexpr const char* name = detail::int_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return fail(invalid_value(v, name));
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return fail(invalid_value(v, name));
      }
      return static_cast<T>(s);
    }
    return fail(invalid_type(v, name));
  }
};

template <>
struct Decoder<double> {
  static Result<double> decode(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

template <typename T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decoder<T>::decode(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <typename T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> decode(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Decoder<T>::decode(e);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <typename T>
struct Decoder<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> decode(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = Decoder<T>::decode(it.value());
      if (!r) return std::unexpected(r.error());
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  }
};

// ---- records --------------------------------------------------------------------------------

struct RecordOptions {
  bool deny_unknown = false;      // refuse keys the record does not declare
  bool positional = false;        // also accept [v0, v1, ...] in declared field order
  bool keep_last_repeat = false;  // a declared key repeated in the text keeps its last value
};

// Reads one record (a JSON object, or its positional array) field by field.
//   auto r = TRY(Record::open(v, "Host", {"id", "label", "port"}, {.positional = true}));
//   h.id = TRY(r.get<std::string>("id"));
//   h.port = TRY(r.get<std::optional<uint16_t>>("port"));  // missing or null -> nullopt
class Record {
 public:
  static Result<Record> open(const Json& v, std::string_view name, std::initializer_list<std::string_view> fields,
                             RecordOptions opts = {});
  static Result<Record> open(const Json& v, std::string_view name, std::span<const std::string_view> fields,
                             RecordOptions opts = {});

  // The raw value of a field, or nullptr when it is absent.
  const Json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  template <typename T>
  Result<T> get(std::string_view key) const {
    const Json* v = find(key);
    if (!v && short_by_ > 0) return fail(short_positional());
    if constexpr (is_optional<T>::value) {
      if (!v) return T{};
    } else {
      if (!v) return fail(missing_field(key));
    }
    return Decoder<T>::decode(*v);
  }

  // A field with a default: absent from the object, or a missing trailing element of the
  // positional form, gives `fallback`; a present value (null included) is decoded as T.
  template <typename T>
  Result<T> get_or(std::string_view key, T fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    return Decoder<T>::decode(*v);
  }

  // Keys of an object form that the record did not declare, for records that keep them.
  Json unknown_keys() const;
  bool positional_form() const { return positional_; }

  static std::string missing_field(std::string_view key);

 private:
  template <typename T>
  struct is_optional : std::false_type {};
  template <typename T>
  struct is_optional<std::optional<T>> : std::true_type {};

  const Json* object_ = nullptr;  // the caller's object; the Record must not outlive it
  Json rebuilt_;                  // positional forms, rebuilt as an object
  std::vector<std::string_view> fields_;
  bool positional_ = false;
  std::size_t short_by_ = 0;  // positional form with missing trailing elements
  std::string name_;

  std::string short_positional() const;
};

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);

}  // namespace kt::json

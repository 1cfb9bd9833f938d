// FieldReader: reads a record through kt::json::Record with the error order of a derived
// deserializer. In the object form every present key is converted first, in byte order of the
// keys, so a value of the wrong type is reported before any missing key; missing required keys
// are then reported in declared order. The positional form is read element by element, and a
// missing element is reported with its position ("invalid length 13, expected struct Host with
// 19 elements") unless the field has a default. Pure; one reader per record value.
//
//   FieldReader f(TRY(FieldReader::open(v, "Host", kHostFields)));
//   f.required("id", h.id);
//   f.optional("groupId", h.group_id);
//   f.defaulted("tags", h.tags);  // absent keeps the member's default; null is refused
//   TRY(f.finish());
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kt/json.hpp"

namespace kt::json {

class FieldReader {
 public:
  static Result<FieldReader> open(const Json& v, std::string_view name, std::span<const std::string_view> fields);

  template <typename T>
  void required(std::string_view key, T& out) {
    read(key, out, /*has_default=*/false, /*may_be_missing=*/false);
  }
  // Absent and null give nothing. In the positional form a missing element is an error unless
  // `positional_default` says the field has a default there too.
  template <typename T>
  void optional(std::string_view key, std::optional<T>& out, bool positional_default = false) {
    read(key, out, positional_default, /*may_be_missing=*/true);
  }
  // Absent keeps `out` as it is (the default); a present null is a type error.
  template <typename T>
  void defaulted(std::string_view key, T& out) {
    read(key, out, /*has_default=*/true, /*may_be_missing=*/true);
  }

  // The first error by the order above, or success.
  Status finish() const;

 private:
  FieldReader(Record r, std::string name, std::span<const std::string_view> fields)
      : record_(std::move(r)), name_(std::move(name)), fields_(fields) {}

  template <typename T>
  void read(std::string_view key, T& out, bool has_default, bool may_be_missing) {
    const Json* v = record_.find(key);
    if (!v) {
      if (record_.positional_form() ? !has_default : !may_be_missing) note_missing(key);
      return;
    }
    auto r = Decoder<T>::decode(*v);
    if (!r) {
      note_type_error(key, r.error().message);
      return;
    }
    out = std::move(*r);
  }

  std::size_t index_of(std::string_view key) const;
  void note_missing(std::string_view key);
  void note_type_error(std::string_view key, std::string message);

  Record record_;
  std::string name_;
  std::span<const std::string_view> fields_;
  // Object form: the type error of the smallest key, and the first missing key as asked.
  // Positional form: the failure of the smallest position.
  std::optional<std::string> type_key_;
  std::string type_error_;
  std::optional<std::string> missing_key_;
  std::optional<std::size_t> positional_at_;
  std::string positional_error_;
};

}  // namespace kt::json

/*
 * Keeps reads going after a bad field: each failure is noted as it is met, a better-ranked one
 * replaces it, and finish() picks the one to report, so callers must check it before using the
 * outputs.
 */
#include "kt/json_fields.hpp"

namespace kt::json {

// `fields` is kept as a view, so the array behind it must outlive the reader; `name` is copied.
Result<FieldReader> FieldReader::open(const Json& v, std::string_view name, std::span<const std::string_view> fields) {
  auto r = Record::open(v, name, fields, {.positional = true});
  if (!r) return std::unexpected(r.error());
  return FieldReader(std::move(*r), std::string(name), fields);
}

// An undeclared key gives fields_.size(), ranking behind every declared position.
std::size_t FieldReader::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i] == key) return i;
  return fields_.size();
}

void FieldReader::note_missing(std::string_view key) {
  if (record_.positional_form()) {
    std::size_t at = index_of(key);
    if (!positional_at_ || at < *positional_at_) {
      positional_at_ = at;
      positional_error_ =
          fmt::format("invalid length {}, expected struct {} with {} elements", at, name_, fields_.size());
    }
    return;
  }
  // The first call wins, so declared order holds only if callers ask in that order.
  if (!missing_key_) missing_key_ = std::string(key);
}

void FieldReader::note_type_error(std::string_view key, std::string message) {
  if (record_.positional_form()) {
    std::size_t at = index_of(key);
    if (!positional_at_ || at < *positional_at_) {
      positional_at_ = at;
      positional_error_ = std::move(message);
    }
    return;
  }
  // With "id" then "groupId" both mistyped, "groupId" replaces "id" as the smaller key.
  if (!type_key_ || key < *type_key_) {
    type_key_ = std::string(key);
    type_error_ = std::move(message);
  }
}

Status FieldReader::finish() const {
  if (positional_at_) return fail(positional_error_);
  if (type_key_) return fail(type_error_);
  if (missing_key_) return fail(Record::missing_field(*missing_key_));
  return ok();
}

}  // namespace kt::json

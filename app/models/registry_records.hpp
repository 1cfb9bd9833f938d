// Group, Identity and Snippet: the registry records beside Host, with their camelCase JSON
// forms. Groups and identities are written as compact text in declaration order; a snippet is
// written as a document (keys sorted). Identity secrets and snippet commands are plain or
// sealed vault values, carried as they are. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/host.hpp"

namespace kt {

struct Group {
  std::string id;
  std::string label;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Group&) const = default;
};

struct Identity {
  std::string id;
  std::string label;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Identity&) const = default;
};

struct Snippet {
  std::string id;
  std::string label;
  std::string command;
  std::optional<std::string> description;
  std::optional<std::string> group_id;
  std::optional<std::string> package_id;
  std::vector<std::string> target_hosts;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Snippet&) const = default;
};

// Declaration order, null for an optional without a value.
json::OrderedJson to_ordered_json(const Group& g);
json::OrderedJson to_ordered_json(const Identity& i);
Json to_document(const Snippet& s);

// Declaration order, null for an optional without a value (the same members as above).
void write_json(json::JsonWriter& w, const Group& g);
void write_json(json::JsonWriter& w, const Identity& i);

// Compact JSON text of a value; text that is not UTF-8 is replaced rather than refused.
std::string to_text(const json::OrderedJson& v);
std::string to_text(const Json& v);

}  // namespace kt

template <>
struct kt::json::Decoder<kt::Group> {
  static kt::Result<kt::Group> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::Identity> {
  static kt::Result<kt::Identity> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::Snippet> {
  static kt::Result<kt::Snippet> decode(const Json& v);
};

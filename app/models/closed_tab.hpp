// ClosedTab and OpencodeWorkspace: an entry of the recently closed terminal tabs, and a
// directory registered for the coding agent. Both are written as compact text in declaration
// order with optional fields left out; only the closed tab is read from JSON. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kt/json.hpp"

namespace kt {

struct ClosedTab {
  std::string id;
  std::string type;  // "ssh" or "local"; nothing else is refused
  std::string label;
  std::optional<std::string> cwd;
  std::optional<std::string> host_id;
  std::optional<std::string> host_address;
  std::optional<std::int32_t> host_port;
  std::optional<std::string> tab_color;
  std::int64_t closed_at = 0;
  std::optional<json::Json> extra;  // any value; null means absent

  bool operator==(const ClosedTab&) const = default;
};

struct OpencodeWorkspace {
  std::string id;
  std::string label;
  std::string path;
  std::optional<std::string> settings_json;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;

  bool operator==(const OpencodeWorkspace&) const = default;
};

json::OrderedJson to_ordered_json(const ClosedTab& t);
json::OrderedJson to_ordered_json(const OpencodeWorkspace& w);

}  // namespace kt

template <>
struct kt::json::Decoder<kt::ClosedTab> {
  static kt::Result<kt::ClosedTab> decode(const Json& v);
};

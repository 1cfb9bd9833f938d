// WireIdentity, WireGroup and WireSnippet: the sync forms of a reusable login, a host group
// and a command snippet. Siblings of WireHost with the same reading rules and `extra` rule.
// Secrets and sealed commands travel unchanged. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/wire/wire_json.hpp"

namespace kt::wire {

struct WireIdentity {
  std::string id;
  std::string label;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;
  ExtraMap extra;
  std::uint64_t updated_at = 0;

  bool operator==(const WireIdentity&) const = default;
};

struct WireGroup {
  std::string id;
  std::string label;
  std::optional<std::string> parent_id;
  std::string color;
  std::string icon;
  ExtraMap extra;
  std::uint64_t updated_at = 0;

  bool operator==(const WireGroup&) const = default;
};

struct WireSnippet {
  std::string id;
  std::string label;
  std::string command;
  std::string description;
  std::optional<std::string> group_id;
  std::optional<std::string> package_id;
  std::vector<std::string> target_host_ids;
  ExtraMap extra;
  std::uint64_t updated_at = 0;

  bool operator==(const WireSnippet&) const = default;
};

OrderedJson to_ordered_json(const WireIdentity& r);
OrderedJson to_ordered_json(const WireGroup& r);
OrderedJson to_ordered_json(const WireSnippet& r);
inline Json to_json(const WireIdentity& r) { return Json(to_ordered_json(r)); }
inline Json to_json(const WireGroup& r) { return Json(to_ordered_json(r)); }
inline Json to_json(const WireSnippet& r) { return Json(to_ordered_json(r)); }

}  // namespace kt::wire

template <>
struct kt::json::Decoder<kt::wire::WireIdentity> {
  static kt::Result<kt::wire::WireIdentity> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::WireGroup> {
  static kt::Result<kt::wire::WireGroup> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::WireSnippet> {
  static kt::Result<kt::wire::WireSnippet> decode(const Json& v);
};

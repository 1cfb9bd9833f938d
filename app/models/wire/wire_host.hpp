// WireHost: a registered host in its snake_case sync form, with its connection settings and
// credentials (WireSshConfig). Carried by host upserts, the pull payload and the engine's
// snapshots. Secrets travel as stored, plain or sealed; the record never seals or opens them.
// Plain value (copying is a deep copy, `extra` included); thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/wire/wire_json.hpp"

namespace kt::wire {

struct WireSshConfig {
  std::int32_t port = 22;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;
  std::optional<std::int32_t> keepalive_interval;

  bool operator==(const WireSshConfig&) const = default;
};

struct WireHost {
  std::string id;
  std::string label;
  std::string address;
  std::int32_t port = 0;
  std::optional<std::string> group_id;
  std::optional<std::string> identity_id;
  std::vector<std::string> tags;
  std::string notes;
  std::string os = "linux";
  std::optional<std::string> startup_snippet_id;
  std::optional<std::string> startup_command;
  WireSshConfig ssh_config;
  ExtraMap extra;
  std::uint64_t updated_at = 0;

  bool operator==(const WireHost&) const = default;
};

// The members of each record in declaration order.
inline constexpr std::string_view kWireHostFields[] = {"id",
                                                       "label",
                                                       "address",
                                                       "port",
                                                       "group_id",
                                                       "identity_id",
                                                       "tags",
                                                       "notes",
                                                       "os",
                                                       "startup_snippet_id",
                                                       "startup_command",
                                                       "ssh_config",
                                                       "extra",
                                                       "updated_at"};
inline constexpr std::string_view kWireSshConfigFields[] = {"port",        "username",   "password",
                                                            "private_key", "passphrase", "keepalive_interval"};

// The operating system of a host record that names none.
std::string default_os();

// Reads the value of `ssh_config`: null gives the default configuration; an object or the
// 6-element positional array is read as a WireSshConfig (a key repeated inside it keeps its
// last value); any other value is refused.
Result<WireSshConfig> deserialize_ssh_config(const Json& v);

// Declaration order (the direct-text writer); Json(to_ordered_json(h)) is the value-tree form.
OrderedJson to_ordered_json(const WireSshConfig& c);
OrderedJson to_ordered_json(const WireHost& h);
inline Json to_json(const WireHost& h) { return Json(to_ordered_json(h)); }

}  // namespace kt::wire

template <>
struct kt::json::Decoder<kt::wire::WireSshConfig> {
  static kt::Result<kt::wire::WireSshConfig> decode(const Json& v) { return kt::wire::deserialize_ssh_config(v); }
};

template <>
struct kt::json::Decoder<kt::wire::WireHost> {
  static kt::Result<kt::wire::WireHost> decode(const Json& v);
};

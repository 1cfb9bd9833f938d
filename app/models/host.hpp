// Host and SshConfig: a registered SSH host as the interface edits it, with its camelCase JSON
// form. `extra` is an ordinary key holding further attributes (such as the mesh device keys),
// kept whole; keys of a host object that the record does not define are dropped on reading.
// Secrets and command fields are plain or sealed vault values; the record neither checks,
// seals nor opens anything. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/json.hpp"
#include "kt/json_writer.hpp"

namespace kt {

using json::Json;

// Further attributes of a record, by key (iteration order is the map's own).
using ExtraMap = std::map<std::string, Json>;

struct SshConfig {
  std::int32_t port = 22;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;
  std::optional<std::int32_t> keepalive_interval;

  bool operator==(const SshConfig&) const = default;
};

inline constexpr std::string_view kHostTypeSsh = "ssh";
inline constexpr std::string_view kHostTypeMesh = "kestrune-mesh";
inline constexpr std::string_view kHostTypePlatform = "kestrune-platform";

// The host type of a record that names none.
std::string default_host_type();

struct Host {
  std::string id;
  std::string label;
  std::string address;
  std::int32_t port = 22;
  std::optional<std::string> group_id;
  std::optional<std::string> identity_id;
  std::vector<std::string> tags;
  std::optional<std::string> notes;
  std::optional<std::string> os;
  std::optional<std::string> startup_snippet_id;
  std::optional<std::string> startup_command;
  SshConfig ssh_config;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool vault_protected = false;
  bool credentials_locked = false;
  std::string host_type = default_host_type();
  std::int64_t sync_status = 0;
  ExtraMap extra;

  bool operator==(const Host&) const = default;
};

// A row of the rows of platform-granted keys: its host type, or the text under "host_type" in
// `extra`, is "kestrune-platform".
bool is_platform_grant_host(const Host& h);

// The document form: every key present (null for an optional without a value), keys sorted.
Json to_document(const SshConfig& c);
Json to_document(const Host& h);

// The page's form, written as text: the document's keys (sorted, byte order, every key present
// with null for an optional without a value) straight from the record. write_members writes a
// host's members into an object the caller opened; `command_bodies`, when set, writes the value of
// the listing's "commandBodies" member in its sorted place; raw_tags, when not empty, is the
// stored JSON text of `tags`, copied as it is.
void write_json(json::JsonWriter& w, const SshConfig& c);
void write_members(json::JsonWriter& w, const Host& h, std::string_view raw_tags = {},
                   const std::function<void(json::JsonWriter&)>& command_bodies = {});
void write_json(json::JsonWriter& w, const Host& h);

}  // namespace kt

template <>
struct kt::json::Decoder<kt::SshConfig> {
  static kt::Result<kt::SshConfig> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::Host> {
  static kt::Result<kt::Host> decode(const Json& v);
};

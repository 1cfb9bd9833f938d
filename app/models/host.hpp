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

// A host's members as the page's form needs them, borrowed from a record or straight from a
// row: tags and extra either as stored JSON text (copied as it is) or as values.
struct HostMembers {
  std::string_view id, label, address, username, host_type;
  std::int32_t port = 22;
  std::int32_t ssh_port = 22;
  std::optional<std::string_view> group_id, identity_id, notes, os, startup_snippet_id, startup_command, password,
      private_key, passphrase;
  std::optional<std::int32_t> keepalive_interval;
  std::int64_t created_at = 0, updated_at = 0, sync_status = 0;
  bool vault_protected = false, credentials_locked = false;
  // When not empty, one valid JSON list of strings, written as it is; else `tags` (none: []).
  std::string_view tags_text;
  const std::vector<std::string>* tags = nullptr;
  // When not empty, one valid JSON object with sorted keys, written as it is; else `extra` (none: {}).
  std::string_view extra_text;
  const ExtraMap* extra = nullptr;
};
HostMembers members_of(const Host& h);

// The page's form, written as text: the document's keys (sorted, byte order, every key present
// with null for an optional without a value). write_members writes a host's members into an
// object the caller opened; `command_bodies`, when set, writes the value of the listing's
// "commandBodies" member in its sorted place.
void write_json(json::JsonWriter& w, const SshConfig& c);
void write_members(json::JsonWriter& w, const HostMembers& h,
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

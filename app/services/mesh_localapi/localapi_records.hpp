// The mesh daemon's local API records: what the service reads from the daemon's PascalCase
// replies (status, relay map, ping) and writes into its bodies (start, serve configuration),
// and the service's own values built from them. Readers are strict about the keys they list
// (a repeat, a null where none is allowed, a wrong type make the reply unreadable) and ignore
// every other key. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/json_writer.hpp"
#include "kt/result.hpp"

namespace kt::mesh_localapi {

struct BackendState {
  enum class Kind { NoState, NeedsLogin, NeedsMachineAuth, Starting, Running, Stopped, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other only: the text received

  static BackendState from_str(std::string_view s);
  // The variant name; Other as Other("text") with the text quoted and escaped.
  std::string printed() const;
  bool operator==(const BackendState&) const = default;
};

struct MeshPeer {
  std::optional<std::string> tailnet_ip;
  std::optional<std::string> hostname;
  bool online = false;
  std::optional<std::string> method;  // "direct" or "derp"
  std::optional<std::string> direct_address_family;  // "v4" or "v6"
  std::optional<std::string> relay_region;
  std::int64_t last_handshake_ms = 0;
  bool operator==(const MeshPeer&) const = default;
};

struct StatusSnapshot {
  BackendState backend_state;
  std::vector<std::string> tailscale_ips;
  std::optional<std::string> self_hostname;
  std::optional<std::string> self_node_id;
  std::optional<std::string> self_relay;
  std::optional<std::string> control_url;
  std::vector<MeshPeer> peers;
  std::vector<std::string> health;
};

struct DerpRegionInfo {
  std::int32_t region_id = 0;
  std::string region_code;
  std::string region_name;
  std::optional<std::string> host_name;
  bool operator==(const DerpRegionInfo&) const = default;
};

struct PingOutcome {
  bool failed = false;
  std::string message;      // failed
  double latency_ms = 0.0;  // otherwise
};

// Readers of the reply bodies; the error is the JSON reader's text.
Result<StatusSnapshot> read_status(std::string_view body);
Result<std::vector<DerpRegionInfo>> read_derp_map(std::string_view body);
Result<PingOutcome> read_ping(std::string_view body);
// The daemon's "AuthURL" when the reply is an object holding a non-empty text there.
Result<std::optional<std::string>> read_auth_url(std::string_view body);

// Milliseconds since the epoch of an RFC 3339 date-time with offset; none when it does not read.
std::optional<std::int64_t> rfc3339_millis(std::string_view text);

// Bodies the service sends (compact, keys in the daemon's order).
std::string start_body(std::string_view control_url, std::string_view hostname);
// Mesh port `port` forwarded to `target`; none gives the empty configuration.
std::string serve_config_body(std::optional<std::pair<std::uint16_t, std::string>> forward);

void write_json(json::JsonWriter& w, const DerpRegionInfo& r);
void write_json(json::JsonWriter& w, const MeshPeer& p);

}  // namespace kt::mesh_localapi

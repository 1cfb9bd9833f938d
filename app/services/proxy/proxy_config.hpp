// The VPN's configuration as the page sends it with vpn_start (ProxyConfig and its auth and
// egress records), and the status record (VpnStatus) of replies and "vpn:status". Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services/proxy/egress_state.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "kt/result.hpp"

namespace kt {

struct ProxyAuthConfig {
  std::string username;
  std::string password;
};

struct EgressConfig {
  std::string type;  // "direct" or "ssh"
  std::string host_id;
  std::string host_label;
  std::optional<SshConnectParams> params;
};

struct ProxyConfig {
  std::string listen_host;
  std::uint16_t port = 0;
  std::optional<ProxyAuthConfig> auth;
  EgressConfig egress;
  std::optional<std::string> tun_dns_mode;
  std::optional<std::string> tun_dns_server;
  std::optional<std::uint32_t> tun_max_sessions;
  std::optional<std::string> rule_url;

  static Result<ProxyConfig> from_json(const nlohmann::json& v);
};

struct VpnStatus {
  std::string state = "stopped";
  std::string mode = "proxyOnly";
  std::optional<std::string> listen_addr;
  std::string egress_type = "direct";
  std::optional<std::string> egress_host_id;
  std::optional<std::string> egress_label;
  EgressState egress_state{EgressState::Direct{}};
  std::uint64_t active_connections = 0, bytes_up = 0, bytes_down = 0;
  bool auth_enabled = false;
  bool system_proxy_applied = false;
  std::optional<std::string> last_error;

  static VpnStatus stopped() { return {}; }
  nlohmann::ordered_json to_json() const;
};

}  // namespace kt

/*
 * Converts between JSON and the proxy's C++ records. ProxyConfig::from_json reads the flat fields
 * itself, holds auth and egress back as raw JSON, then gives each a reader of its own; the first
 * error leaves through TRY, so a caller gets a whole configuration or none. VpnStatus::to_json
 * goes the other way and writes a status out under fixed keys.
 */
#include "app/services/proxy/proxy_config.hpp"

#include "kt/json_fields.hpp"

namespace kt {
namespace {

// These lists go to FieldReader::open and name the same keys the readers below ask for, so keep
// the two in step.
constexpr std::string_view kConfigFields[] = {"listenHost", "port",         "auth",           "egress",
                                              "tunDnsMode", "tunDnsServer", "tunMaxSessions", "ruleUrl"};
constexpr std::string_view kAuthFields[] = {"username", "password"};
constexpr std::string_view kEgressFields[] = {"type", "hostId", "hostLabel", "params"};

// Reads the type alone first, because it decides which other fields are needed. With "direct" the
// host fields stay empty and params unset; "ssh" requires all three.
Result<EgressConfig> egress_from_json(const nlohmann::json& v) {
  EgressConfig e;
  {
    json::FieldReader f(TRY(json::FieldReader::open(v, "EgressConfig", kEgressFields)));
    f.required("type", e.type);
    TRY(f.finish());
  }
  if (e.type == "direct") return e;
  if (e.type != "ssh") return failf("unknown variant `{}`, expected `direct` or `ssh`", e.type);
  json::FieldReader f(TRY(json::FieldReader::open(v, "EgressConfig", kEgressFields)));
  nlohmann::json params;
  f.required("hostId", e.host_id);
  f.required("hostLabel", e.host_label);
  f.required("params", params);
  TRY(f.finish());
  e.params = TRY(SshConnectParams::from_json(params));
  return e;
}

}  // namespace

Result<ProxyConfig> ProxyConfig::from_json(const nlohmann::json& v) {
  ProxyConfig c;
  json::FieldReader f(TRY(json::FieldReader::open(v, "ProxyConfig", kConfigFields)));
  std::optional<nlohmann::json> auth;
  nlohmann::json egress;
  f.required("listenHost", c.listen_host);
  f.required("port", c.port);
  f.optional("auth", auth);
  f.required("egress", egress);
  f.optional("tunDnsMode", c.tun_dns_mode);
  f.optional("tunDnsServer", c.tun_dns_server);
  f.optional("tunMaxSessions", c.tun_max_sessions);
  f.optional("ruleUrl", c.rule_url);
  // Finishing here reports errors in the flat fields before either nested record is looked at.
  TRY(f.finish());
  // An explicit null counts the same as a missing key: c.auth stays unset.
  if (auth && !auth->is_null()) {
    ProxyAuthConfig a;
    json::FieldReader af(TRY(json::FieldReader::open(*auth, "ProxyAuthConfig", kAuthFields)));
    af.required("username", a.username);
    af.required("password", a.password);
    TRY(af.finish());
    c.auth = std::move(a);
  }
  c.egress = TRY(egress_from_json(egress));
  return c;
}

nlohmann::ordered_json VpnStatus::to_json() const {
  // An unset optional becomes JSON null, so its key is still present in the output.
  auto opt = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json j;
  j["state"] = state;
  j["mode"] = mode;
  j["listenAddr"] = opt(listen_addr);
  j["egressType"] = egress_type;
  j["egressHostId"] = opt(egress_host_id);
  j["egressLabel"] = opt(egress_label);
  j["egressState"] = egress_state.to_json();
  j["activeConnections"] = active_connections;
  j["bytesUp"] = bytes_up;
  j["bytesDown"] = bytes_down;
  j["authEnabled"] = auth_enabled;
  j["systemProxyApplied"] = system_proxy_applied;
  j["lastError"] = opt(last_error);
  return j;
}

}  // namespace kt

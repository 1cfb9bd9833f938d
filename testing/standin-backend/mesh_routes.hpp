// The mesh route family of the stand-in (/api/terminal/mesh/...): the signed device heartbeat,
// checked against the device key a test enrolled and refused when its counter does not move
// forward or the device was revoked; the per-account key list ("pubkeys" and
// "platform_pubkeys"); and enrolment cancellations, which need no session and are accepted or
// refused per request id. Tests read what arrived. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"

namespace kt::standin {

class MeshRoutes {
 public:
  static constexpr const char* kHeartbeatPath = "/api/terminal/mesh/enrollment/heartbeat";
  static constexpr const char* kPubkeysPath = "/api/terminal/mesh/pubkeys";
  // The label the device signs its heartbeat text under (a setting both sides share).
  static constexpr const char* kDeviceLabel = "kestrune-mesh-device-v1";

  MeshRoutes(Backend& backend, AuthRoutes& auth);

  struct Heartbeat {
    std::string account;
    std::string device_id;
    std::uint64_t counter = 0;
    bool platform_opt_out = false;
    bool serving = false;
    bool accepted = false;
  };

  // The device's OpenSSH public-key line, which its heartbeats must verify against.
  void enroll_device(const std::string& account, const std::string& device_id, const std::string& pubkey_line);
  void revoke_device(const std::string& device_id);
  void set_pubkeys(const std::string& account, std::vector<std::string> device_keys,
                   std::vector<std::string> platform_keys = {});
  // A cancellation route for this request id; refused ones answer 503.
  void expect_cancellation(const std::string& id, bool accept = true);
  std::vector<Heartbeat> heartbeats() const;
  // What "security-events" answers for the account (its `data`), and the queries and
  // acknowledgements that arrived ({"cursor", "expected_account"} / the ack bodies).
  void set_security_events(const std::string& account, nlohmann::json data);
  std::vector<nlohmann::json> security_event_queries() const;
  std::vector<nlohmann::json> security_event_acks() const;
  // The bodies of the cancellations that arrived, with "id" added.
  std::vector<nlohmann::json> cancellations() const;

 private:
  struct Device {
    std::string account;
    std::string pubkey;
    std::optional<std::uint64_t> last_counter;
    bool revoked = false;
  };
  Reply heartbeat(const Request& req);
  Reply pubkeys(const Request& req);
  std::optional<std::string> account_of(const Request& req) const;

  Backend& backend_;
  AuthRoutes& auth_;
  mutable std::mutex mu_;
  std::map<std::string, Device> devices_;
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> keys_;
  std::map<std::string, bool> cancel_accept_;
  std::vector<Heartbeat> heartbeats_;
  std::vector<nlohmann::json> cancellations_;
  std::map<std::string, nlohmann::json> events_;
  std::vector<nlohmann::json> event_queries_;
  std::vector<nlohmann::json> event_acks_;
};

}  // namespace kt::standin

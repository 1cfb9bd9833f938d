// The mesh route family of the stand-in (/api/terminal/mesh/...): the signed device heartbeat,
// checked against the device key a test enrolled and refused when its counter does not move
// forward or the device was revoked; the per-account key list ("pubkeys" and
// "platform_pubkeys"); enrolment cancellations, which need no session and are accepted or
// refused per request id; and browser enrolment: the configuration, enrolment requests with
// their signed state, network proof and redeem, which a test (or the page it stands for)
// approves or refuses; the account's device list, revocation, device validation and the
// service status. Control routes for a separate program:
//   POST /__standin/mesh/approve {id} | /__standin/mesh/refuse {id}
//   GET  /__standin/mesh/enrollments -> [{id, account, label, state, proof_ok, redeemed}]
//   POST /__standin/mesh/devices {account, id, name, tailnet_ip, platform?, online?}
//   GET  /__standin/mesh/revoked -> [device ids]
// A person's browser approves on the request's page (GET /mesh/enroll/<id>, with Approve and
// Refuse) and sees the devices on GET /mesh/devices, on any host the server answers.
// Tests read what arrived. Thread-safe.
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

  // Labels the device signs enrolment operations and device validation under.
  static constexpr const char* kRedeemLabel = "kestrune-mesh-redeem-v1";
  static constexpr const char* kValidateLabel = "kestrune-mesh-validate-v1";
  static constexpr const char* kBindingLabel = "kestrune-mesh-binding-v1";

  struct Enrollment {
    std::string id, account, challenge, auth_id, label, host_id, ssh_public_key, node_key;
    std::string state = "pending";  // "approved", "denied"
    bool proof_ok = false;
    bool redeemed = false;
    std::string network_secret;  // the scalar behind network_challenge
  };
  // The control server the configuration names (default "https://control.<primary domain>").
  void set_login_server(std::string url);
  // The web host approval pages live on when the session has no regional one.
  static std::string default_web_host();
  // Names another host in the approval URLs of new requests (an untrusted page).
  void set_approval_host(std::string host);
  std::vector<Enrollment> enrollments() const;
  bool approve(const std::string& id);
  bool refuse(const std::string& id);
  // A device of the account's list; a redeemed enrolment adds itself.
  void add_listed_device(const std::string& account, nlohmann::json device);
  std::vector<std::string> revoked() const;

  // The world kept from one run to the next (StateFile): enrolled devices, key lists, each account's device list and the revoked ids.
  nlohmann::json save_state() const;
  void load_state(const nlohmann::json& state);


 private:
  struct Device {
    std::string account;
    std::string pubkey;
    std::optional<std::uint64_t> last_counter;
    bool revoked = false;
  };
  Reply create_enrollment(const Request& req);
  Reply enrollment_op(const std::string& id, const std::string& op, const Request& req);
  void install_device_routes(const std::string& id);
  // The browser's side: the approval page of one request and the account's devices page.
  void install_approval_page(const std::string& id);
  Reply devices_page() const;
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
  std::string login_server_;
  std::string approval_host_;
  std::map<std::string, Enrollment> enrollments_;
  std::map<std::string, std::vector<nlohmann::json>> listed_;
  std::vector<std::string> revoked_;
};

}  // namespace kt::standin

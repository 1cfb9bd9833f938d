// MeshBroker: the client of the backend's mesh API under "/api/terminal/mesh/". It builds the
// request head (session cookie and the KS- headers), sends through the guarded backend path,
// opens the reply envelope and turns failures into MeshBrokerError. It also builds the bodies
// it signs itself: the device heartbeat, and the replay of queued enrolment cancellations.
// Immutable after construction; calls may run at once from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/mesh/broker_base.hpp"
#include "kt/json.hpp"
#include "kt/json_writer.hpp"
#include "kt/result.hpp"
#include "mesh_ssh/authority_refresh.hpp"

namespace kt {

namespace http {
class Client;
struct Response;
}  // namespace http
struct SessionRequest;

struct MeshBrokerError {
  enum class Kind {
    NotAuthenticated,
    FeatureDisabled,
    QuotaExceeded,
    RateLimited,
    Unavailable,
    NotFound,
    Server,
    Rejected,
    DeviceRevoked,
    Io,
    Network,
    Serialization,
  };
  Kind kind = Kind::Server;
  std::string text;            // Server, Rejected, Io, Network, Serialization
  std::uint32_t value = 0;     // QuotaExceeded: limit; RateLimited: seconds
  bool invalid_input = false;  // Io: the enrolment counter refused the saved record

  std::string to_string() const;
  bool operator==(const MeshBrokerError&) const = default;
};

template <typename T>
using BrokerResult = std::expected<T, MeshBrokerError>;

// A browser enrolment the user still has to approve, as the mesh API created it.
struct PendingEnrollment {
  std::string id, account, challenge, pairing_code, fingerprint, approval_url;
  json::Json network;
  std::string network_challenge, auth_id;
  // The nine members in their order, `network` as it arrived.
  json::Json to_json() const;
};

struct MeshDevice {
  std::string id, name, tailnet_ip;
  std::optional<std::string> tailnet_ip_v6;
  std::string platform, client_version;
  std::int64_t registered_at = 0, last_seen = 0;
  bool online = false;
  std::optional<std::string> pubkey_sha256;
  void write_json(json::JsonWriter& w) const;
};

struct MeshBrokerStatus {
  bool healthy = false;
  std::optional<std::string> login_server;
  bool feature_enabled = false;
  std::optional<std::string> headscale_error;
  std::string to_json() const;
};

// Record readers of the reply data; the error is the JSON reader's text.
Result<PendingEnrollment> read_pending_enrollment(const json::Json& v);
Result<std::vector<MeshDevice>> read_device_list(const json::Json& v);
Result<MeshBrokerStatus> read_broker_status(const json::Json& v);
// {account, login_server}
Result<std::pair<std::string, std::string>> read_enrollment_configuration(const json::Json& v);

// Fixed texts the coordination service checks the signatures against.
inline constexpr std::string_view kDeviceHeartbeatLabel = "kestrune-mesh-device-v1";
inline constexpr std::string_view kCancellationLabel = "kestrune-mesh-cancel-v1";

class MeshBroker {
 public:
  // Logs the client id it sends (the device id). When no HTTP client can be made, init_error()
  // says why and the broker must not be used (start-up stops on it).
  explicit MeshBroker(BrokerBase base);
  const BrokerBase& base() const { return base_; }
  const std::optional<std::string>& init_error() const { return init_error_; }

  static MeshBrokerError map_http_error(std::uint16_t status, std::string_view body);
  // Heartbeat outcomes and key-fetch failures as the authority refresh weighs them.
  static mesh_ssh::RefreshError authority_refresh_error(const MeshBrokerError& e);
  // Whether a cancellation that failed so can never be accepted: the backend refused it for
  // good (a 4xx other than 408 and 429), or it cannot even be sent (its id or origin).
  static bool cancellation_refused_for_good(const MeshBrokerError& e);

  std::optional<std::string> regional_origin() const;
  std::string origin() const;

  BrokerResult<json::Json> get(const std::string& url) const;
  BrokerResult<json::Json> post(const std::string& url, const json::Json& body) const;

  // The signed heartbeat body: reserves the next enrolment counter first, so a failure later
  // still uses it up.
  static BrokerResult<json::Json> build_signed_heartbeat(const std::filesystem::path& state_dir,
                                                         const std::string& account, bool platform_opt_out,
                                                         bool serving);
  // A stop request (the refresh loop ending at an account change) ends either request in flight.
  BrokerResult<void> heartbeat(const std::filesystem::path& state_dir, const std::string& account, bool serving,
                               bool platform_opt_out, std::stop_token stop = {}) const;
  BrokerResult<std::vector<std::string>> authorized_keys(bool include_platform, std::stop_token stop = {}) const;
  // Sent to the origin the enrolment was made on, without the session.
  BrokerResult<json::Json> cancel_enrollment_at(const std::string& origin, const std::string& id,
                                                const std::string& account, const std::string& signature) const;
  // The account's mesh security events after a cursor: the envelope's data as the service
  // sent it, its text unchanged (member order, number forms, escapes).
  BrokerResult<std::string> security_events(std::uint64_t cursor, const std::string& account) const;
  BrokerResult<void> acknowledge_security_events(const std::string& account, std::uint64_t cursor) const;
  // Sends every queued cancellation once; only a queue that cannot be listed fails.
  // Sends each queued cancellation: an accepted one is retired, one refused for good is retired
  // with a warning, one that failed for now stays queued.
  BrokerResult<void> retry_cancellations(const std::filesystem::path& queue_dir) const;

  BrokerResult<MeshBrokerStatus> status() const;
  BrokerResult<std::vector<MeshDevice>> list_devices() const;
  // The node id goes into the path as one percent-encoded segment.
  BrokerResult<void> revoke_device(const std::string& node_id) const;
  BrokerResult<std::pair<std::string, std::string>> enrollment_configuration() const;
  BrokerResult<PendingEnrollment> create_enrollment(const json::Json& body) const;
  BrokerResult<std::string> enrollment_state(const std::string& id, const std::string& signature) const;
  BrokerResult<void> network_enrollment_proof(const std::string& id, const std::string& proof,
                                              const std::string& signature) const;
  // op: "proof", "redeem" or "cancel".
  BrokerResult<void> enrollment_proof(const std::string& id, const std::string& op, const std::string& signature) const;
  // True while the backend knows the device; false once it reports the device revoked.
  BrokerResult<bool> validate_device(const std::string& device_id, const std::string& signature) const;
  BrokerResult<json::Json> cancel_enrollment(const std::string& id, const std::string& account,
                                             const std::string& signature) const;

 private:
  BrokerResult<json::Json> send(const std::string& method, const std::string& url,
                                const std::optional<json::Json>& body, std::stop_token stop = {}) const;
  BrokerResult<json::Json> send_with(const SessionRequest& session, const std::string& method, const std::string& url,
                                     const std::optional<json::Json>& body, std::stop_token stop = {}) const;
  static BrokerResult<json::Json> handle_response(const http::Response& resp, const SessionRequest* session);
  BrokerResult<http::Response> exchange(const SessionRequest& session, const std::string& method,
                                        const std::string& url, const std::optional<json::Json>& body,
                                        std::stop_token stop) const;

  BrokerBase base_;
  std::shared_ptr<http::Client> http_;
  std::optional<std::string> init_error_;
};

}  // namespace kt

// The vault rotation route family of the stand-in: approval requests for a password change or
// a reset ("requests", "requests/<id>/status", "requests/<id>/cancel"), the rotation itself
// ("begin", "inventory", "fields", "commit", "abort") over the sealed values of the sync
// family's records, and the approved reset ("/api/terminal/vault/reset"). A commit or reset
// publishes the new generation in the account's settings document, retires the old vault id
// and reports the change in every pull ("vault_rotation", "retired_vault_ids").
//
// The browser approval page does not exist here: tests approve, reject or expire a request
// through the methods below, or over HTTPS through the control routes
//   POST /__standin/rotation/approve {request_id}   POST /__standin/rotation/reject {request_id}
//   POST /__standin/rotation/expire  {request_id}   GET  /__standin/rotation/requests
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/sync_routes.hpp"

namespace kt::standin {

class RotationRoutes {
 public:
  static constexpr const char* kBase = "/api/terminal/vault/rotation/";
  static constexpr const char* kResetPath = "/api/terminal/vault/reset";

  RotationRoutes(Backend& backend, AuthRoutes& auth, SyncRoutes& sync);

  struct ApprovalRequest {
    std::string id;
    std::string account;
    std::string kind;  // "rotation" or "reset"
    std::string secret_hash;
    std::string state = "pending";
    std::string grant;
    std::string rotation_id;
    std::string label;
    nlohmann::json blocking_devices = nlohmann::json::array();
  };

  // The approval page's origin (the canonical service origin by default).
  void set_approval_origin(std::string origin);
  std::optional<ApprovalRequest> latest_request() const;
  std::optional<ApprovalRequest> request(const std::string& id) const;
  bool approve(const std::string& id);
  bool reject(const std::string& id);
  bool expire(const std::string& id);
  // Makes the next pulls of the account report a rotation under way (as another device's would).
  void set_rotating(const std::string& account, bool on, std::optional<std::string> label = {});
  // Answers "requests" with HTTP 400, as a backend that does not know reset requests does.
  void set_reset_requests_unknown(bool on);
  // The commits and resets the family applied, in order.
  std::size_t commits() const;

  // The world kept from one run to the next (StateFile): each account's retired vaults and last vault change.
  nlohmann::json save_state() const;
  void load_state(const nlohmann::json& state);


 private:
  struct Rotation {
    std::string id;
    std::string request_id;
    std::string old_vault_id;
    nlohmann::json new_meta;
    // (store, entity, path JSON) -> new value
    std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::string, std::string>> staged;
  };
  struct AccountState {
    bool rotating = false;
    std::optional<std::string> label;
    std::vector<std::string> retired;
    nlohmann::json last_transition;  // null until a change
    std::optional<Rotation> rotation;
  };

  Reply handle(const Request& req, const std::string& suffix);
  Reply handle_reset(const Request& req);
  Reply request_route(const Request& req, const std::string& id, const std::string& action);
  void add_request_routes(const std::string& id);
  std::optional<std::string> account_of(const Request& req) const;
  nlohmann::json inventory(const std::string& account) const;
  void publish_meta(const std::string& account, const nlohmann::json& meta);

  Backend& backend_;
  AuthRoutes& auth_;
  SyncRoutes& sync_;
  mutable std::mutex mu_;
  std::string approval_origin_;
  std::map<std::string, ApprovalRequest> requests_;
  std::string latest_;
  std::map<std::string, AccountState> accounts_;
  bool reset_requests_unknown_ = false;
  std::size_t commits_ = 0;
  std::uint64_t counter_ = 0;
};

}  // namespace kt::standin

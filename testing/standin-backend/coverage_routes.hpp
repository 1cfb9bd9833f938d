// The coverage route family of the stand-in: POST /api/terminal/vault/coverage/{status, begin,
// inventory, fields, commit, abort} over a per-account coverage policy and at most one open
// operation. The inventory lists the plain command texts of the account's hosts and snippets
// in the sync family's world (and, for hosts whose startup command is also in their list, a
// clear of the scalar); "fields" writes the new values into those records; "commit" turns the
// policy active once no plain command text is left. Pull results of the sync family carry the
// policy as "vault_coverage". Failures answer {"status":-1,"detail":<reason>}. Tests set the
// policy, the devices' readiness and the operation's state, and read the fields received.
// Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/sync_routes.hpp"

namespace kt::standin {

class CoverageRoutes {
 public:
  static constexpr const char* kPrefix = "/api/terminal/vault/coverage/";
  CoverageRoutes(Backend& backend, AuthRoutes& auth, SyncRoutes& sync);

  static nlohmann::json disabled_policy();
  static nlohmann::json active_policy();
  void set_policy(const std::string& account, nlohmann::json policy);
  nlohmann::json policy(const std::string& account) const;
  // Reported as "readiness.ready" (default true).
  void set_devices_ready(bool ready);
  // The open operation ({"operation_id", "state", "secret_hash"}), or none.
  std::optional<nlohmann::json> operation(const std::string& account) const;
  void set_operation(const std::string& account, std::optional<nlohmann::json> op);
  // Every field update received, in order.
  std::vector<nlohmann::json> fields_received() const;
  // The next request of `action` is carried out, then its reply is cut: the connection is reset
  // before the body ends, so the client never learns the outcome.
  void cut_next_reply(const std::string& action);

 private:
  struct World {
    nlohmann::json policy = disabled_policy();
    std::optional<nlohmann::json> op;
  };
  Reply handle(const std::string& action, const Request& req);
  nlohmann::json inventory(const std::string& account) const;

  AuthRoutes& auth_;
  SyncRoutes& sync_;
  mutable std::mutex mu_;
  std::map<std::string, World> worlds_;
  bool ready_ = true;
  std::vector<nlohmann::json> fields_;
  std::set<std::string> cut_;
};

}  // namespace kt::standin

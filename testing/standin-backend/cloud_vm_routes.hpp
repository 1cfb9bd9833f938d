// The cloud-VM route family of the stand-in: the account's VM list with its limit, renaming a
// VM, and registering a device key for SSH access to one (the named VM, else the account's first).
// The account is the session cookie's (AuthRoutes); without one the routes answer 401
// {"status":-5}. Tests seed VMs, read the keys that were registered, and script any other reply
// on the Backend. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"

namespace kt::standin {

class CloudVmRoutes {
 public:
  static constexpr const char* kListPath = "/api/skerrow/vm/status";
  static constexpr const char* kRenamePath = "/api/skerrow/vm/set_display_name";
  static constexpr const char* kKeysPath = "/api/skerrow/vm/ssh_authorized_keys";

  CloudVmRoutes(Backend& backend, AuthRoutes& auth);

  // VMs as the service lists them (objects with "vm_name", "status", "public_ip", ...).
  void set_vms(const std::string& account, std::vector<nlohmann::json> vms);
  std::vector<nlohmann::json> vms(const std::string& account) const;
  void set_max_instances(const std::string& account, std::int64_t max);
  // The bodies of the accepted key registrations, in order.
  std::vector<nlohmann::json> registered_keys(const std::string& account) const;

 private:
  struct World {
    std::vector<nlohmann::json> vms;
    std::int64_t max = 1;
    std::vector<nlohmann::json> keys;
  };
  std::optional<std::string> account_of(const Request& r) const;
  Reply list(const Request& r);
  Reply rename(const Request& r);
  Reply register_key(const Request& r);

  AuthRoutes& auth_;
  mutable std::mutex mu_;
  std::map<std::string, World> worlds_;
};

}  // namespace kt::standin

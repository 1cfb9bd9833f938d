// What the mesh and share brokers share: the base URL of their API, the account service and
// the path registry, and the device id they send as their client id.
#pragma once

#include <memory>
#include <string>

namespace kt {

class AuthService;
class AppPaths;

struct BrokerBase {
  std::string base_url;
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<AppPaths> paths;
  std::string client_id;
};

}  // namespace kt

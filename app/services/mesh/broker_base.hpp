// What the mesh and share brokers share: the base URL of their API, the account service and
// the path registry, the device id they send as their client id, and the pieces of their one
// request path (the request head, and what a refusal's body says). Pure helpers; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/env/http_client.hpp"
#include "kt/json.hpp"

namespace kt {

class AuthService;
class AppPaths;
struct SessionRequest;

struct BrokerBase {
  std::string base_url;
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<AppPaths> paths;
  std::string client_id;
};

// A request on the session's origin with the head every broker call carries, in this order:
// Cookie, Content-Type (only with a body), KS-AppId, KS-Client-Id, KS-Version, KS-Channel and a
// fresh KS-Request-Id; the body, when there is one.
http::RequestBuilder broker_request(std::shared_ptr<http::Client> client, const SessionRequest& session,
                                    std::string_view client_id, std::string method, const std::string& url,
                                    const std::optional<std::string>& body);

// A non-negative JSON integer member of an object, taken modulo 2^32.
std::optional<std::uint32_t> low32_member(const json::Json& o, const char* key);

// A refusal's body described without repeating it: "json_array", "json_object", "json_scalar"
// or "non_json".
const char* body_shape(const json::Json& parsed_or_discarded);

}  // namespace kt

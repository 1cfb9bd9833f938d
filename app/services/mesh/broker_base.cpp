/*
 * Builds the request head the brokers share and reads small facts out of their replies. Nothing is
 * kept between calls.
 */
#include "app/services/mesh/broker_base.hpp"

#include "app/env/app_identity.hpp"
#include "app/env/session_request.hpp"
#include "pellet_kit.hpp"

namespace kt {

http::RequestBuilder broker_request(std::shared_ptr<http::Client> client, const SessionRequest& session,
                                    std::string_view client_id, std::string method, const std::string& url,
                                    const std::optional<std::string>& body) {
  // Generated per call, so a request built again for a retry carries a new id.
  const std::string request_id = pellet_kit::id::session::generate_session_id();
  http::RequestBuilder b(std::move(client), std::move(method), session.api_url(url));
  b.header("Cookie", session.cookie);
  // Tested apart from the body below to keep the header order; a present but empty body still gets
  // the type.
  if (body) b.header("Content-Type", "application/json");
  b.header("KS-AppId", kAppIdentifier)
      .header("KS-Client-Id", client_id)
      .header("KS-Version", kAppVersion)
      .header("KS-Channel", kAppChannel)
      .header("KS-Request-Id", request_id);
  if (body) b.body(*body);
  b.body_limit(kMaxBrokerReplyBytes);
  return b;
}

std::optional<std::uint32_t> low32_member(const json::Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // Keeps the low 32 bits instead of refusing a large value: 4294967301 (2^32 + 5) gives 5.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xffffffffu);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xffffffffu);
  return std::nullopt;
}

const char* body_shape(const json::Json& v) {
  // Discarded comes first, since such a value would otherwise end up as json_scalar.
  return v.is_discarded() ? "non_json" : v.is_array() ? "json_array" : v.is_object() ? "json_object" : "json_scalar";
}

}  // namespace kt

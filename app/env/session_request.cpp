#include "app/env/session_request.hpp"

#include "app/env/api_origin.hpp"
#include "kt/json.hpp"

namespace kt {

SessionRequest SessionRequest::make(std::uint64_t generation, std::string_view session_id,
                                    SessionReplyObserver on_reply) {
  SessionRequest r;
  r.on_reply = std::move(on_reply);
  r.cookie = "session_id=" + std::string(session_id);
  r.generation = generation;
  return r;
}

std::string SessionRequest::api_url(std::string_view url) const {
  if (!api_origin) return std::string(url);
  if (is_regional_origin(*api_origin, ApiEnv::Prod) || is_regional_origin(*api_origin, ApiEnv::Dev))
    return rebase(url, *api_origin);
  return std::string(kRegionalSessionPaused);
}

void SessionRequest::observe(std::uint16_t status, std::string_view body, bool is_login_probe) const {
  if (on_reply) on_reply(*this, status, body, is_login_probe);
}

bool session_expired(std::uint16_t status, std::string_view body, bool is_login_probe) {
  if (status != 401 && !(status == 200 && is_login_probe)) return false;
  // The reader every reply is read with: a body it refuses (a repeated key among them) ends
  // nothing, whatever a lenient reading would make of it.
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const json::Json& v = *parsed;
  if (status == 401) {
    auto it = v.find("status");
    // A non-negative number is held unsigned, and 2^64 - 5 read as signed would be -5.
    return it != v.end() && it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() == -5;
  }
  auto data = v.find("data");
  if (data == v.end() || !data->is_object()) return false;
  auto login = data->find("is_login");
  return login != data->end() && login->is_boolean() && !login->get<bool>();
}

}  // namespace kt

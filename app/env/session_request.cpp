#include "app/env/session_request.hpp"

#include "app/env/api_origin.hpp"
#include "app/env/login_state.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"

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

Result<LoginState> read_login_state(std::string_view body) {
  auto parsed = json::parse_within(body, {.max_tree_bytes = json::small_reply_tree_limit(kMaxLoginStateBytes)});
  if (!parsed) return std::unexpected(parsed.error());
  const json::Json& v = *parsed;
  if (!v.is_object()) return fail(json::invalid_type(v, "struct IsLoginResponse"));
  // A status that is there must say success; "0", 0.0, null or true say nothing a reader may
  // guess at.
  if (auto st = v.find("status"); st != v.end()) {
    if (!st->is_number_integer()) return fail(json::invalid_type(*st, "status 0"));
    if (st->get<std::int64_t>() != 0) return fail(json::invalid_value(*st, "status 0"));
  }
  LoginState out;
  auto data = v.find("data");
  if (data == v.end() || data->is_null()) return out;
  if (!data->is_object()) return fail(json::invalid_type(*data, "struct IsLoginData"));
  out.has_data = true;
  if (auto it = data->find("is_login"); it != data->end()) {
    if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
    out.is_login = it->get<bool>();
  }
  for (auto [key, field] : {std::pair{"tolven_id", &out.tolven_id}, std::pair{"tolven_email", &out.email},
                            std::pair{"tolven_name", &out.user_name}}) {
    auto it = data->find(key);
    if (it == data->end() || it->is_null()) continue;
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    *field = it->get<std::string>();
  }
  return out;
}

bool session_expired(std::uint16_t status, std::string_view body, bool is_login_probe) {
  if (status != 401 && !(status == 200 && is_login_probe)) return false;
  if (status == 200) {
    auto state = read_login_state(body);
    return state && state->is_login == false;
  }
  // The reader every reply is read with: a body it refuses (a repeated key among them) ends
  // nothing, whatever a lenient reading would make of it.
  // Any client's reply comes here, up to its own bound: only `status` is built.
  static constexpr std::string_view kStatus[] = {"status"};
  auto parsed = json::parse_within(
      body, {.max_tree_bytes = json::small_reply_tree_limit(kMaxLoginStateBytes), .top_members = kStatus});
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("status");
  // A non-negative number is held unsigned, and 2^64 - 5 read as signed would be -5.
  return it != parsed->end() && it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() == -5;
}

}  // namespace kt

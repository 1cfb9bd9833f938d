// Code and token exchange, and the session probe (GET /api/is_login).
#include <nlohmann/json.hpp>

#include "app/env/http_builders.hpp"
#include "app/env/login_state.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/region_directory.hpp"
#include "app/env/response_shape.hpp"
#include "app/services/account/auth_login.hpp"
#include "app/utils/url.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"
#include "kt/json_discarded.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

// An exchange's reply within its tree budget; a discarded value where it is not JSON, which the
// exchange reads as a reply without a session.
Result<json::Json> read_exchange_reply(std::string_view body) {
  // The parse is held to a tree limit derived from the login reply limit. Its two kinds of failure
  // are kept apart: a refusal over the tree size goes back as an error, while other bad JSON
  // becomes a discarded value. If both were discarded, exchange_code could take an oversized reply
  // with a good status as one that promotes the temporary session.
  auto v = json::parse_within(body, {.max_tree_bytes = json::small_reply_tree_limit(auth_login::kMaxLoginReplyBytes)});
  if (!v && json::is_tree_refusal(v.error().message)) return std::unexpected(v.error());
  return v ? std::move(*v) : json::Json(json::Json::value_t::discarded);
}

// Accepts tab and the bytes 32 to 126, so one control byte, DEL (127) or byte from 128 up refuses
// the whole value. An empty value passes.
bool visible(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Keeps the Set-Cookie values in the order header_values gives them. A value with an unprintable
// byte is dropped whole, so the session id search below doesn't see it.
std::vector<std::string> session_cookies(const http::Response& r) {
  std::vector<std::string> out;
  for (const auto& v : http::header_values(r.headers, "set-cookie"))
    if (visible(v)) out.push_back(v);
  return out;
}

Result<http::Response> login_get(const std::string& url, const std::optional<std::string>& cookie,
                                 const std::shared_ptr<http::Client>& client, std::stop_token cancel) {
  return send_native(auth_login::request(client, url, cookie, std::move(cancel)));
}

// A discarded value from read_exchange_reply is not an object, so it ends here as "no id", as does
// a session_id that isn't a string.
std::optional<std::string> json_session_id(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("session_id");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Trades a callback token for a session id. The id is looked for in Set-Cookie first and in the
// JSON body only after that, and the status is checked between the two.
Result<Exchanged> exchange_sso_token(const std::optional<std::string>& origin, const std::string& token,
                                     const std::optional<std::string>& verifier, std::stop_token cancel) {
  std::string base = service_origin();
  if (origin) {
    // The token goes into the request URL, so a given origin must pass the regional check before a
    // client is even built. Without an origin the request goes to service_origin().
    if (!is_regional_origin(*origin, ApiEnv::Prod)) return fail("Regional session paused");
    base = *origin;
  }
  std::string u = base + "/api/auth?json_response=1&token=" + url::percent_encode_unreserved(token);
  if (verifier) u += "&code_verifier=" + url::percent_encode_unreserved(*verifier);
  // The line is a fixed text, not the built URL, because that URL carries the token and perhaps
  // the code verifier.
  LOG_INFO("[Auth] SSO token exchange: GET /api/auth?token=REDACTED");
  auto client = create_http_client_with_cookies();
  if (!client) return std::unexpected(client.error());
  auto resp = login_get(u, std::nullopt, *client, std::move(cancel));
  if (!resp) return failf("SSO token exchange request failed: {}", resp.error().message);
  const std::string status = http::status_text(resp->status);
  LOG_INFO("[Auth] SSO token exchange status:{}", status);
  // A reply past its bound fails, as every other reply does; nothing of it is taken.
  if (resp->body_state != http::BodyState::Complete)
    return failf("SSO token exchange request failed: {}", resp->body_error);
  for (const auto& sc : session_cookies(*resp)) {
    if (auto id = extract_session_id(sc)) {
      LOG_INFO("[Auth] SSO token exchange got session_id from Set-Cookie");
      return Exchanged{false, *id};
    }
  }
  const std::string body = resp->text();
  if (!resp->ok()) {
    // The log and the error get the description from response_shape, such as "json_object", rather
    // than the body, which may hold a session id.
    LOG_ERROR("[Auth] SSO token exchange failed status:{} body:{}", status, response_shape::describe(body));
    return failf("SSO token exchange failed status:{}", status);
  }
  auto read = read_exchange_reply(body);
  if (!read) return failf("SSO token exchange failed: {}", read.error().message);
  if (auto id = json_session_id(*read)) {
    LOG_INFO("[Auth] SSO token exchange got session_id from JSON body");
    return Exchanged{false, *id};
  }
  return failf("SSO token exchange: no session_id found. status:{} body:{}", status, response_shape::describe(body));
}

// Trades an authorization code for a session, or for the origin of another region. The order of
// the checks matters: region redirect, then a new id from Set-Cookie, then the temporary session,
// then the JSON body.
Result<Exchanged> exchange_code(const std::string& provider, const std::string& code,
                                const std::optional<std::string>& state, const std::optional<std::string>& temp,
                                std::stop_token cancel) {
  // The provider is joined to the URL unescaped, which works because this branch admits just the
  // two literal names. Other providers go to /api/auth and are not named in the request.
  std::string u = (provider == "apple" || provider == "google")
                      ? service_origin() + "/api/app_auth?json_response=1&from=terminal&provider=" + provider +
                            "&code=" + url::percent_encode_unreserved(code)
                      : service_origin() + "/api/auth?json_response=1&code=" + url::percent_encode_unreserved(code);
  if (state) u += "&state=" + url::percent_encode_unreserved(*state);
  LOG_INFO("[Auth] Code exchange started provider:{}", provider);
  LOG_INFO("[Auth] Step4 has_temp_session:{}", temp ? "true" : "false");
  std::optional<std::string> cookie;
  // The temporary session goes along as the cookie, so the server can tie the code to it. A reply
  // with a good status and no other id then means that this same id is now the session.
  if (temp) cookie = "session_id=" + *temp;
  auto client = create_http_client_with_cookies();
  if (!client) return std::unexpected(client.error());
  auto resp = login_get(u, cookie, *client, std::move(cancel));
  if (!resp) return failf("Code exchange failed: {}", resp.error().message);
  const std::string status = http::status_text(resp->status);
  LOG_INFO("[Auth] Step4 status:{}", status);
  // A reply past its bound fails: going on with the temporary session or a cookie would take a
  // reply that was never read whole.
  if (resp->body_state != http::BodyState::Complete) return failf("Code exchange failed: {}", resp->body_error);
  const auto cookies = session_cookies(*resp);
  LOG_INFO("[Auth] Step4 set_cookie_count:{}", cookies.size());
  const std::string body = resp->text();
  const std::string shape = response_shape::describe(body);
  LOG_INFO("[Auth] Step4 body:{}", shape);
  // A reply too large to read may hold a region's redirect: nothing of it is guessed at.
  auto read = read_exchange_reply(body);
  if (!read) return failf("Code exchange failed: {}", read.error().message);
  const auto& v = *read;

  // The redirect is looked at before the cookies and the temporary session. Otherwise a reply that
  // sends the user to another region, but also sets a cookie, would be taken as a finished login
  // here.
  if (v.is_object()) {
    auto st = v.find("status");
    if (st != v.end() && st->is_string() && st->get<std::string>() == "region_redirect") {
      std::string redirect;
      // A missing or non-string redirect_url leaves the text empty. The result of resolve is
      // dropped on purpose: regional_login_origin alone decides whether the login may go on, and a
      // refusal ends it.
      if (auto r = v.find("redirect_url"); r != v.end() && r->is_string()) redirect = r->get<std::string>();
      if (auto parsed = url::parse(redirect); parsed && parsed->host)
        (void)RegionDirectory::instance().resolve(*parsed->host, ApiEnv::Prod);
      auto origin = regional_login_origin(redirect, ApiEnv::Prod, "/api/regional_login");
      if (!origin) return fail("Login failed: untrusted region redirect");
      LOG_INFO("[Auth] Step4 region_redirect host:{}", region_host(*origin).value_or(""));
      // With true as the first member, the second holds the region's origin and not a session id,
      // so a caller must test the flag before using the text.
      return Exchanged{true, *origin};
    }
  }
  for (const auto& sc : cookies) {
    auto hit = extract_session_id(sc);
    if (!hit) continue;
    LOG_INFO("[Auth] Step4 found session_id in Set-Cookie (same_as_temp:{})", temp && *hit == *temp ? "true" : "false");
    // An id equal to the temporary one is passed over, so that a later cookie can still win. With
    // temp "A" and the cookies "A" then "B", the result is "B". With "A" alone the loop ends
    // without a result, and the check below takes "A" if the status is good.
    if (!temp || *hit != *temp) {
      LOG_INFO("[Auth] Step4 using new permanent session_id from Set-Cookie");
      return Exchanged{false, *hit};
    }
  }
  // The temporary session is kept only on a good status. After an error status the JSON body is
  // the last place searched.
  if (resp->ok() && temp) {
    LOG_INFO("[Auth] Step4 using promoted temp session_id");
    return Exchanged{false, *temp};
  }
  if (auto id = json_session_id(v)) {
    LOG_INFO("[Auth] Step4 using session_id from JSON body");
    return Exchanged{false, *id};
  }
  return failf("No session_id from code exchange. status:{} body:{}", status, shape);
}

}  // namespace

// A session_id in the callback wins over a token, and a token over a code. The first needs no
// request at all. The origin and verifier serve the token path alone, while state and the
// temporary session serve the code path alone. A callback without a provider falls back to the one
// the attempt was started with.
Result<Exchanged> exchange_callback(const CallbackParams& p, const PendingAttempt& pending,
                                    const std::optional<std::string>& origin,
                                    const std::optional<std::string>& verifier) {
  if (p.session_id) return Exchanged{false, *p.session_id};
  if (p.token) return exchange_sso_token(origin, *p.token, verifier, pending.cancel);
  if (!p.code) return fail("No code, token, or session_id in callback");
  return exchange_code(p.provider.value_or(pending.provider), *p.code, p.state, pending.temp_session_id,
                       pending.cancel);
}

// Asks the server whether the session in ctx is logged in, and returns the user's details if so. A
// missing is_login counts as false, so success needs an explicit true.
Result<UserInfo> validate_session(const SessionRequest& ctx, std::stop_token cancel) {
  const std::string u = ctx.api_url(service_origin() + "/api/is_login");
  LOG_INFO("[Auth] Step5 GET {}", u);
  auto client = create_http_client_with_timeout(10);
  if (!client) return failf("Client build failed: {}", client.error().message);
  http::RequestBuilder b(*client, "GET", u);
  for (const auto& [k, v] : auth_login::build_headers(ctx.cookie)) b.header(k, v);
  b.cancel_on(std::move(cancel));
  b.body_limit(kMaxLoginStateBytes);
  auto resp = send_native(std::move(b));
  if (!resp) return failf("User info request failed: {}", resp.error().message);
  LOG_INFO("[Auth] Step5 status:{}", http::status_text(resp->status));
  if (resp->body_state != http::BodyState::Complete) return fail(resp->body_error);
  // The reply is handed to observe before the status check, so that error replies are seen there
  // too. An incomplete body has already returned above and is not observed.
  ctx.observe(resp->status, resp->body, true);
  if (!resp->ok()) return failf("User info HTTP {}", resp->status);

  // The bytes as received, read as the expiry test read them: a lossy copy would mend what it
  // refused, and only a well-formed reply may say the session is over.
  auto state = read_login_state(resp->body);
  if (!state) return failf("User info parse failed: {}", state.error().message);
  if (!state->has_data) return fail("No data in is_login response");
  if (!state->is_login.value_or(false)) return fail("Session not valid (is_login=false)");
  UserInfo info;
  info.tolven_id = std::move(state->tolven_id);
  info.email = std::move(state->email);
  info.user_name = std::move(state->user_name);
  return info;
}

}  // namespace kt

/*
 * Turns create, list and revoke into HTTP requests and each outcome into a value or a
 * ShareBrokerError. Calls without a session first take one from the auth service, and those given
 * a session skip that step; both end in send_with, which sends the request and hands the reply to
 * handle_response. A request that yields no reply becomes Network. A payload that passes the
 * envelope but not the record reader becomes Serialization.
 */
#include "app/services/share/share_broker.hpp"

#include <stdexcept>

#include "app/env/http_builders.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/session_request.hpp"
#include "app/services/account/auth_service.hpp"
#include "kt/json_discarded.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

using K = ShareBrokerError::Kind;

ShareBrokerError err(K kind, std::string text = {}, std::uint32_t value = 0) {
  return ShareBrokerError{kind, std::move(text), value};
}

constexpr std::string_view kCreatePath = "/api/terminal/share/create";
constexpr std::string_view kListPath = "/api/terminal/share/list";
constexpr std::string_view kRevokePath = "/api/terminal/share/revoke";

}  // namespace

std::string ShareBrokerError::to_string() const {
  switch (kind) {
    case K::NotAuthenticated: return "not authenticated";
    case K::QuotaExceeded: return fmt::format("active share quota exceeded (limit {})", value);
    case K::RateLimited: return fmt::format("rate limited \u2014 retry in {}s", value);
    case K::NotFound: return "share not found";
    case K::StoreUnavailable: return "share store unavailable";
    case K::Server: return "server error: " + text;
    case K::Network: return "network error: " + text;
    case K::Serialization: return "serialization error: " + text;
  }
  // Reached only when kind holds a number outside the enumeration; the text is then empty, while
  // code() answers "server_error".
  return {};
}

std::string_view ShareBrokerError::code() const {
  switch (kind) {
    case K::NotAuthenticated: return "not_authenticated";
    case K::QuotaExceeded: return "quota_exceeded";
    case K::RateLimited: return "rate_limited";
    case K::NotFound: return "not_found";
    case K::StoreUnavailable: return "store_unavailable";
    case K::Server: return "server_error";
    case K::Network: return "network_error";
    case K::Serialization: return "serialization_error";
  }
  return "server_error";
}

std::string share_token_prefix(std::string_view token) {
  if (token.size() <= 8) return std::string(token);
  // token[8] is the first byte left out. In "abcdef€xyz" the sign fills bytes 6 to 8, so end walks
  // from 8 over 7 to the lead byte at 6 and "abcdef" remains.
  std::size_t end = 8;
  // Step back over continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(token[end]) & 0xC0) == 0x80) --end;
  return std::string(token.substr(0, end));
}

ShareBroker::ShareBroker(BrokerBase base, std::chrono::milliseconds request_limit)
    : base_(std::move(base)), request_limit_(request_limit) {
  // The client factory takes whole seconds, so the limit is rounded up: 15000 ms gives 15 and 300
  // ms gives 1, where plain division would give 0. send_with sets the exact limit on each request.
  const auto secs = static_cast<std::uint64_t>((request_limit_.count() + 999) / 1000);
  auto client = create_http_client_with_timeout(secs);
  if (!client) {
    init_error_ = client.error().message;
    return;
  }
  http_ = std::move(*client);
  LOG_INFO("[ShareBroker] init client_id:{}", base_.client_id);
}

ShareBrokerError ShareBroker::map_http_error(std::uint16_t status, std::string_view body) {
  // A body that fails to parse or needs a tree over the bound becomes a discarded value, so the
  // status still decides the kind.
  auto read = json::parse_within(body, {.max_tree_bytes = kMaxBrokerReplyTree});
  auto parsed = read ? std::move(*read) : json::Json(json::Json::value_t::discarded);
  const bool is_json = !parsed.is_discarded();
  switch (status) {
    case 401: return err(K::NotAuthenticated);
    case 404: return err(K::NotFound);
    case 409:
      if (is_json && parsed.is_object()) {
        auto e = parsed.find("error");
        // Only this error code makes a 409 a quota error; another conflict breaks out to Server.
        // Without a usable limit the value is 5.
        if (e != parsed.end() && e->is_string() && e->get<std::string>() == "share_quota_exceeded")
          return err(K::QuotaExceeded, {}, low32_member(parsed, "limit").value_or(5));
      }
      break;
    case 429: return err(K::RateLimited, {}, is_json ? low32_member(parsed, "retry_after").value_or(60) : 60);
    case 503: return err(K::StoreUnavailable);
    default: break;
  }
  // The text carries the shape of the body and not its content: a 502 with "[]" gives "HTTP 502:
  // json_array".
  return err(K::Server, fmt::format("HTTP {}: {}", status, body_shape(parsed)));
}

// On failure envelope_error is given both ways to build a ShareBrokerError: from a kind with its
// detail, or from the HTTP status and body.
ShareResult<json::Json> ShareBroker::handle_response(const http::Response& resp, const SessionRequest& session) {
  auto data = read_envelope<std::int32_t>(resp, &session, true);
  if (data) return std::move(*data);
  return std::unexpected(envelope_error<K>(
      std::move(data.error()), resp, [](K k, std::string detail) { return err(k, std::move(detail)); },
      &ShareBroker::map_http_error));
}

ShareResult<json::Json> ShareBroker::send(const std::string& method, std::string_view path,
                                          const std::optional<std::string>& body, std::stop_token cancel) const {
  // The session is taken once per call, so the request and the reading of its reply use the same
  // one even if the account changes meanwhile. A null auth service counts as signed out.
  auto ctx = base_.auth ? base_.auth->request_context() : std::nullopt;
  if (!ctx) return std::unexpected(err(K::NotAuthenticated));
  return send_with(*ctx, method, path, body, std::move(cancel));
}

ShareResult<json::Json> ShareBroker::send_with(const SessionRequest& ctx, const std::string& method,
                                               std::string_view path, const std::optional<std::string>& body,
                                               std::stop_token cancel) const {
  auto b = broker_request(http_, ctx, base_.client_id, method, base_.base_url + std::string(path), body);
  b.timeout(request_limit_);
  // A default stop_token can never be stopped, so create and list, which pass {}, skip this hook.
  if (cancel.stop_possible()) b.cancel_on(cancel);
  auto sent = send_native(std::move(b));
  // The time limit and a stop request also end here, so both are reported as Network, like a lost
  // connection.
  if (!sent) return std::unexpected(err(K::Network, sent.error().message));
  return handle_response(*sent, ctx);
}

ShareResult<share::CreateShareResponse> ShareBroker::create(const share::CreateShareRequest& request) const {
  auto ctx = base_.auth ? base_.auth->request_context() : std::nullopt;
  if (!ctx) return std::unexpected(err(K::NotAuthenticated));
  return create_as(*ctx, request);
}

ShareResult<share::CreateShareResponse> ShareBroker::create_as(const SessionRequest& session,
                                                               const share::CreateShareRequest& request) const {
  // Addresses are logged as counts only; the password stays out of the line.
  LOG_INFO("[ShareBroker] create host_label:{} allow_input:{} emails:{} suffixes:{}", request.host_label,
           request.allow_input, request.allowed_emails.size(), request.allowed_email_suffixes.size());
  auto data = send_with(session, "POST", kCreatePath, share::to_json(request).dump(), {});
  if (!data) return std::unexpected(data.error());
  auto r = share::read_create_response(*data);
  if (!r) return std::unexpected(err(K::Serialization, r.error().message));
  return std::move(*r);
}

ShareResult<std::vector<share::ShareSummary>> ShareBroker::list() const {
  auto data = send("GET", kListPath, std::nullopt, {});
  if (!data) return std::unexpected(data.error());
  auto r = share::read_list_response(*data);
  if (!r) return std::unexpected(err(K::Serialization, r.error().message));
  LOG_INFO("[ShareBroker] list count:{}", r->size());
  return std::move(*r);
}

namespace {

std::string revoke_body(const std::string& share_token) {
  json::OrderedJson body = json::OrderedJson::object();
  body["share_token"] = share_token;
  return body.dump();
}

}  // namespace

ShareResult<void> ShareBroker::revoke(const std::string& share_token, std::stop_token cancel) const {
  LOG_INFO("[ShareBroker] revoke token:{}", share_token_prefix(share_token));
  auto data = send("POST", kRevokePath, revoke_body(share_token), std::move(cancel));
  // The payload is dropped: once the envelope holds data, its value does not matter.
  if (!data) return std::unexpected(data.error());
  return {};
}

// base_.auth is not asked, so the request still goes out when the account service holds another
// session or none.
ShareResult<void> ShareBroker::revoke_as(const SessionRequest& session, const std::string& share_token,
                                         std::stop_token cancel) const {
  LOG_INFO("[ShareBroker] revoke token:{}", share_token_prefix(share_token));
  auto data = send_with(session, "POST", kRevokePath, revoke_body(share_token), std::move(cancel));
  if (!data) return std::unexpected(data.error());
  return {};
}

}  // namespace kt

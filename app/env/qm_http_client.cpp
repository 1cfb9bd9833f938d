/*
 * Sends a request to the backend, retries sends that got no reply, and turns every outcome into a
 * QMResult. get and post feed request, which builds the URL and headers once, loops over the
 * attempts and passes the first reply to handle_response. That step stores the reply in the
 * client's fields before judging it, so status, headers and a fully read body can be looked at
 * after an error too. data_as_json works on that stored body, so it needs an earlier request. One
 * request id is shared by all requests of a client.
 */
#include "app/env/qm_http_client.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/env/app_identity.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/response_shape.hpp"
#include "app/utils/url.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"
#include "logger_qm.hpp"
#include "pellet_kit.hpp"

namespace kt {
namespace {

// The steady clock keeps the difference from going negative when the wall clock is set back, so
// the unsigned cast holds.
std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// The methods this client sends; anything else goes out as GET.
std::string wire_method(const std::string& m) {
  // The match is case sensitive, so "delete" goes out as GET. Log lines and the error's method
  // keep the caller's spelling.
  if (m == "GET" || m == "POST" || m == "PUT" || m == "DELETE") return m;
  return "GET";
}

}  // namespace

std::string QMHttpError::to_string() const { return fmt::format("QMHttpError: {} (code: {})", message, code); }

// The id is read from options_, since the parameter has been moved from by then. This relies on
// options_ being declared before request_id_ in the class, as members are initialised in
// declaration order.
QMHttpClient::QMHttpClient(QMHttpClientOptions options)
    : options_(std::move(options)),
      request_id_(options_.request_id ? *options_.request_id : pellet_kit::id::session::generate_session_id()) {}

std::string QMHttpClient::build_url(const std::string& path,
                                    const std::optional<std::map<std::string, std::string>>& query) const {
  // Without a session the path is used as it stands, so the caller must pass a full URL.
  std::string out = options_.session ? options_.session->api_url(path) : path;
  if (query && !query->empty()) {
    std::string q;
    // The map yields keys in sorted order, so equal queries give equal URLs. The pair "a b" and
    // "x&y" becomes a%20b=x%26y, which keeps the & inside the value from splitting it.
    for (const auto& [k, v] : *query) {
      if (!q.empty()) q += '&';
      q += url::percent_encode_unreserved(k) + "=" + url::percent_encode_unreserved(v);
    }
    out += "?" + q;
  }
  return out;
}

// The order of the steps decides who wins, because a later set_header replaces an earlier value of
// the same name: standard headers first, then the caller's, then the session's cookie.
http::Headers QMHttpClient::build_headers() const {
  http::Headers h;
  http::set_header(h, "User-Agent", get_user_agent());
  if (options_.app_headers) {
    http::set_header(h, "KS-AppId", std::string(kAppIdentifier));
    if (options_.client_id) http::set_header(h, "KS-Client-Id", *options_.client_id);
    http::set_header(h, "KS-Version", std::string(kAppVersion));
    http::set_header(h, "KS-Channel", std::string(kAppChannel));
    http::set_header(h, "KS-Request-Id", request_id_);
    http::set_header(h, "KS-Timestamp", options_.timestamp ? std::to_string(*options_.timestamp) : unix_seconds_text());
  }
  // A caller may override a standard header, such as KS-Channel. An entry with an invalid name or
  // value is dropped and the request still goes out.
  if (options_.headers)
    for (const auto& [k, v] : *options_.headers)
      if (http::valid_header_name(k) && http::valid_header_value(v)) http::set_header(h, k, v);
  // Set last so that a Cookie among the caller's headers cannot displace the session's own.
  if (options_.session && http::valid_header_value(options_.session->cookie))
    http::set_header(h, "Cookie", options_.session->cookie);
  return h;
}

QMResult QMHttpClient::get(const std::string& path) { return request("GET", path, std::nullopt, std::nullopt); }

// The content type is written into options_.headers, so it stays for later requests of this
// client. An explicit type wins; a body without one counts as JSON; with neither, the headers are
// left as they are.
QMResult QMHttpClient::post(const std::string& path, std::optional<std::string> body,
                            std::optional<std::string> content_type) {
  if (content_type) {
    if (!options_.headers) options_.headers.emplace();
    (*options_.headers)["Content-Type"] = *content_type;
  } else if (body) {
    if (!options_.headers) options_.headers.emplace();
    (*options_.headers)["Content-Type"] = "application/json";
  }
  return request("POST", path, std::nullopt, std::move(body));
}

QMResult QMHttpClient::request(const std::string& method, const std::string& path,
                               const std::optional<std::map<std::string, std::string>>& query,
                               std::optional<std::string> body) {
  const std::string target = build_url(path, query);
  // Built once, before the loop, so each retry repeats the same KS-Timestamp and request id.
  const http::Headers headers = build_headers();
  LOG_INFO("[QMHttpClient] {} {} | req_id={} | timeout={}ms | max_retries={}", method, target, request_id_,
           options_.timeout_ms, options_.max_retries);
  if (body) LOG_DEBUG("[QMHttpClient] Request body: {} bytes", body->size());
  const auto started = std::chrono::steady_clock::now();

  // No user agent is given here because build_headers already sets that header.
  auto client =
      http::Client::build({.user_agent = std::nullopt,
                           .timeout = std::chrono::milliseconds(static_cast<std::int64_t>(options_.timeout_ms)),
                           .redirect = same_origin_redirect()});
  // A failed build returns before the loop and is not retried.
  if (!client) {
    return std::unexpected(QMHttpError{.timeout_ms = std::nullopt,
                                       .message = fmt::format("Client build failed: {}", client.error().message),
                                       .code = std::string(kClientBuildFailed),
                                       .method = method,
                                       .url = target,
                                       .status = std::nullopt});
  }

  // max_retries counts the tries after the first: 2 gives three attempts with two pauses between
  // them.
  const std::uint32_t attempts = options_.max_retries + 1;
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(options_.retry_delay_ms)));
      LOG_WARN("[QMHttpClient] Retry {}/{} | {} {} | req_id={}", attempt, options_.max_retries, method, target,
               request_id_);
    }
    // The builder is moved into send_native, so each attempt needs a new one. The body is passed
    // from an lvalue to keep it for the next attempt.
    http::RequestBuilder b(*client, wire_method(method), target);
    for (const auto& [k, v] : headers) b.header(k, v);
    if (body) b.body(*body);
    b.body_limit(options_.body_limit);
    const auto attempt_start = std::chrono::steady_clock::now();
    auto resp = send_native(std::move(b));
    // Any reply ends the loop, a 500 included; only a send without a reply is tried again.
    if (resp) {
      const auto elapsed = ms_since(started);
      LOG_INFO("[QMHttpClient] Response | status={} | {}ms | attempt={}/{} | req_id={}", resp->status, elapsed,
               attempt + 1, attempts, request_id_);
      return handle_response(*resp, target, elapsed);
    }
    LOG_ERROR("[QMHttpClient] Request failed | error={} | {}ms | attempt={}/{} | req_id={}", resp.error().message,
              ms_since(attempt_start), attempt + 1, attempts, request_id_);
    if (attempt + 1 == attempts) {
      LOG_ERROR("[QMHttpClient] All retries exhausted | total_time={}ms | req_id={}", ms_since(started), request_id_);
      // Of the four errors, this one alone carries timeout_ms. It is the configured limit, not the
      // time spent.
      return std::unexpected(QMHttpError{.timeout_ms = options_.timeout_ms,
                                         .message = fmt::format("Request failed: {}", resp.error().message),
                                         .code = std::string(kRequestFailed),
                                         .method = method,
                                         .url = target,
                                         .status = std::nullopt});
    }
  }
  return {};  // not reached: the loop returns on its last attempt
}

QMResult QMHttpClient::handle_response(const http::Response& resp, const std::string& target,
                                       std::uint64_t elapsed_ms) {
  // These fields are set before the body is checked, so the accessors describe this reply even
  // when reading its body failed.
  url_ = resp.url;
  status_ = resp.status;
  status_text_ = http::status_text(resp.status);
  response_headers_ = resp.headers;
  ok_ = resp.ok();
  if (resp.body_state != http::BodyState::Complete) {
    return std::unexpected(QMHttpError{.timeout_ms = std::nullopt,
                                       .message = fmt::format("Read body failed: {}", resp.body_error),
                                       .code = std::string(kReadBodyFailed),
                                       .method = std::nullopt,
                                       .url = target,
                                       .status = status_});
  }
  std::string text = resp.text();
  // Runs before the ok_ test, so the session sees error replies as well, but not replies whose
  // body was cut short or too large.
  if (options_.session) options_.session->observe(resp.status, resp.body, false);
  data_ = text;
  LOG_INFO("[QMHttpClient] Body parsed | size={} bytes | total_time={}ms | req_id={}", text.size(), elapsed_ms,
           request_id_);
  if (ok_) return {};
  // The log gets the shape of the body, such as json_object, and not its text.
  LOG_ERROR("[QMHttpClient] HTTP error status:{} shape:{} request_id:{}", status_, response_shape::describe(text),
            request_id_);
  return std::unexpected(QMHttpError{.timeout_ms = std::nullopt,
                                     .message = fmt::format("HTTP {}: {}", status_, status_text_),
                                     .code = std::string(kHttpStatusError),
                                     .method = std::nullopt,
                                     .url = target,
                                     .status = status_});
}

// Parses the stored text anew on each call, with a tree limit derived from body_limit. A body kept
// from an error status can be parsed too; no body and bad JSON give different messages.
Result<nlohmann::json> QMHttpClient::data_as_json() const {
  if (!data_) return fail("No data available");
  auto v = json::parse_within(*data_, {.max_tree_bytes = json::small_reply_tree_limit(options_.body_limit)});
  if (!v) return failf("JSON parse failed: {}", v.error().message);
  return std::move(*v);
}

}  // namespace kt

// QMHttpClient: the backend HTTP client with a fixed policy: the standard header map, a fresh
// HTTP client per request (time-out, same-origin redirects), the guarded send, a fixed pause
// between retries of failed sends (non-2xx replies are never retried), every reply shown to
// the session's expiry check, the four error codes and uniform "[QMHttpClient]" log lines
// (never a body, cookie or header). Owned and used by one task at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/env/http_client.hpp"
#include "app/env/session_request.hpp"
#include "kt/result.hpp"

namespace kt {

struct QMHttpClientOptions {
  std::optional<std::uint64_t> timestamp = {};
  std::optional<SessionRequest> session = {};
  std::optional<std::string> request_id = {};
  std::optional<std::string> client_id = {};
  std::optional<std::map<std::string, std::string>> headers = {};
  std::uint64_t timeout_ms = 10000;
  std::uint64_t retry_delay_ms = 500;
  std::uint32_t max_retries = 0;
  bool app_headers = true;
  // The most a reply body may hold; past it the request fails with READ_BODY_FAILED, the body
  // unread. These replies are small records; a list sets its own.
  std::size_t body_limit = 64 * 1024;
};

inline constexpr std::string_view kClientBuildFailed = "CLIENT_BUILD_FAILED";
inline constexpr std::string_view kRequestFailed = "REQUEST_FAILED";
inline constexpr std::string_view kReadBodyFailed = "READ_BODY_FAILED";
inline constexpr std::string_view kHttpStatusError = "HTTP_STATUS_ERROR";

struct QMHttpError {
  std::optional<std::uint64_t> timeout_ms;
  std::string message;
  std::string code;
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::optional<std::uint16_t> status;
  // "QMHttpError: {message} (code: {code})"
  std::string to_string() const;
};

using QMResult = std::expected<void, QMHttpError>;

class QMHttpClient {
 public:
  explicit QMHttpClient(QMHttpClientOptions options = {});

  QMResult get(const std::string& path);
  QMResult post(const std::string& path, std::optional<std::string> body, std::optional<std::string> content_type);
  QMResult request(const std::string& method, const std::string& path,
                   const std::optional<std::map<std::string, std::string>>& query, std::optional<std::string> body);

  std::optional<std::string> data() const { return data_; }
  Result<nlohmann::json> data_as_json() const;
  std::string build_url(const std::string& path, const std::optional<std::map<std::string, std::string>>& query) const;
  http::Headers build_headers() const;

  const QMHttpClientOptions& options() const { return options_; }
  const std::string& request_id() const { return request_id_; }
  std::uint16_t status() const { return status_; }
  const std::string& status_text() const { return status_text_; }
  const std::string& url() const { return url_; }
  const std::optional<http::Headers>& response_headers() const { return response_headers_; }
  bool ok() const { return ok_; }

 private:
  // Errors name the request URL; the client keeps the last reply's URL.
  QMResult handle_response(const http::Response& resp, const std::string& target, std::uint64_t elapsed_ms);

  QMHttpClientOptions options_;
  std::optional<http::Headers> response_headers_;
  std::string request_id_;
  std::string status_text_;
  std::string url_;
  std::optional<std::string> data_;
  std::uint16_t status_ = 0;
  bool ok_ = false;
};

}  // namespace kt

// The three standard HTTP clients for requests that do not go through QMHttpClient. Each sends
// the application's User-Agent. The two for backend requests keep redirects of guarded
// requests on their origin (same_origin_redirect); the external one follows at most 9
// redirects, all to https. Errors read "Failed to create HTTP client: {}". Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "app/env/http_client.hpp"
#include "kt/result.hpp"

namespace kt {

// For hosts outside the service (the VPN passes 30).
Result<std::shared_ptr<http::Client>> create_external_https_client(std::uint64_t timeout_seconds);
// For the login requests: an in-memory cookie store for the client's life, no time-out.
Result<std::shared_ptr<http::Client>> create_http_client_with_cookies();
// For short backend calls with a total time-out per request.
Result<std::shared_ptr<http::Client>> create_http_client_with_timeout(std::uint64_t timeout_seconds);

// The redirect rule of the external client (exposed for tests).
http::RedirectDecision external_redirect_rule(const std::vector<std::string>& chain, const std::string& next);

}  // namespace kt

/*
 * Builds HTTP clients that differ in redirect rule, total time-out and cookie store; what a
 * builder does not name stays at the configuration's default. Construction errors come back
 * through the result of Client::build().
 */
#include "app/env/http_builders.hpp"

#include <chrono>

#include "app/env/app_identity.hpp"
#include "app/env/native_waf.hpp"
#include "app/utils/url.hpp"

namespace kt {

http::RedirectDecision external_redirect_rule(const std::vector<std::string>& chain, const std::string& next) {
  // The chain starts with the first URL, so a size of 10 means nine redirects were followed and
  // the tenth is refused.
  if (chain.size() >= 10) return http::RedirectDecision::fail("too many redirects");
  auto u = url::parse(next);
  // A URL that does not parse gets the same refusal as one with another scheme.
  if (u && u->scheme == "https") return http::RedirectDecision::follow();
  return http::RedirectDecision::fail("redirected to a non-https URL");
}

Result<std::shared_ptr<http::Client>> create_external_https_client(std::uint64_t timeout_seconds) {
  return http::Client::build({.user_agent = get_user_agent(),
                              .timeout = std::chrono::seconds(static_cast<std::int64_t>(timeout_seconds)),
                              .redirect = &external_redirect_rule});
}

Result<std::shared_ptr<http::Client>> create_http_client_with_cookies() {
  // With no time-out set here, a request may still bring its own.
  return http::Client::build(
      {.user_agent = get_user_agent(), .redirect = same_origin_redirect(), .cookie_store = true});
}

Result<std::shared_ptr<http::Client>> create_http_client_with_timeout(std::uint64_t timeout_seconds) {
  return http::Client::build({.user_agent = get_user_agent(),
                              .timeout = std::chrono::seconds(static_cast<std::int64_t>(timeout_seconds)),
                              .redirect = same_origin_redirect()});
}

}  // namespace kt

// The guarded send every backend request leaves through (send_native). On top of the plain
// send it refuses to carry credentials (a session cookie or an Authorization header) to a
// regional-looking host that is not trusted, strips a caller's "x-kestrune-native-pass", and
// for cookie-carrying requests to the service's API attaches the native WAF pass, fetched from
// "/api/native-waf/pass" and cached per origin and cookie (240 s; a failure for 15 s; at most
// 16 entries; on the injectable clock). "KESTERMINAL_NATIVE_WAF=0" switches the pass off.
// Also the redirect policy that keeps guarded requests on their origin. Thread-safe; the
// cache mutex is never held across a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/env/http_client.hpp"
#include "app/utils/url.hpp"
#include "kt/result.hpp"

namespace kt {

inline constexpr std::string_view kNativePassHeader = "x-kestrune-native-pass";
inline constexpr std::string_view kNativePassPath = "/api/native-waf/pass";

namespace native_waf {

bool enabled_by(const char* value);
bool enabled_by_env();
bool eligible(const url::Url& u);
bool eligible(std::string_view url);
// 10 digits, "-", 43 of [A-Za-z0-9_-].
bool valid_pass_token(std::string_view token);
// `limit`: at most this long instead of the pass's own 5 s; `cancel` ends it as it ends the
// request it is fetched for.
std::optional<std::string> fetch_pass(const std::shared_ptr<http::Client>& client, const url::Url& request_url,
                                      const std::string& cookie,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                      std::stop_token cancel = {});
http::RedirectPolicy admission_redirect(bool enabled);
Result<http::Response> send_native_if_enabled(http::RequestBuilder builder, bool enabled);

std::size_t cache_size();
void clear_cache();

}  // namespace native_waf

// The switch read now; redirects of guarded requests stay on their origin.
http::RedirectPolicy same_origin_redirect();
// The one send of every backend request.
Result<http::Response> send_native(http::RequestBuilder builder);

}  // namespace kt

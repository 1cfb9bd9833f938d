// Deep links and second launches: what reaches the login hand-over, and how URLs are written
// to the log (credentials redacted, cut to 80 bytes on a character boundary). Pure logic; the
// handlers run on the main thread and never block.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kt {

inline constexpr std::size_t kDeepLinkLogBytes = 80;

// The values of the query parameters code, session_id and token become "REDACTED".
std::string redact_deep_link(std::string_view url);
// Redacted, then cut to 80 bytes without splitting a character.
std::string deep_link_for_log(std::string_view url);
// The warning for a navigation the main view refused: the URL redacted, then cut to 120 bytes.
void log_refused_navigation(std::string_view uri);
// ["a", "b"] with quotes, backslashes and control characters escaped; each argument redacted.
std::string argv_for_log(const std::vector<std::string>& argv);

// The arguments of a second launch that are links of the program's own scheme.
std::vector<std::string> scheme_links(const std::vector<std::string>& argv, std::string_view scheme);

struct DeepLinkRouter {
  std::string scheme;
  // The login hand-over (AuthService::handle_deep_link); receives the full, unredacted text.
  std::function<void(const std::string&)> handle_deep_link;
  // Emits "auth:deepLink" (no payload) to every listener.
  std::function<void()> emit_deep_link_event;

  // "deep-link://new-url": each URL in order is logged, handed over and announced.
  void on_urls(const std::vector<std::string>& urls) const;
  // A second launch: its links of our scheme reach on_urls; nothing else is forwarded.
  void on_second_instance(const std::vector<std::string>& argv) const;
};

}  // namespace kt

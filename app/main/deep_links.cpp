#include "app/main/deep_links.hpp"

#include <cctype>

#include <fmt/format.h>

#include "app/utils/url.hpp"
#include "kt/debug_text.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {

std::string redact_deep_link(std::string_view url) {
  static constexpr std::string_view kSecret[] = {"code", "session_id", "token"};
  return url::redact_query(url, kSecret);
}

std::string deep_link_for_log(std::string_view url) {
  std::string r = redact_deep_link(url);
  return std::string(utf8::cut_at_boundary(r, kDeepLinkLogBytes));
}

void log_refused_navigation(std::string_view uri) {
  // A refused page URL can carry a login code or token as well as a deep link can.
  const std::string r = redact_deep_link(uri);
  LOG_WARN("[Shell] navigation refused uri:{}", utf8::cut_at_boundary(r, 120));
}

std::string argv_for_log(const std::vector<std::string>& argv) {
  std::vector<std::string> shown;
  shown.reserve(argv.size());
  for (const auto& a : argv) shown.push_back(redact_deep_link(a));
  return debug_list(shown);
}

std::vector<std::string> scheme_links(const std::vector<std::string>& argv, std::string_view scheme) {
  std::vector<std::string> out;
  const std::string prefix = std::string(scheme) + ":";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const auto& a = argv[i];
    if (a.size() <= prefix.size()) continue;
    // Scheme names compare without regard to case; the normalised form writes it in lower case.
    bool match = true;
    for (std::size_t k = 0; k < prefix.size() && match; ++k)
      match = std::tolower(static_cast<unsigned char>(a[k])) == prefix[k];
    if (match) out.push_back(prefix + a.substr(prefix.size()));
  }
  return out;
}

void DeepLinkRouter::on_urls(const std::vector<std::string>& urls) const {
  for (const auto& url : urls) {
    LOG_INFO("[Main] Deep link: {}", deep_link_for_log(url));
    if (handle_deep_link) handle_deep_link(url);
    if (emit_deep_link_event) emit_deep_link_event();
  }
}

void DeepLinkRouter::on_second_instance(const std::vector<std::string>& argv) const {
  // The deep-link facility's part: links of our scheme are raised as "deep-link://new-url".
  on_urls(scheme_links(argv, scheme));
  LOG_INFO("[Main] Single instance: new instance detected, argv: {}", argv_for_log(argv));
  // Only links of our own scheme go on to the login; other "://" arguments (an https URL, a
  // file URL) are not login callbacks and must not reach it.
  const std::string prefix = scheme + ":";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const auto& a = argv[i];
    if (a.find("://") == std::string::npos || a.starts_with("--")) continue;
    if (scheme_links({std::string(), a}, scheme).empty()) {
      LOG_INFO("[Main] Single instance ignoring non-{} argument: {}", scheme, deep_link_for_log(a));
      continue;
    }
    LOG_INFO("[Main] Single instance forwarding deep link: {}", deep_link_for_log(a));
    if (handle_deep_link) handle_deep_link(a);
  }
}

}  // namespace kt

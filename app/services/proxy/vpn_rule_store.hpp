// The on-disk cache of the last good ruleset ("vpn_ruleset.cache" with the text, and
// "vpn_ruleset.url" with the URL it came from) and the fallback to it when a fetch fails.
// Writers are serialised by one process-wide lock; the fallback only reads. Blocking file I/O.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/proxy/vpn_rules.hpp"
#include "kt/result.hpp"

namespace kt {

struct VpnRuleLoad {
  VpnRuleSet rules;
  bool from_cache = false;
  std::optional<std::string> fetch_error;
};

namespace vpn_rule_store {

inline constexpr const char* kCacheFile = "vpn_ruleset.cache";
inline constexpr const char* kUrlFile = "vpn_ruleset.url";

// The URL file is removed before the text is replaced, so an interrupted write never leaves
// one URL naming another URL's rules.
Status write_cache(const std::filesystem::path& dir, std::string_view url, std::string_view text);
// The cached rules when they were fetched from exactly this URL and still parse; otherwise the
// given fetch error.
Result<VpnRuleLoad> cached_fallback(std::string_view url, const std::filesystem::path& dir,
                                    const std::string& fetch_error);

}  // namespace vpn_rule_store
}  // namespace kt

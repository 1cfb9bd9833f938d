// The routing ruleset a VPN start asks for: downloaded over https (at most 5 MiB), parsed, and
// cached; a failed download falls back to the cached copy of the same URL. Blocking; runs in
// the start before it takes the VPN lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "app/services/proxy/vpn_rule_store.hpp"
#include "kt/result.hpp"

namespace kt::vpn_rule_store {

inline constexpr std::size_t kMaxRulesetBytes = 5242880;

struct FetchError {
  enum class Kind { InvalidUrl, Failed } kind = Kind::Failed;
  std::string message;
};
using FetchResult = std::variant<std::string, FetchError>;
using Fetch = std::function<FetchResult(const std::string& url)>;

// Nothing when the URL is blank.
Result<std::optional<VpnRuleLoad>> load_for_start_with(const std::string& url, const std::filesystem::path& folder,
                                                       const Fetch& fetch);
FetchResult fetch_external(const std::string& url);

}  // namespace kt::vpn_rule_store

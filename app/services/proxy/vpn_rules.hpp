// VpnRuleSet: the routing ruleset of one VPN run (DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, IP-CIDR
// and a final MATCH/FINAL rule) and its lookup, which answers PROXY or DIRECT per destination.
// Built once by parse() and read-only afterwards, so any number of threads may look up at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kt/result.hpp"

namespace kt {

enum class VpnRulePolicy : std::uint8_t { Proxy, Direct };

inline constexpr std::size_t kMaxRulesetLines = 200000;

// Trimmed, ASCII lower-cased, trailing dots removed.
std::string normalize_host(std::string_view host);
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::optional<VpnRulePolicy> parse_policy(std::string_view text);
// The address range of an IP-CIDR value ("10.0.0.0/8", or one address).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cidr(std::string_view value);

struct VpnRuleSet {
  struct Keyword {
    std::string keyword;
    std::size_t index = 0;
  };
  struct Cidr {
    std::uint32_t first = 0, last = 0;
    std::size_t index = 0;
  };

  std::vector<VpnRulePolicy> policies;
  std::unordered_map<std::string, std::size_t> domain_exact;
  std::unordered_map<std::string, std::size_t> domain_suffix;
  std::vector<Keyword> keywords;
  std::vector<Cidr> cidrs;
  std::size_t rule_count = 0;
  std::size_t skipped_lines = 0;
  VpnRulePolicy final_policy = VpnRulePolicy::Proxy;

  // Fails only with "ruleset has {} lines (max {})".
  static Result<VpnRuleSet> parse(std::string_view text);
  VpnRulePolicy match_host(std::string_view host) const;
};

}  // namespace kt

// The VPN ruleset on a downloaded text: the indexed rule set answers every host as the plain
// algorithm does (the rules in file order, the first that matches deciding, MATCH/FINAL when
// none does), and counts the same rules and skipped lines.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/services/proxy/vpn_rules.hpp"
#include "fuzz_check.hpp"

namespace {

using kt::VpnRulePolicy;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Blanks go first, then trailing dots, so " A.com.. " becomes "a.com"; a host of dots alone
// becomes empty.
std::string host_of(std::string_view s) {
  std::string h = lower(trim(s));
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// Reads digits by hand instead of splitting at dots, so that it shares no steps with parse_ipv4.
// The scan stops after four digits, enough to see that a part is too long and too few to overflow.
// A trailing dot fails because the next part has no digits.
std::optional<std::uint32_t> ipv4(const std::string& s) {
  std::uint32_t addr = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    std::uint32_t v = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 4) v = v * 10 + static_cast<std::uint32_t>(s[j++] - '0');
    if (j == i || j - i > 3 || v > 255) return std::nullopt;
    addr = addr << 8 | v;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return std::nullopt;
    i = j + 1;
  }
  return parts == 4 ? std::optional(addr) : std::nullopt;
}

std::optional<VpnRulePolicy> policy(const std::string& s) {
  const std::string p = upper(trim(s));
  if (p == "PROXY") return VpnRulePolicy::Proxy;
  if (p == "DIRECT") return VpnRulePolicy::Direct;
  return std::nullopt;
}

// Type and value serve the domain kinds; first and last are the inclusive range of an IP-CIDR rule
// and stay 0 for the others.
struct Rule {
  std::string type, value;
  std::uint32_t first = 0, last = 0;
  VpnRulePolicy policy;
};

// The reference model: one list in file order, searched from the top, with no index or table that
// could hide a ranking mistake.
struct Plain {
  std::vector<Rule> rules;
  std::size_t skipped = 0;
  VpnRulePolicy final_policy = VpnRulePolicy::Proxy;

  explicit Plain(std::string_view text) {
    bool final_seen = false;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      std::string_view raw = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
      start = lf == std::string_view::npos ? text.size() : lf + 1;
      // Harmless at the end of a text without a line feed too, since the trim below would remove
      // the carriage return anyway.
      if (raw.ends_with('\r')) raw.remove_suffix(1);
      const std::string line = trim(raw);
      if (line.empty() || line[0] == '#') continue;
      // Once the final rule is seen, take() is no longer called, so later lines can change neither
      // the rules nor the final policy.
      if (final_seen || !take(line, final_seen)) ++skipped;
    }
  }

  // Returns whether the line was accepted; false makes the caller count it as skipped. All fields
  // are collected here, but those past the third have no influence.
  bool take(const std::string& line, bool& final_seen) {
    std::vector<std::string> f;
    for (std::size_t s = 0;;) {
      std::size_t c = line.find(',', s);
      f.push_back(trim(std::string_view(line).substr(s, c == std::string::npos ? std::string::npos : c - s)));
      if (c == std::string::npos) break;
      s = c + 1;
    }
    const std::string type = upper(f[0]);
    if (type == "MATCH" || type == "FINAL") {
      if (f.size() < 2 || !policy(f[1])) return false;
      final_policy = *policy(f[1]);
      final_seen = true;
      return true;
    }
    if (f.size() < 3 || !policy(f[2])) return false;
    Rule r{type, {}, 0, 0, *policy(f[2])};
    if (type == "DOMAIN" || type == "DOMAIN-SUFFIX") {
      r.value = host_of(f[1]);
    } else if (type == "DOMAIN-KEYWORD") {
      r.value = lower(trim(f[1]));
    } else if (type == "IP-CIDR") {
      const std::size_t slash = f[1].find('/');
      const auto addr = ipv4(trim(f[1].substr(0, slash)));
      std::uint64_t prefix = 32;
      if (slash != std::string::npos) {
        const std::string p = trim(f[1].substr(slash + 1));
        if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return false;
        prefix = 0;
        // Sticks at 33 once the number passes 32: "100" goes 1, 10, 33. However many digits
        // follow, nothing overflows and the prefix is refused below.
        for (char c : p) prefix = std::min<std::uint64_t>(prefix * 10 + static_cast<std::uint64_t>(c - '0'), 33);
      }
      if (!addr || prefix > 32) return false;
      const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
      r.first = *addr & mask;
      r.last = *addr | ~mask;
      // A filler that gets address rules past the empty-value check below; matching uses the range
      // instead.
      r.value = "cidr";
    } else {
      return false;
    }
    // An empty keyword would be found in every name, and an empty host names nothing, so such
    // rules are dropped.
    if (r.value.empty()) return false;
    rules.push_back(std::move(r));
    return true;
  }

  // Mirrors the order of match_host: an empty host takes the final policy, and a host that reads
  // as an address meets IP-CIDR rules only.
  VpnRulePolicy match(std::string_view host) const {
    const std::string h = host_of(host);
    if (h.empty()) return final_policy;
    const auto addr = ipv4(h);
    for (const auto& r : rules) {
      if (addr) {
        if (r.type == "IP-CIDR" && r.first <= *addr && *addr <= r.last) return r.policy;
        continue;
      }
      // The dot put before the suffix demands a whole label: x.b.com ends with ".b.com" but xb.com
      // does not.
      const bool hit = (r.type == "DOMAIN" && h == r.value) ||
                       (r.type == "DOMAIN-SUFFIX" && (h == r.value || h.ends_with("." + r.value))) ||
                       (r.type == "DOMAIN-KEYWORD" && h.find(r.value) != std::string::npos);
      if (hit) return r.policy;
    }
    return final_policy;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kt::fuzz::text(data, size);
  auto set = kt::VpnRuleSet::parse(text);
  // parse() fails only on a text of more than 200000 lines, so this holds for inputs up to that
  // limit.
  KT_FUZZ_CHECK(set.has_value());
  const Plain plain(text);
  // With equal counts, a line accepted by one side and skipped by the other shows up here, before
  // any host is compared.
  KT_FUZZ_CHECK(set->rule_count == plain.rules.size() && set->policies.size() == plain.rules.size());
  KT_FUZZ_CHECK(set->skipped_lines == plain.skipped);
  KT_FUZZ_CHECK(set->final_policy == plain.final_policy);

  // Hosts near every rule: the value itself, a name below it, one that merely ends like it.
  std::vector<std::string> hosts = {"", "10.1.2.3", "0.0.0.0", "255.255.255.255", "a.b.example.com", "[::1]"};
  for (const auto& r : plain.rules) {
    // For a rule value b.com these are b.com, x.b.com., xb.com and " B.COM..". They tell exact,
    // suffix and keyword matches apart and exercise trimming, case and trailing dots.
    hosts.push_back(r.value);
    hosts.push_back("x." + r.value + ".");
    hosts.push_back("x" + r.value);
    hosts.push_back(" " + upper(r.value) + "..");
  }
  // Only the resulting policies are compared, so two different rules with the same policy count as
  // agreement.
  for (const auto& h : hosts) KT_FUZZ_CHECK(set->match_host(h) == plain.match(h));
  return 0;
}

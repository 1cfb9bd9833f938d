/*
 * Turns ruleset text into lookup tables and picks a policy for a host. parse() counts the lines
 * first, then reads them in order; each accepted rule appends its policy to one shared list, and
 * the domain, keyword and address tables hold the position in it. That position is the rule's
 * rank, so match_host() searches the tables separately and lets the lowest position win, which
 * gives the same answer as trying the rules from top to bottom.
 */
#include "app/services/proxy/vpn_rules.hpp"

#include <fmt/format.h>

namespace kt {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z alone, whatever the locale; bytes outside ASCII pass through as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// True for an empty string, so callers test for that first.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The lines of a text, one at a time: a text of line feeds alone would make a list of them
// sixteen times its size.
class Lines {
 public:
  // Holds views into the text, which must outlive this object and the lines it hands out.
  explicit Lines(std::string_view text) : rest_(text) {}
  // A final line feed opens no further line: "a\n" is one line and "\n\n" is two. A carriage
  // return is dropped only in front of a line feed.
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    std::size_t lf = rest_.find('\n');
    line = rest_.substr(0, lf);
    rest_ = lf == std::string_view::npos ? std::string_view() : rest_.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
};

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  std::string_view line;
  for (Lines lines(text); lines.next(line);) ++n;
  return n;
}

// The first three fields of a line, trimmed, and how many of them there are: fields past the
// third are never read, and a line of commas alone would otherwise make a list sixteen times
// its size.
struct Fields {
  std::string_view field[3];
  std::size_t count = 0;
};

// "a,b,c,d" gives a, b and c with a count of 3. A line without commas gives one field, and the
// untouched fields stay empty.
Fields split_fields(std::string_view line) {
  Fields out;
  std::size_t start = 0;
  while (out.count < 3) {
    std::size_t comma = line.find(',', start);
    out.field[out.count++] =
        trim(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string normalize_host(std::string_view host) {
  std::string out = ascii_lower(trim(host));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t addr = 0;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // At most three digits keeps the value below 1000, so the sum cannot overflow before the check
    // against 255.
    if (part.empty() || part.size() > 3 || !all_digits(part)) return std::nullopt;
    unsigned value = 0;
    for (char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
    addr = (addr << 8) | value;
    if (++parts > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return addr;
}

std::optional<VpnRulePolicy> parse_policy(std::string_view text) {
  std::string p = ascii_upper(trim(text));
  if (p == "PROXY") return VpnRulePolicy::Proxy;
  if (p == "DIRECT") return VpnRulePolicy::Direct;
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cidr(std::string_view value) {
  std::string_view addr_text = trim(value);
  unsigned prefix = 32;
  if (std::size_t slash = value.find('/'); slash != std::string_view::npos) {
    addr_text = trim(value.substr(0, slash));
    std::string_view prefix_text = trim(value.substr(slash + 1));
    if (prefix_text.empty() || !all_digits(prefix_text)) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : prefix_text) {
      n = n * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so a long run of digits is refused before it can overflow.
      if (n > 32) return std::nullopt;
    }
    prefix = static_cast<unsigned>(n);
  }
  auto addr = parse_ipv4(addr_text);
  if (!addr) return std::nullopt;
  // Prefix 0 needs its own case, because shifting a 32-bit value by 32 is undefined.
  std::uint32_t mask = prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
  return std::pair{*addr & mask, *addr | ~mask};
}

Result<VpnRuleSet> VpnRuleSet::parse(std::string_view text) {
  // Counted up front, so a text that is too long is refused before any table grows.
  if (std::size_t n = count_lines(text); n > kMaxRulesetLines)
    return failf("ruleset has {} lines (max {})", n, kMaxRulesetLines);
  VpnRuleSet rs;
  bool final_seen = false;
  std::string_view raw;
  for (Lines lines(text); lines.next(raw);) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // Nothing after an accepted MATCH or FINAL takes effect; such lines count as skipped, except
    // blank lines and comments. A final rule with an unknown policy does not end the list.
    if (final_seen) {
      ++rs.skipped_lines;
      continue;
    }
    const auto [fields, field_count] = split_fields(line);
    std::string type = ascii_upper(fields[0]);
    bool accepted = false;
    if (type == "MATCH" || type == "FINAL") {
      if (field_count >= 2) {
        if (auto pol = parse_policy(fields[1])) {
          rs.final_policy = *pol;
          final_seen = accepted = true;
        }
      }
    } else if (field_count >= 3) {
      auto pol = parse_policy(fields[2]);
      std::string_view value = fields[1];
      if (pol) {
        // Read before the push below, so it is the position the new policy will take.
        std::size_t index = rs.policies.size();
        if (type == "DOMAIN" || type == "DOMAIN-SUFFIX") {
          std::string host = normalize_host(value);
          if (!host.empty()) {
            // A repeated host still adds a policy and counts as a rule, but try_emplace keeps the
            // first index, so the earlier rule goes on deciding.
            rs.policies.push_back(*pol);
            (type == "DOMAIN" ? rs.domain_exact : rs.domain_suffix).try_emplace(std::move(host), index);
            accepted = true;
          }
        } else if (type == "DOMAIN-KEYWORD") {
          std::string kw = ascii_lower(trim(value));
          if (!kw.empty()) {
            rs.policies.push_back(*pol);
            rs.keywords.push_back({std::move(kw), index});
            accepted = true;
          }
        } else if (type == "IP-CIDR") {
          if (auto range = parse_cidr(value)) {
            rs.policies.push_back(*pol);
            rs.cidrs.push_back({range->first, range->second, index});
            accepted = true;
          }
        }
      }
    }
    if (!accepted) ++rs.skipped_lines;
  }
  rs.rule_count = rs.policies.size();
  return rs;
}

VpnRulePolicy VpnRuleSet::match_host(std::string_view host) const {
  std::string h = normalize_host(host);
  if (h.empty()) return final_policy;
  // An address is compared with the IP-CIDR rules alone; domain and keyword rules are not tried on
  // it. The ranges are in file order, so the first hit has the lowest index.
  if (auto addr = parse_ipv4(h)) {
    for (const auto& c : cidrs)
      if (c.first <= *addr && *addr <= c.last) return policies[c.index];
    return final_policy;
  }
  std::optional<std::size_t> best;
  if (auto it = domain_exact.find(h); it != domain_exact.end()) best = it->second;
  if (!domain_suffix.empty()) {
    // Looks up the host and then what follows each dot: a.b.com, b.com, com. Starting only at
    // label borders keeps xb.com from matching a rule for b.com. The walk goes on after a hit,
    // since a shorter suffix may stand earlier in the file.
    std::size_t pos = 0;
    for (;;) {
      if (auto it = domain_suffix.find(h.substr(pos)); it != domain_suffix.end()) {
        if (!best || it->second < *best) best = it->second;
      }
      std::size_t dot = h.find('.', pos);
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
  }
  for (const auto& k : keywords) {
    // Keyword indexes rise, so from here on no keyword could beat the rule already found.
    if (best && k.index >= *best) break;
    if (h.find(k.keyword) != std::string::npos) {
      best = k.index;
      break;
    }
  }
  return best ? policies[*best] : final_policy;
}

}  // namespace kt

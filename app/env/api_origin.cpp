/*
 * Builds the hosts and origins of each environment from compiled-in names and decides whether a
 * given host, origin or login URL belongs to them. env_domain() feeds the host builders, and those
 * feed the origins. regional_origin() is the gate that admits a regional host, from the built-in
 * list first and then the directory; is_regional_origin() and regional_login_origin() both pass
 * through it. valid_host() and dynamic_origin() judge only the form of a name, so a true from them
 * does not mean the host is listed.
 */
#include "app/env/api_origin.hpp"

#include "app/env/region_directory.hpp"
#include "app/utils/url.hpp"

#ifndef KT_PRIMARY_DOMAIN
#define KT_PRIMARY_DOMAIN "kestrune.example"
#endif
#ifndef KT_SIBLING_DOMAIN
#define KT_SIBLING_DOMAIN "kestrune-dev.example"
#endif
#ifndef KT_CANONICAL_LABEL
#define KT_CANONICAL_LABEL "api"
#endif
#ifndef KT_BUILTIN_REGION_LABELS
// Separated by bare commas; spaces are not trimmed, so "eu, us" would give the label " us".
#define KT_BUILTIN_REGION_LABELS "eu,us,ap,sg"
#endif

namespace kt {

namespace {
constexpr std::string_view kHttps = "https://";
}

const std::string& primary_domain() {
  // A local static is built on the first call, so other files may use it while initialising their
  // own globals.
  static const std::string v = KT_PRIMARY_DOMAIN;
  return v;
}
const std::string& sibling_domain() {
  static const std::string v = KT_SIBLING_DOMAIN;
  return v;
}
const std::string& canonical_label() {
  static const std::string v = KT_CANONICAL_LABEL;
  return v;
}
const std::vector<std::string>& builtin_region_labels() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    std::string_view s = KT_BUILTIN_REGION_LABELS;
    // For "eu,us" the first pass adds "eu" and drops three characters; the second finds no comma,
    // adds the rest and stops. An empty setting gives no labels, and a trailing comma adds none.
    while (!s.empty()) {
      auto comma = s.find(',');
      out.emplace_back(s.substr(0, comma));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
    return out;
  }();
  return v;
}

std::string env_domain(ApiEnv env) {
  switch (env) {
    case ApiEnv::Prod: return primary_domain();
    case ApiEnv::Dev: return sibling_domain();
    case ApiEnv::Unsupported: break;
  }
  return {};
}

std::string env_name(ApiEnv env) {
  switch (env) {
    case ApiEnv::Prod: return "prod";
    case ApiEnv::Dev: return "dev";
    case ApiEnv::Unsupported: break;
  }
  return {};
}

std::string canonical_host(ApiEnv env) {
  if (env == ApiEnv::Unsupported) return {};
  return canonical_label() + "." + env_domain(env);
}

std::string canonical_origin(ApiEnv env) {
  if (env == ApiEnv::Unsupported) return {};
  return std::string(kHttps) + canonical_host(env);
}

// Defined once here; start-up declares it too, for the service bases.
std::string service_origin() { return canonical_origin(ApiEnv::Prod); }

std::vector<std::string> builtin_regional_hosts(ApiEnv env) {
  std::vector<std::string> out;
  if (env == ApiEnv::Unsupported) return out;
  for (const auto& label : builtin_region_labels()) out.push_back(label + "." + env_domain(env));
  return out;
}

std::optional<std::string> region_host(std::string_view origin) {
  if (!origin.starts_with(kHttps) || origin.size() <= kHttps.size()) return std::nullopt;
  return std::string(origin.substr(kHttps.size()));
}

bool valid_host(std::string_view host, ApiEnv env) {
  if (env == ApiEnv::Unsupported) return false;
  // The leading dot makes the match end at a label boundary, so a longer name that merely ends in
  // the domain's letters does not pass.
  const std::string suffix = "." + env_domain(env);
  // Equal length would mean an empty label; refusing it here is what lets front() and back() be
  // called below.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  std::string_view label = host.substr(0, host.size() - suffix.size());
  if (label == canonical_label() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  // A dot is not in the set, so "a.b" in front of the domain is refused, and upper case is refused
  // rather than folded.
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool dynamic_origin(std::string_view origin) {
  if (!origin.starts_with(kHttps)) return false;
  std::string_view host = origin.substr(kHttps.size());
  for (ApiEnv env : {ApiEnv::Prod, ApiEnv::Dev}) {
    if (!valid_host(host, env)) continue;
    bool builtin = false;
    // A built-in host does not end the search; the other environment is still tried before the
    // answer is false.
    for (const auto& h : builtin_regional_hosts(env)) builtin = builtin || h == host;
    if (!builtin) return true;
  }
  return false;
}

std::optional<std::string> regional_origin(std::string_view host, ApiEnv env) {
  for (const auto& h : builtin_regional_hosts(env))
    if (h == host) return std::string(kHttps) + std::string(host);
  if (RegionDirectory::instance().contains(host, env)) return std::string(kHttps) + std::string(host);
  return std::nullopt;
}

bool is_regional_origin(std::string_view origin, ApiEnv env) {
  // Anything after the host stays in the looked-up name, so an origin with a trailing slash misses
  // the built-in list.
  auto host = region_host(origin);
  if (!host) return false;
  auto o = regional_origin(*host, env);
  return o && *o == origin;
}

std::optional<std::string> regional_login_origin(std::string_view text, ApiEnv env, std::string_view login_path) {
  auto u = url::parse(text);
  if (!u || !u->host) return std::nullopt;
  auto origin = regional_origin(*u->host, env);
  if (!origin) return std::nullopt;
  if (u->scheme != "https") return std::nullopt;
  if (!u->username.empty() || !u->password.empty()) return std::nullopt;
  if (u->port) return std::nullopt;
  if (u->path_string() != login_path) return std::nullopt;
  if (u->fragment) return std::nullopt;
  // Refused anywhere in the text, the query included.
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  // The raw text is compared too, whatever the parser made of it: an upper-case host differs in
  // bytes even if parsing lowers it. Requiring "?" after the path keeps a longer path with the
  // same beginning out.
  const std::string exact = *origin + std::string(login_path);
  if (text != exact && !text.starts_with(exact + "?")) return std::nullopt;
  return origin;
}

std::string rebase(std::string_view text, std::string_view origin) {
  auto u = url::parse(text);
  if (!u) return std::string(text);
  std::string tail = u->path_query_fragment();
  // With no path the tail is empty or starts with "?" or "#", so "?q=1" becomes "/?q=1". The given
  // origin must not end in a slash, or it would be doubled.
  if (tail.empty() || tail.front() != '/') tail.insert(0, "/");
  return std::string(origin) + tail;
}

}  // namespace kt

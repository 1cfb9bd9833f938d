/*
 * Turns the ruleset URL of a VPN start into parsed rules: the URL is checked, the body is
 * downloaded through the passed-in fetch function and parsed, and the cache is written last. The
 * kind of a fetch error steers the load: Failed tries the cache, InvalidUrl ends it.
 * fetch_external is the network version of that function and sorts its errors into these two
 * kinds.
 */
#include "app/services/vpn/rule_load.hpp"

#include "app/env/http_builders.hpp"
#include "app/utils/url.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::vpn_rule_store {

namespace {

std::string trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

FetchError failed(std::string m) { return {FetchError::Kind::Failed, std::move(m)}; }

}  // namespace

Result<std::optional<VpnRuleLoad>> load_for_start_with(const std::string& raw, const std::filesystem::path& folder,
                                                       const Fetch& fetch) {
  const std::string url = trim(raw);
  if (url.empty()) return std::optional<VpnRuleLoad>();
  if (!url.starts_with("https://")) return fail("only https:// ruleset URLs are supported");
  auto got = fetch(url);
  if (auto* e = std::get_if<FetchError>(&got)) {
    if (e->kind == FetchError::Kind::InvalidUrl) return failf("invalid ruleset URL: {}", e->message);
    return std::optional<VpnRuleLoad>(TRY(cached_fallback(url, folder, e->message)));
  }
  const auto& body = std::get<std::string>(got);
  auto rules = VpnRuleSet::parse(body);
  if (!rules) return failf("ruleset invalid: {}", rules.error().message);
  LOG_INFO("[VpnRules] ruleset fetched rules:{} skipped_lines:{} bytes:{}", rules->rule_count, rules->skipped_lines,
           body.size());
  // Written after the parse, so a body that does not parse cannot replace a good cached copy.
  if (auto w = write_cache(folder, url, body); !w)
    LOG_WARN("[VpnRules] cache write failed (non-fatal) error:{}", w.error().message);
  return std::optional<VpnRuleLoad>(VpnRuleLoad{std::move(*rules), false, std::nullopt});
}

FetchResult fetch_external(const std::string& url) {
  // The one InvalidUrl case; the failures below are Failed and so let the caller try the cache.
  if (!url::parse(url)) return FetchError{FetchError::Kind::InvalidUrl, "relative URL without a base or bad syntax"};
  auto client = create_external_https_client(30);
  if (!client) return failed(client.error().message);
  http::Request req;
  req.url = url;
  req.headers.emplace_back("Cache-Control", "no-cache");
  req.body_limit = kMaxRulesetBytes;
  auto r = (*client)->execute(std::move(req));
  if (!r) return failed(fmt::format("ruleset fetch failed: {}", r.error().message));
  if (!r->ok()) return failed(fmt::format("ruleset fetch failed: HTTP {}", r->status));
  // A body of exactly 5242880 bytes still passes; one byte more is refused.
  if (r->body_state == http::BodyState::TooLarge || r->body.size() > kMaxRulesetBytes)
    return failed(fmt::format("ruleset exceeds {} bytes", kMaxRulesetBytes));
  if (r->body_state == http::BodyState::Failed) return failed(fmt::format("ruleset read failed: {}", r->body_error));
  if (!utf8::is_valid(r->body)) return failed("ruleset is not valid UTF-8");
  return std::move(r->body);
}

}  // namespace kt::vpn_rule_store

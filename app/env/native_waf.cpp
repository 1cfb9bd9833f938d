/*
 * Decides for one outgoing request whether it may leave with its credentials and whether it gets a
 * pass header, then sends it. send_native reads the switch and hands over to
 * send_native_if_enabled, which checks the host, looks for a pass in a process-wide map and, on a
 * miss, calls fetch_pass with the mutex released and stores the outcome through cache_result. A
 * pass that can't be had is no error: the request goes out without the header. Trust is checked
 * before the fetch and once more after it.
 */
#include "app/env/native_waf.hpp"

#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app/env/api_origin.hpp"
#include "app/env/app_identity.hpp"
#include "app/env/session_request.hpp"
#include "kt/json_budget.hpp"
#include "kt/json_discarded.hpp"
#include "kt/runtime/clock.hpp"

namespace kt {
namespace native_waf {
namespace {

using Key = std::array<unsigned char, 32>;

constexpr auto kPassLife = std::chrono::seconds(240);
constexpr auto kFailureLife = std::chrono::seconds(15);
constexpr std::size_t kMaxEntries = 16;
constexpr std::size_t kMaxPassBody = 4096;
constexpr auto kPassTimeout = std::chrono::seconds(5);

// An empty token is a remembered failure. The lookup counts it as an answer, so until it expires
// requests with this key go out without a pass and without another fetch.
struct CachedPass {
  std::optional<std::string> token;
  Clock::TimePoint expires_at;
};

// mu guards passes. cache_result expects it held; cache_size and clear_cache lock it themselves,
// so calling them with it held would deadlock.
struct Cache {
  std::mutex mu;
  std::map<Key, CachedPass> passes;
};

Cache& cache() {
  static Cache* c = new Cache();  // process-wide, never torn down
  return *c;
}

bool printable(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Hashing gives a fixed-size key and keeps the cookie text out of the map. The newline can't also
// occur in the cookie, because session_cookie_for_pass refuses control characters, so origin and
// cookie can't run into each other.
Key cache_key(const url::Url& u, const std::string& cookie) {
  std::string material = u.origin() + "\n" + cookie;
  Key k{};
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), k.data());
  return k;
}

// Wider than session_cookie_for_pass: an Authorization header of whatever scheme counts, and
// "session_id=" may stand anywhere in a cookie, so "xsession_id=abc" is held back here although it
// earns no pass.
bool carries_credentials(const http::Request& r) {
  if (http::header_value(r.headers, "Authorization")) return true;
  for (const auto& c : http::header_values(r.headers, "Cookie"))
    if (printable(c) && c.find("session_id=") != std::string::npos) return true;
  return false;
}

bool trusted_for(const url::Url& u, ApiEnv env) {
  return u.scheme == "https" && !u.port && u.username.empty() && u.password.empty() && u.host &&
         regional_origin(*u.host, env).has_value();
}

// A regional-looking host that neither the built-in list nor the directory trusts now.
bool untrusted_regional(const url::Url& u) {
  if (!u.host) return false;
  for (ApiEnv env : {ApiEnv::Prod, ApiEnv::Dev})
    if (valid_host(*u.host, env) && !regional_origin(*u.host, env)) return true;
  return false;
}

// Returns the whole Cookie header, not just the matching part. For "a=1; session_id=abc" the first
// part fails, the second matches once its leading blank is cut, and the full text goes on to be
// hashed and sent.
std::optional<std::string> session_cookie_for_pass(const http::Request& r) {
  auto c = http::header_value(r.headers, "Cookie");
  if (!c || !printable(*c)) return std::nullopt;
  std::string_view s(*c);
  while (true) {
    auto semi = s.find(';');
    std::string_view part = s.substr(0, semi);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    if (part.starts_with("session_id=")) return *c;
    if (semi == std::string_view::npos) return std::nullopt;
    s.remove_prefix(semi + 1);
  }
}

// The constant takes the place of a URL, so the client itself reports the failure and callers see
// a refusal as they see a failed send.
Result<http::Response> paused_refusal(const std::shared_ptr<http::Client>& client) {
  return http::RequestBuilder(client, "GET", std::string(kRegionalSessionPaused)).send();
}

// The caller holds the mutex. Expired entries go first, so the size limit below counts live ones
// only.
std::optional<std::string> cache_result(std::map<Key, CachedPass>& map, const Key& key,
                                        const std::optional<std::string>& fetched) {
  const auto now = clock().now();
  std::erase_if(map, [&](const auto& kv) { return kv.second.expires_at <= now; });
  if (!fetched) {
    // Another thread may have stored a pass for this key during the fetch. A failure then neither
    // replaces it nor changes its expiry, and the caller gets the stored token.
    if (auto it = map.find(key); it != map.end() && it->second.token) return it->second.token;
  }
  // With 16 live entries a new key empties the map and is left alone in it; a key already present
  // is overwritten without clearing the others.
  if (map.size() > kMaxEntries - 1 && !map.count(key)) map.clear();
  map[key] = CachedPass{fetched, now + (fetched ? std::chrono::duration_cast<Clock::Duration>(kPassLife)
                                                : std::chrono::duration_cast<Clock::Duration>(kFailureLife))};
  return fetched;
}

}  // namespace

bool enabled_by(const char* value) { return !(value && std::string_view(value) == "0"); }

bool enabled_by_env() { return enabled_by(std::getenv("KESTERMINAL_NATIVE_WAF")); }

bool eligible(const url::Url& u) {
  if (u.scheme != "https" || u.port_or_default() != 443) return false;
  if (!u.username.empty() || !u.password.empty()) return false;
  if (!u.path_string().starts_with("/api/")) return false;
  if (!u.host) return false;
  const std::string& h = *u.host;
  if (h == canonical_host(ApiEnv::Prod) || h == canonical_host(ApiEnv::Dev)) return true;
  return regional_origin(h, ApiEnv::Prod).has_value() || regional_origin(h, ApiEnv::Dev).has_value();
}

bool eligible(std::string_view text) {
  auto u = url::parse(text);
  return u && eligible(*u);
}

// 10 digits, the dash and 43 characters make 54. The size test comes first because the fixed
// indexes below rely on it.
bool valid_pass_token(std::string_view t) {
  if (t.size() != 54) return false;
  for (std::size_t i = 0; i < 10; ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  if (t[10] != '-') return false;
  for (std::size_t i = 11; i < 54; ++i) {
    char c = t[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

std::optional<std::string> fetch_pass(const std::shared_ptr<http::Client>& client, const url::Url& request_url,
                                      const std::string& cookie, std::optional<std::chrono::milliseconds> limit,
                                      std::stop_token cancel) {
  // Scheme, host and port stay as they are, so the pass comes from the same origin that cache_key
  // hashes.
  url::Url u = request_url;
  u.set_path(kNativePassPath);
  u.query.reset();
  u.fragment.reset();
  // The shorter limit wins: 2000 ms stays 2000 ms, 8000 ms becomes 5000 ms.
  const std::chrono::milliseconds timeout =
      limit ? std::min<std::chrono::milliseconds>(*limit, kPassTimeout) : std::chrono::milliseconds(kPassTimeout);
  auto resp = http::RequestBuilder(client, "POST", u.href())
                  .header("User-Agent", get_user_agent())
                  .header("Cookie", cookie)
                  .timeout(timeout)
                  .body_limit(kMaxPassBody)
                  .cancel_on(std::move(cancel))
                  .send();
  if (!resp || !resp->ok()) return std::nullopt;
  if (resp->content_length && *resp->content_length > kMaxPassBody) return std::nullopt;
  // A chunked reply declares no length, so the test above can't catch it; only the body state
  // tells whether it was read whole.
  if (resp->body_state != http::BodyState::Complete) return std::nullopt;
  auto v = json::parse_or_discarded_within(resp->body, {.max_tree_bytes = json::small_reply_tree_limit(kMaxPassBody)});
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto data = v.find("data");
  if (data == v.end() || !data->is_object()) return std::nullopt;
  auto token = data->find("token");
  if (token == data->end() || !token->is_string()) return std::nullopt;
  std::string t = token->get<std::string>();
  if (!valid_pass_token(t)) return std::nullopt;
  return t;
}

http::RedirectPolicy admission_redirect(bool enabled) {
  return [enabled](const std::vector<std::string>& chain, const std::string& next) -> http::RedirectDecision {
    // The chain includes the first URL: at the ninth redirect it holds 9 entries and the hop is
    // followed, at the tenth it holds 10 and the request fails.
    if (chain.size() >= 10) return http::RedirectDecision::fail("too many redirects");
    if (chain.empty()) return http::RedirectDecision::follow();
    auto first = url::parse(chain.front());
    if (!first) return http::RedirectDecision::follow();
    // Regional hosts are guarded whatever the switch says, canonical ones only while it is on.
    // Targets are compared with the first URL, not the previous hop.
    bool guarded = (enabled && eligible(*first)) ||
                   (first->host && (valid_host(*first->host, ApiEnv::Prod) || valid_host(*first->host, ApiEnv::Dev)));
    if (!guarded) return http::RedirectDecision::follow();
    auto target = url::parse(next);
    if (!target || target->origin() != first->origin()) return http::RedirectDecision::stop();
    return http::RedirectDecision::follow();
  };
}

Result<http::Response> send_native_if_enabled(http::RequestBuilder builder, bool enabled) {
  if (builder.error()) return std::unexpected(*builder.error());
  auto client = builder.client();
  http::Request& req = builder.mutable_request();
  auto u = url::parse(req.url);

  // Comes before the switch is looked at, so turning the pass off doesn't lift the refusal.
  if (u && u->host && carries_credentials(req)) {
    for (ApiEnv env : {ApiEnv::Prod, ApiEnv::Dev})
      if (valid_host(*u->host, env) && !trusted_for(*u, env)) return paused_refusal(client);
  }

  // Stripped ahead of the early return, so a caller's value is dropped even when no pass will be
  // attached.
  http::remove_header(req.headers, kNativePassHeader);

  if (!enabled || !u || !eligible(*u) || u->path_string() == kNativePassPath) return builder.send();

  auto cookie = session_cookie_for_pass(req);
  if (cookie) {
    const Key key = cache_key(*u, *cookie);
    std::optional<std::string> token;
    bool answered = false;
    auto& c = cache();
    {
      std::lock_guard lk(c.mu);
      if (auto it = c.passes.find(key); it != c.passes.end() && clock().now() < it->second.expires_at) {
        token = it->second.token;
        answered = true;
      }
    }
    if (!answered) {
      // A request with a limit of its own (a bounded step) shares it with its pass.
      const auto started = std::chrono::steady_clock::now();
      auto fetched = fetch_pass(client, *u, *cookie, req.timeout, req.cancel);
      // With 3000 ms allowed and 1200.3 ms spent, the wait rounds up to 1201 and leaves 1799 ms.
      // The floor of 1 ms keeps a used-up limit from turning zero or negative.
      if (req.timeout) {
        const auto spent = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        req.timeout = std::max(std::chrono::milliseconds(1), *req.timeout - spent);
      }
      std::lock_guard lk(c.mu);
      token = cache_result(c.passes, key, fetched);
    }
    if (token) http::set_header(req.headers, kNativePassHeader, *token);
  }

  // The directory's trust may have ended while the pass was fetched.
  if (untrusted_regional(*u)) return paused_refusal(client);
  return builder.send();
}

std::size_t cache_size() {
  std::lock_guard lk(cache().mu);
  return cache().passes.size();
}

void clear_cache() {
  std::lock_guard lk(cache().mu);
  cache().passes.clear();
}

}  // namespace native_waf

http::RedirectPolicy same_origin_redirect() { return native_waf::admission_redirect(native_waf::enabled_by_env()); }

Result<http::Response> send_native(http::RequestBuilder builder) {
  return native_waf::send_native_if_enabled(std::move(builder), native_waf::enabled_by_env());
}

}  // namespace kt

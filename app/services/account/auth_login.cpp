/*
 * Starts a browser login and keeps the process-wide record of the attempt in progress. A start
 * replaces whatever attempt is registered, asks the backend for the login page without holding the
 * mutex, then locks again and goes on only if its own id is still the registered one. The record
 * is split in two: the waiting thread moves the receiving part out, while the sender stays behind
 * so that deep links still reach the same channel. Dropping the record is how an attempt ends,
 * which wakes the wait and stops its requests. The helpers at the end restart a login at a
 * regional origin with a fresh PKCE verifier.
 */
#include "app/services/account/auth_login.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <span>

#include <nlohmann/json.hpp>

#include "app/env/app_identity.hpp"
#include "app/env/http_builders.hpp"
#include "app/env/native_waf.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/vault/vault_base64.hpp"
#include "app/utils/url.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

// The channel is held by sender and again inside pending, so links can be queued after a wait has
// moved pending out. A record whose pending is empty is therefore a live attempt that a wait
// already owns.
struct ActiveAttempt {
  std::uint64_t id = 0;
  std::optional<PendingAttempt> pending;
  std::shared_ptr<LinkChannel> sender;
  std::stop_source stop;
};

struct Registry {
  std::mutex mu;
  std::optional<ActiveAttempt> active;
};

Registry& registry() {
  // Allocated once and not deleted, so a thread still running during static destruction finds a
  // live mutex.
  static Registry* r = new Registry();
  return *r;
}

std::atomic<std::uint64_t> g_next_attempt{1};

// Dropping an attempt closes its link channel, which ends a wait on it, and stops the
// requests it has in flight.
void drop_locked(Registry& r) {
  // The caller holds r.mu. request_stop runs the registered stop callbacks on this thread, so a
  // callback that locked the registry would deadlock.
  if (r.active) r.active->stop.request_stop();
  if (r.active && r.active->sender) r.active->sender->close();
  r.active.reset();
}

// An absent key gives nullopt without an error, while a present value of another type, null
// included, also records one. The first error is kept, so several lookups can share one string
// that is checked once after them.
std::optional<std::string> text_of(const nlohmann::json& obj, const char* key, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (!it->is_string()) {
    if (error.empty()) error = json::invalid_type(*it, "a string");
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool visible_ascii(std::string_view v, bool allow_space_tab) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (allow_space_tab && (c == ' ' || c == '\t')) continue;
    if (c < 32 || c > 126) return false;
  }
  return true;
}

}  // namespace

namespace {
std::string log_prefix(std::string_view text, std::size_t max_bytes) {
  return std::string(utf8::cut_at_boundary(text, max_bytes));
}
}  // namespace

// ---- login start ------------------------------------------------------------------------------

namespace auth_login {
http::Headers build_headers(const std::optional<std::string>& cookie) {
  http::Headers h;
  auto add = [&](std::string name, const std::string& value) {
    // A control character other than tab leaves the whole header out instead of being stripped,
    // because a line break in a cookie would otherwise begin a new header line.
    for (char ch : value) {
      auto c = static_cast<unsigned char>(ch);
      if ((c < 32 && c != '\t') || c == 127) return;
    }
    h.emplace_back(std::move(name), value);
  };
  add("User-Agent", get_user_agent());
  add("Accept", "application/json");
  if (cookie) add("Cookie", *cookie);
  return h;
}

http::RequestBuilder request(const std::shared_ptr<http::Client>& client, const std::string& url,
                             const std::optional<std::string>& cookie, std::stop_token cancel) {
  http::RequestBuilder b(client, "GET", url);
  for (const auto& [k, v] : build_headers(cookie)) b.header(k, v);
  b.timeout(kLoginRequestTimeout).cancel_on(std::move(cancel)).body_limit(kMaxLoginReplyBytes);
  return b;
}
}  // namespace auth_login

std::optional<std::string> extract_session_id(const std::optional<std::string>& set_cookie) {
  if (!set_cookie) return std::nullopt;
  const std::string& s = *set_cookie;
  constexpr std::string_view kName = "session_id=";
  auto stop = [](char c) {
    return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  // Tries each occurrence of the name until one has a value. In "session_id=; session_id=q7" the
  // first match meets the semicolon at once, so b equals e and the search moves on; the second
  // gives "q7".
  for (std::size_t at = s.find(kName); at != std::string::npos; at = s.find(kName, at + 1)) {
    std::size_t b = at + kName.size(), e = b;
    while (e < s.size() && !stop(s[e])) ++e;
    if (e > b) return s.substr(b, e - b);
  }
  return std::nullopt;
}

Result<LoginUrl> request_login_url(const std::string& provider, std::stop_token cancel) {
  const std::string url =
      provider == "azure"
          ? service_origin() + "/api/login?_from=terminal&json_response=1"
          : service_origin() + "/api/app_login?provider=" + url::percent_encode_unreserved(provider) + "&from=terminal";
  LOG_INFO("[Auth] Step1 GET {}", url);
  auto client = create_http_client_with_cookies();
  if (!client) return std::unexpected(client.error());
  auto resp = send_native(auth_login::request(*client, url, std::nullopt, std::move(cancel)));
  if (!resp) return failf("Request failed: {}", resp.error().message);

  LoginUrl out;
  // The temporary session is optional, so a cookie header with other bytes is passed over and the
  // login continues without one.
  if (auto sc = resp->header("set-cookie"); sc && visible_ascii(*sc, true)) {
    out.temp_session_id = extract_session_id(sc);
    if (out.temp_session_id) LOG_INFO("[Auth] Got temp session_id");
  }
  // A body that was cut short is refused here, so the parser is not given part of a document.
  if (resp->body_state != http::BodyState::Complete) return failf("Parse failed: {}", resp->body_error);
  auto parsed = json::parse_within(resp->text(),
                                   {.max_tree_bytes = json::small_reply_tree_limit(auth_login::kMaxLoginReplyBytes)});
  if (!parsed) return failf("Parse failed: {}", parsed.error().message);
  if (!parsed->is_object()) return failf("Parse failed: {}", json::invalid_type(*parsed, "struct AppLoginResponse"));
  std::string err;
  auto redirect_url = text_of(*parsed, "redirect_url", err);
  auto redirect_url2 = text_of(*parsed, "redirectUrl", err);
  auto message = text_of(*parsed, "message", err);
  std::optional<std::int64_t> status;
  if (auto it = parsed->find("status"); it != parsed->end()) {
    // The parser stores non-negative integers as unsigned, so these are compared as unsigned
    // first: a value of 2^63 read as int64 would turn negative. 2147483647 is accepted, 2147483648
    // is refused, and -2147483648 is still in range.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > 2147483647u) ||
        (!it->is_number_unsigned() &&
         (it->get<std::int64_t>() < -2147483648LL || it->get<std::int64_t>() > 2147483647LL))) {
      if (err.empty()) err = json::invalid_type(*it, "i32");
    } else {
      status = it->get<std::int64_t>();
    }
  }
  if (!err.empty()) return failf("Parse failed: {}", err);
  if (status && *status != 0) return fail(message.value_or("Login failed"));
  auto target = redirect_url ? redirect_url : redirect_url2;
  if (!target) return fail("No redirect_url in response");
  out.url = target->starts_with("/") ? service_origin() + *target : *target;
  LOG_INFO("[Auth] Step2 opening browser: {}", log_prefix(redact_link(out.url), 80));
  return out;
}

Result<std::string> start_login(const std::string& provider) {
  const std::uint64_t id = g_next_attempt.fetch_add(1);
  auto channel = std::make_shared<LinkChannel>(std::numeric_limits<std::size_t>::max());
  auto& r = registry();
  std::stop_token cancel;
  {
    std::lock_guard lk(r.mu);
    drop_locked(r);
    std::stop_source stop;
    // The token is taken before stop is moved into the registry, since a moved-from stop_source
    // has no state to hand out.
    cancel = stop.get_token();
    r.active = ActiveAttempt{id, PendingAttempt{provider, std::nullopt, channel, cancel}, channel, std::move(stop)};
  }
  auto got = request_login_url(provider, cancel);
  std::lock_guard lk(r.mu);
  // Comparing ids matters because a second start may have put its own attempt here, which this
  // call must leave alone. The check comes before the request error, so a cancelled request is
  // reported as login_cancelled and not as a transport failure.
  if (!r.active || r.active->id != id) return fail(std::string(kLoginCancelled));
  if (!got) {
    drop_locked(r);
    return std::unexpected(got.error());
  }
  if (r.active->pending) r.active->pending->temp_session_id = got->temp_session_id;
  return got->url;
}

Result<std::string> auth_login_start(ShellApi* shell, const std::string& provider) {
  if (shell) shell->events().emit("auth:loginStarted", nullptr);
  LOG_INFO("[Auth] auth_login_start provider:{}", provider);
  auto r = start_login(provider);
  if (r) {
    LOG_INFO("[Auth] auth_login_start ok redirect_url:{}", log_prefix(redact_link(*r), 80));
  } else {
    LOG_WARN("[Auth] auth_login_start failed provider:{} error:{}", provider, r.error().message);
  }
  return r;
}

// ---- registry ---------------------------------------------------------------------------------

bool take_pending_attempt(std::uint64_t& id, PendingAttempt& pending) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (!r.active || !r.active->pending) return false;
  id = r.active->id;
  pending = std::move(*r.active->pending);
  // Moving out of an optional leaves it engaged, so this reset is what makes a second take return
  // false.
  r.active->pending.reset();
  return true;
}

// The answer is a snapshot that can be outdated once the lock is released, so the wait asks again
// after each slow step.
bool is_current(std::uint64_t id) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.active && r.active->id == id;
}

void end_attempt(std::uint64_t id) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // An id that has been replaced does nothing here, so a wait that finishes late cannot tear down
  // the newer attempt.
  if (r.active && r.active->id == id) drop_locked(r);
}

void cancel_login() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (!r.active) return;
  LOG_INFO("[Auth] Login attempt cancelled attempt:{}", r.active->id);
  drop_locked(r);
}

bool login_in_progress() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.active.has_value();
}

void handle_deep_link(std::string link) {
  LOG_INFO("[Auth] Deep link received: {}", log_prefix(redact_link(link), 120));
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (!r.active) {
    LOG_WARN("[Auth] Dropping auth callback reason:no_login_attempt");
    return;
  }
  (void)r.active->sender->try_send(std::move(link));
}

// ---- regional restart -------------------------------------------------------------------------

Result<std::string> new_code_verifier() {
  unsigned char b[32];
  // No random source: a verifier that cannot be guessed cannot be made either.
  if (RAND_bytes(b, sizeof b) != 1) return fail("Failed to generate a login verifier");
  // 32 bytes are 256 bits, and at 6 bits a character the unpadded text is 43 characters long.
  return vault_base64::encode_url(std::span<const std::uint8_t>(b, sizeof b));
}

std::string pkce_s256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's text, not the 32 random bytes behind it, because the server
  // hashes the text it receives.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return vault_base64::encode_url(std::span<const std::uint8_t>(d, sizeof d));
}

Status restart_regional(std::uint64_t attempt, const std::string& origin, std::optional<std::string>& expected_origin,
                        std::optional<std::string>& code_verifier, const UrlOpener& open) {
  if (!is_current(attempt)) return fail(std::string(kLoginCancelled));
  auto verifier = new_code_verifier();
  if (!verifier) return std::unexpected(verifier.error());
  const std::string query =
      url::form_encode({{"platform", "terminal"}, {"code_challenge", pkce_s256(*verifier)}, {"redirect_url", "/"}});
  const std::string login = origin + "/login_sso?" + query;
  const std::string host = origin.starts_with("https://") ? origin.substr(8) : origin;
  LOG_INFO("[Auth] Regional SSO restarted attempt:{} host:{}", attempt, host);
  // Both outputs change together, after the verifier exists, so a failed draw leaves an earlier
  // pair intact. The login page gets just the challenge; the verifier stays with the caller for
  // the token exchange.
  expected_origin = origin;
  code_verifier = std::move(*verifier);
  if (!open) return fail("no URL opener");
  return open(login);
}

}  // namespace kt

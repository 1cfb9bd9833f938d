/*
 * Gets, checks and replaces the kvt token that AuthService caches. ensure_kvt_token runs under one
 * mint lock: it takes the cached token, probes it if its last confirmation is too old, and mints a
 * new one when there is none or the server answered 401. A mint ends by storing the token, marking
 * it as probed and saving the session to disk. Each piece of shared state (session id, token,
 * probe, rejected token, login prompt) has its own lock. When a mint is refused for want of a
 * fresh login, the interface can be asked for one at a limited rate.
 */
#include "app/services/account/auth_kvt.hpp"

#include <nlohmann/json.hpp>

#include "app/env/http_builders.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/response_shape.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_login.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"
#include "logger_qm.hpp"

namespace kt {

// The status matters only for the 403 case. A reply with a string in data.kvtToken yields that
// token under any other status as well, 500 included.
KvtResult classify_mint_response(std::uint16_t status, std::string_view body) {
  auto parsed =
      json::parse_within(body, {.max_tree_bytes = json::small_reply_tree_limit(auth_login::kMaxLoginReplyBytes)});
  // This test comes first because a 403 with this detail is the one failure that a new login can
  // cure, and callers compare against that error.
  if (status == 403 && parsed && parsed->is_object()) {
    auto d = parsed->find("detail");
    if (d != parsed->end() && d->is_string() && d->get<std::string>() == "fresh_browser_authentication_required")
      return std::unexpected(KvtMintError::fresh_login_required());
  }
  if (!parsed)
    return std::unexpected(KvtMintError::failed(
        fmt::format("token/create reply was not JSON status:{} error:{}", status, parsed.error().message)));
  if (parsed->is_object()) {
    auto data = parsed->find("data");
    if (data != parsed->end() && data->is_object()) {
      auto t = data->find("kvtToken");
      if (t != data->end() && t->is_string()) return t->get<std::string>();
    }
  }
  return std::unexpected(KvtMintError::failed(fmt::format(
      "token/create reply missing `data.kvtToken` (status:{} body:{})", status, response_shape::describe(body))));
}

KvtResult AuthService::ensure_kvt_token() {
  if (!is_authenticated()) return std::unexpected(KvtMintError::not_authenticated());
  // Callers queue here for the whole probe and mint. Those who waited find the token cached and
  // just probed, so five calls at once lead to one mint.
  std::lock_guard mint(kvt_mint_lock_);
  if (auto cached = get_kvt_token()) {
    if (!probe_cached_token(*cached)) return *cached;
    LOG_WARN("[Auth] Cached kvt token rejected by server, re-minting len:{}", cached->size());
    // The old token must leave the cache before the mint: if the mint fails, the next call finds
    // nothing cached and mints again, instead of returning to the rejected token.
    invalidate_kvt_token(*cached);
  }
  return mint_kvt_token_locked();
}

KvtResult AuthService::ensure_kvt_token_or_request_login() {
  auto r = ensure_kvt_token();
  if (!r && r.error() == KvtMintError::fresh_login_required()) (void)request_fresh_login();
  return r;
}

// True means the server rejected the token. The request runs without kvt_probe_mu_ held, so the
// time is read again afterwards and the validity counts from the answer.
bool AuthService::probe_cached_token(const std::string& token) {
  const auto now = clock().now();
  {
    std::lock_guard lk(kvt_probe_mu_);
    if (kvt_probe_ && kvt_probe_->first == token && now - kvt_probe_->second < kKvtProbeValidity) return false;
  }
  std::optional<std::uint16_t> status;
  if (auto client = create_http_client_with_timeout(5)) {
    auto resp = send_native(http::RequestBuilder(*client, "GET", api_base() + "/api/tool_cli/me")
                                .header("Authorization", "Bearer " + token)
                                .header("Accept", "application/json")
                                .body_limit(auth_login::kMaxLoginReplyBytes));
    if (resp) status = resp->status;
  }
  // Only a 401 rejects. Without a reply the status stays empty, which compares unequal to 401, so
  // the token stays in use and isn't probed again until the validity has passed.
  const bool rejected = status == 401;
  if (!rejected) {
    std::lock_guard lk(kvt_probe_mu_);
    kvt_probe_ = std::make_pair(token, clock().now());
  }
  LOG_INFO("[Auth] Cached kvt token probe status:{} rejected:{}",
           status ? std::to_string(*status) : std::string("none"), rejected ? "true" : "false");
  return rejected;
}

// The caller must hold kvt_mint_lock_, as ensure_kvt_token does.
KvtResult AuthService::mint_kvt_token_locked() {
  if (!get_tolven_id()) return std::unexpected(KvtMintError::not_authenticated());
  auto ctx = request_context();
  if (!ctx) return std::unexpected(KvtMintError::not_authenticated());
  const std::string url = ctx->api_url(base_url_ + "/api/kestrune_desktop/token/create");
  auto client = create_http_client_with_cookies();
  if (!client) return std::unexpected(KvtMintError::failed(client.error().message));
  auto resp = send_native(http::RequestBuilder(*client, "POST", url)
                              .header("Cookie", ctx->cookie)
                              .header("Accept", "application/json")
                              .header("Content-Type", "application/json")
                              .body(R"({"force_new":false})")
                              .timeout(std::chrono::seconds(15))
                              .body_limit(auth_login::kMaxLoginReplyBytes));
  if (!resp)
    return std::unexpected(KvtMintError::failed(fmt::format("token/create request failed: {}", resp.error().message)));
  if (resp->body_state != http::BodyState::Complete) return std::unexpected(KvtMintError::failed(resp->body_error));
  ctx->observe(resp->status, resp->body, false);
  auto token = classify_mint_response(resp->status, resp->body);
  if (!token) {
    LOG_WARN("[Auth] kvt token mint failed status:{} fresh_login_required:{}", resp->status,
             token.error() == KvtMintError::fresh_login_required() ? "true" : "false");
    return token;
  }
  {
    std::shared_lock lk(session_id_.mu);
    // The session may have ended or changed while the request ran. The generation from the start
    // of the mint is compared, and the token stored, under one hold of the session lock, so a
    // token of the old account isn't kept for the new one.
    if (!session_id_.value || generation_.load() != ctx->generation || expired_generation_.load() == ctx->generation)
      return std::unexpected(KvtMintError::account_changed());
    kvt_token_.set(*token);
  }
  {
    std::lock_guard lk(kvt_probe_mu_);
    kvt_probe_ = std::make_pair(*token, clock().now());
  }
  save_to_disk();
  LOG_INFO("[Auth] minted kvt_token len:{}", token->size());
  return token;
}

bool AuthService::kvt_token_was_rejected(const std::string& token) const {
  std::lock_guard lk(rejected_mu_);
  return rejected_kvt_token_ && *rejected_kvt_token_ == token;
}

// The token is remembered as rejected even if it isn't the cached one. The cache is cleared only
// on a match, so a late rejection of an old token can't drop a newer one; false tells the caller
// that nothing was cleared.
bool AuthService::invalidate_kvt_token(const std::string& token) {
  {
    std::lock_guard lk(rejected_mu_);
    rejected_kvt_token_ = token;
  }
  {
    std::unique_lock lk(kvt_token_.mu);
    if (!kvt_token_.value || *kvt_token_.value != token) return false;
    kvt_token_.value.reset();
  }
  {
    std::lock_guard lk(kvt_probe_mu_);
    kvt_probe_.reset();
  }
  save_to_disk();
  LOG_INFO("[Auth] Invalidated rejected kvt token");
  return true;
}

bool AuthService::request_fresh_login() {
  const std::uint64_t gen = session_generation();
  const auto now = clock().now();
  {
    std::lock_guard lk(fresh_login_mu_);
    if (fresh_login_prompt_) {
      const auto& [g, t] = *fresh_login_prompt_;
      // With a prompt in generation 4, a call 599 seconds later is refused and one at 600 passes,
      // while generation 5 passes at once.
      const bool due = g < gen || (g == gen && now - t >= kFreshLoginPromptInterval);
      if (!due) return false;
    }
    fresh_login_prompt_ = std::make_pair(gen, now);
  }
  LOG_INFO("[Auth] kvt mint needs a fresh login, requesting re-login");
  auto h = app_handle();
  // The prompt was already recorded above, so it uses up the interval even when there is no shell
  // to show it.
  if (!h || !h->shell) return true;
  h->shell->events().emit("auth:freshLoginRequired", nlohmann::json::object());
  return true;
}

void spawn_post_login_kvt_mint(const std::shared_ptr<AuthService>& auth) {
  // The lambda holds its own shared_ptr, so the service outlives the background mint.
  auth->spawn([auth] {
    if (auto r = auth->ensure_kvt_token(); !r)
      LOG_WARN("[Auth] Post-login kvt mint failed error:{}", r.error().message());
  });
}

}  // namespace kt

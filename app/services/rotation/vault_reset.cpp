// The vault reset of SyncService: a new, empty generation approved in the browser (or, with a
// backend that does not know reset requests, without approval), its application through the
// reset endpoint, and its cancellation. The pending reset lives only in memory.
#include <chrono>
#include <future>
#include <thread>

#include "app/env/app_identity.hpp"
#include "app/env/http_builders.hpp"
#include "app/env/http_client.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/response_shape.hpp"
#include "app/env/session_request.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/coverage_policy.hpp"
#include "app/services/database/database.hpp"
#include "app/services/rotation/rotation_state.hpp"
#include "app/services/rotation/rotation_support.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/password_policy.hpp"
#include "app/services/vault/vault_format_floor.hpp"
#include "app/services/vault/vault_legacy.hpp"
#include "app/services/vault/vault_service.hpp"
#include "kt/json_budget.hpp"
#include "kt/json_discarded.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

using Json = nlohmann::json;

// The body limit bounds the bytes received; this bounds the memory of the tree parsed from them.
constexpr std::size_t kResetReplyTree = json::small_reply_tree_limit(SyncService::kMaxResetReplyBytes);
using rotation::ResetTransition;
using wire::SyncError;

// Held while a reset operation runs; a second one is refused.
struct ResetBusy {
  // Null means that nothing is held. Copying is ruled out because a second owner would clear the
  // flag again later, possibly while another operation holds it.
  std::atomic<bool>* flag = nullptr;
  ResetBusy() = default;
  ResetBusy(const ResetBusy&) = delete;
  ResetBusy& operator=(const ResetBusy&) = delete;
  ~ResetBusy() { release(); }
  // Can be called more than once: the pointer is dropped with the first call, so after the early
  // release in reset_poll the destructor does nothing.
  void release() {
    if (flag) flag->store(false);
    flag = nullptr;
  }
};

// Test and set are one atomic step, so of two simultaneous calls one is refused. The refused
// caller's guard keeps its null pointer and cannot clear the flag of the operation that is
// running.
Status take_reset(std::atomic<bool>& flag, ResetBusy& busy) {
  bool expected = false;
  if (!flag.compare_exchange_strong(expected, true)) return fail("Vault reset operation in progress");
  busy.flag = &flag;
  return ok();
}

// Exactly six ASCII digits pass: "012345" does, while "12345" and "12 345" do not.
bool pairing_code_ok(const std::optional<std::string>& code) {
  if (!code || code->size() != 6) return false;
  for (char c : *code)
    if (c < '0' || c > '9') return false;
  return true;
}

// A member that is absent, null or not a string gives nullopt, so callers have one case to handle
// for all malformed replies.
std::optional<std::string> text_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Entries come in key order, as in {"a": 3, "b": 1}; an empty map gives {}.
std::string cleared_debug(const std::map<std::string, std::int64_t>& m) {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ", ";
    first = false;
    s += fmt::format("\"{}\": {}", k, v);
  }
  return s + "}";
}

// Compares the whole text that rotation_post gives for these two statuses, so its wording matters.
// Any other failure, such as HTTP 500, ends reset_begin instead of switching to the path without
// approval.
bool legacy_request_rejection(std::string_view text) {
  return text == "Rotation request failed HTTP 400" || text == "Rotation request failed HTTP 422";
}

// In the older format the key comes straight from the password and the meta carries a verifier
// made from it. The verifier has to be made first, since the last line moves the raw key away.
Result<Generation> reset_generation(std::string_view password, bool v2) {
  if (v2) return vault_crypto_v2::mint_generation(password);
  auto raw = TRY(VaultService::derive_key_static(password));
  VaultMeta meta;
  meta.vault_id = TRY(vault_crypto_v2::new_uuid_v4());
  meta.verifier = TRY(vault_legacy::make_verifier(raw));
  meta.verifier_v = 1;
  meta.format = 1;
  return Generation{std::move(meta), VaultKey::legacy(std::move(raw))};
}

}  // namespace

// Prepares the new generation and asks for approval, but changes neither the vault nor the cloud
// data; that is left to reset_poll. The new key and the secret stay in memory, and the request
// carries only the secret's hash.
Result<Json> SyncService::reset_begin(std::string_view password, std::uint32_t timeout_minutes) {
  TRY(password_policy::check(password));
  auto coverage = TRY(coverage_transition_guard());
  // Must come before take_reset: it refuses while reset_in_progress is set, and take_reset sets
  // that flag for this very call.
  TRY(ensure_no_local_transition());
  ResetBusy busy;
  TRY(take_reset(rot_->reset_in_progress, busy));
  // Asked again with the flag held, because another call can have stored its reset between the
  // check above and the taking of the flag.
  if (rot_->has_reset()) return fail("Finish or cancel the active reset first");
  if (!db_) return fail("no database");

  ResetTransition t;
  // Account and session are noted before the first request, so that check_reset_account has
  // something to compare with after each wait on the network.
  t.account = auth_ ? auth_->get_tolven_id() : std::nullopt;
  t.session = auth_ ? auth_->get_session() : std::nullopt;
  auto canonical = TRY(fetch_canonical_meta());
  auto floor_path = TRY(db_->vault_floor_path());
  auto floor = TRY(vault_format_floor::read(floor_path));
  // Either source is enough for the newer format: with a floor of 1 and a v2 cloud the new
  // generation is v2, and likewise with a floor of 2 and no cloud meta. Only when neither asks for
  // it is the older format used.
  const bool v2 = floor >= 2 || (canonical && canonical->is_v2());
  auto gen = TRY(reset_generation(password, v2));
  std::optional<VaultKey> current_key;
  if (vault_)
    if (auto k = vault_->key_snapshot()) current_key = std::move(*k);
  TRY(refuse_downgrade(*db_, canonical, current_key, gen.meta));
  auto sh = TRY(rotation::secret_and_hash());
  t.new_meta = gen.meta;
  t.new_key = gen.key;
  t.secret = sh.secret;
  t.timeout_minutes = timeout_minutes;
  TRY(check_reset_account(t));

  Json body = {{"kind", "reset"},
               {"secret_hash", sh.hash},
               {"label", rotation::device_label()},
               {"platform", "linux"},
               {"new_format", t.new_key.format()}};
  auto reply = rotation_post("requests", body);
  TRY(check_reset_account(t));
  Json out;
  if (!reply) {
    // A backend that rejects the request itself with 400 or 422 gets the older path: there is no
    // request id and no approval, and the next reset_poll applies the reset directly.
    if (!legacy_request_rejection(reply.error().message)) return fail(reply.error());
    t.legacy = true;
    LOG_INFO("[VaultReset] Reset requested path:legacy");
    out = {{"state", "legacy"}};
  } else {
    auto request_id = text_member(*reply, "request_id");
    if (!request_id) return fail("Missing request ID");
    auto approval_url = text_member(*reply, "approval_url");
    if (!approval_url) return fail("Missing approval URL");
    TRY(rotation::validate_approval_url(*approval_url, *request_id, approval_origin()));
    auto code = text_member(*reply, "pairing_code");
    if (!pairing_code_ok(code)) return fail("Invalid pairing code");
    t.request_id = *request_id;
    LOG_INFO("[VaultReset] Reset requested path:browser request_id:{}", t.request_id);
    out = {
        {"approval_url", *approval_url}, {"pairing_code", *code}, {"request_id", t.request_id}, {"state", "pending"}};
  }
  {
    // Stored last, after URL and code have been checked, so a refused reply leaves no pending
    // reset that would block the next attempt.
    std::lock_guard lk(rot_->reset_mu);
    rot_->reset = std::move(t);
  }
  return out;
}

namespace {

// Sends the new generation to the reset endpoint and returns how much was cleared per kind. The
// error code matters to reset_poll: a network error is tried again, a server error keeps the reset
// for a later poll, and authentication, request, approval and upgrade errors drop it.
wire::SyncResult<std::map<std::string, std::int64_t>> remote_reset(SyncService& sync,
                                                                   const std::shared_ptr<http::Client>& http,
                                                                   const ResetTransition& t, bool with_approval) {
  auto req = sync.account_post(http, "/api/terminal/vault/reset");
  if (!req) return std::unexpected(SyncError::auth_failed("Not authenticated"));
  auto* ctx = &req->session;
  Json body = {{"vault_id", t.new_meta.vault_id},
               {"verifier", t.new_meta.verifier},
               {"verifier_v", t.new_meta.verifier_v},
               {"label", rotation::device_label()},
               {"platform", "linux"}};
  if (t.new_meta.is_v2()) {
    body["kdf"] = wire::kdf_to_json(t.new_meta.kdf);
    body["wrapped_dek"] = t.new_meta.wrapped_dek ? Json(*t.new_meta.wrapped_dek) : Json(nullptr);
  }
  if (with_approval) {
    body["request_id"] = t.request_id;
    body["secret"] = t.secret;
    body["grant"] = t.grant ? Json(*t.grant) : Json(nullptr);
  }
  auto stamped = sync.coverage_body(std::move(body), true);
  if (!stamped) return std::unexpected(SyncError::invalid_request(stamped.error().message));
  auto ready = sync.coverage_readiness(false);
  if (!ready) return std::unexpected(SyncError::invalid_request(ready.error().message));
  LOG_INFO("[Sync] vault_reset_remote vault_id:{}", t.new_meta.vault_id);
  if (!http) return std::unexpected(SyncError::network("HTTP client unavailable"));
  auto& builder = req->builder;
  builder.header("KS-Vault-Ready", *ready);
  builder.body(stamped->dump());
  builder.body_limit(SyncService::kMaxResetReplyBytes);
  builder.cancel_on(sync.in_flight_token());
  auto sent = send_native(std::move(builder));
  if (!sent) return std::unexpected(SyncError::network(sent.error().message));
  const auto& resp = *sent;
  if (resp.ok()) {
    // The status already says success, so the backend may have carried out the reset. Reporting a
    // network error makes reset_poll send the same vault id again.
    if (resp.body_state != http::BodyState::Complete) return std::unexpected(SyncError::network(resp.body_error));
    auto read = json::parse_within(resp.body, {.max_tree_bytes = kResetReplyTree});
    if (!read && json::is_tree_refusal(read.error().message))
      return std::unexpected(SyncError::network(read.error().message));
    if (!read) return std::unexpected(SyncError::network("reply is not JSON"));
    auto& parsed = *read;
    // Stays -1 when the reply has no integer status, so a malformed reply counts as rejected and
    // not as done.
    std::int64_t status = -1;
    if (parsed.is_object() && parsed.contains("status") && parsed["status"].is_number_integer())
      status = parsed["status"].get<std::int64_t>();
    if (status != 0) return std::unexpected(SyncError::server(fmt::format("vault reset rejected status:{}", status)));
    std::map<std::string, std::int64_t> cleared;
    // The counts only inform the user: without them the reset still succeeds with an empty map,
    // and a count that is not an integer is shown as 0.
    if (parsed.contains("data") && parsed["data"].is_object() && parsed["data"].contains("cleared") &&
        parsed["data"]["cleared"].is_object())
      for (auto it = parsed["data"]["cleared"].begin(); it != parsed["data"]["cleared"].end(); ++it)
        cleared[it.key()] = it->is_number_integer() ? it->get<std::int64_t>() : 0;
    LOG_INFO("[Sync] vault_reset_remote ok cleared:{}", cleared_debug(cleared));
    return cleared;
  }
  // An error body that was cut off is read as empty, so that no status or keyword is taken from
  // half a text.
  const bool whole = resp.body_state == http::BodyState::Complete;
  const std::string text = whole ? resp.text() : std::string();
  ctx->observe(resp.status, whole ? std::string_view(resp.body) : std::string_view(), false);
  switch (resp.status) {
    case 400: return std::unexpected(SyncError::invalid_request("HTTP 400"));
    case 401: return std::unexpected(SyncError::auth_failed("HTTP 401"));
    case 403: {
      if (sync_reply_status(text) == -27) return std::unexpected(SyncError::vault_reset_approval_required());
      return std::unexpected(SyncError::invalid_request("VAULT_RESET_REJECTED"));
    }
    case 409:
      // An expired request is final and drops the reset. Another 409 falls through to the server
      // error below, which keeps it.
      if (text.find("rotation_request_expired") != std::string::npos)
        return std::unexpected(SyncError::invalid_request("VAULT_RESET_REJECTED"));
      break;
    case 426: return std::unexpected(SyncError::client_upgrade_required());
    default: break;
  }
  return std::unexpected(
      SyncError::server(fmt::format("HTTP {} shape:{}", resp.status, response_shape::describe(text))));
}

}  // namespace

// One call makes one step: it reports pending, or applies the reset as soon as the approval is
// there. After a failed attempt the grant is still in the slot, so the next call skips the status
// request and sends the reset again.
Result<Json> SyncService::reset_poll() {
  ResetBusy busy;
  TRY(take_reset(rot_->reset_in_progress, busy));
  auto copy = rot_->reset_copy();
  if (!copy) return fail("No active reset");
  ResetTransition t = std::move(*copy);
  TRY(check_reset_account(t));
  if (!t.legacy && !t.grant) {
    if (!rotation::is_request_id(t.request_id)) return fail(std::string(rotation::kInvalidRequestId));
    auto status = TRY(rotation_post("requests/" + t.request_id + "/status", {{"secret", t.secret}}));
    TRY(check_reset_account(t));
    auto state = text_member(status, "state");
    if (state == "pending") return Json{{"state", "pending"}};
    if (state == "approved") {
      auto grant = text_member(status, "grant");
      if (!grant) return fail("Missing reset grant");
      t.grant = grant;
    } else if (state == "rejected" || state == "expired" || state == "cancelled") {
      // These answers are final. Emptying the slot lets a new reset begin.
      std::lock_guard lk(rot_->reset_mu);
      rot_->reset.reset();
      return fail("VAULT_RESET_REJECTED");
    } else {
      return fail("Invalid reset approval state");
    }
  }

  // Applying the approved reset.
  if (auto a = accept_cloud_meta(t.new_meta); !a) return fail(a.error().message());
  {
    std::lock_guard lk(rot_->reset_mu);
    // reset_cancel does not take the busy flag and may have removed the reset during the status
    // request. Comparing and setting started under one lock leaves two outcomes: the cancel came
    // first and nothing is sent, or it finds started set and refuses.
    if (!rot_->reset || rot_->reset->request_id != t.request_id) return fail("VAULT_RESET_REJECTED");
    t.started = true;
    rot_->reset = t;
  }
  auto result = remote_reset(*this, http_, t, !t.legacy);
  // At most three attempts in all, and only after network errors, where it is unknown whether the
  // backend acted. Each one carries the same vault id and secret.
  for (int i = 0; i < 2 && !result && result.error().code() == wire::SyncErrorCode::NetworkError; ++i) {
    TRY(check_reset_account(t));
    result = remote_reset(*this, http_, t, !t.legacy);
  }
  if (!result) {
    // With these four codes repeating the request is pointless, so the reset is dropped. After
    // other errors it stays with started set, and polling again is the way forward.
    const auto code = result.error().code();
    if (code == wire::SyncErrorCode::VaultResetApprovalRequired || code == wire::SyncErrorCode::ClientUpgradeRequired ||
        code == wire::SyncErrorCode::AuthFailed || code == wire::SyncErrorCode::InvalidRequest) {
      std::lock_guard lk(rot_->reset_mu);
      rot_->reset.reset();
    }
    return fail(result.error().message());
  }
  TRY(check_reset_account(t));
  if (!vault_) return fail(vault_errors::kLocked);
  // The local vault follows only after the backend has confirmed. If the install fails, the reset
  // is still in the slot and the next poll repeats the request.
  TRY(vault_->install_reset_generation(t.new_key, t.new_meta, t.timeout_minutes));
  auto view = generation_state();
  view.cloud_vault_meta = t.new_meta;
  // Without this, ensure_generation_writable would go on refusing writes with vault_rotated
  // although the new generation is installed.
  view.requires_password = false;
  view.account = auth_ ? auth_->get_tolven_id() : std::nullopt;
  view.session = auth_ ? auth_->get_session() : std::nullopt;
  record_generation_state(std::move(view));
  mark_generation_updated_locally(next_generation_ticket());
  {
    std::lock_guard lk(rot_->reset_mu);
    rot_->reset.reset();
  }
  // Released before the pull, like the slot above, because ensure_generation_writable refuses
  // while either of them is set.
  busy.release();

  // The reset is complete by now, so a failed pull is reported inside the successful reply and not
  // as an error.
  Json pull_error = nullptr;
  if (auto p = force_pull(); !p) {
    LOG_WARN("[VaultReset] Post-reset pull deferred error:{}", p.error().message());
    pull_error = p.error().message();
  } else {
    if (auto all = db_->get_all_settings()) emit("settings:changed", Json(*all));
    emit("sync:pullCompleted", {{"forced", true}});
  }
  LOG_INFO("[VaultReset] Reset finished cleared:{}", cleared_debug(*result));
  return Json{{"cleared", *result}, {"pull_error", pull_error}, {"state", "finished"}};
}

// Forgets the reset locally first and then tries to tell the backend, so the result is a success
// even when the backend cannot be reached. Only a reset that has started is refused. It relies on
// reset_mu alone and can run beside a reset_poll.
Status SyncService::reset_cancel(std::stop_token stop) {
  std::optional<ResetTransition> taken;
  {
    std::lock_guard lk(rot_->reset_mu);
    if (!rot_->reset) return ok();
    if (rot_->reset->started) return fail("Reset started; retry to reconcile");
    taken = std::move(rot_->reset);
    // Moving out of an optional leaves it engaged with an emptied value, so it has to be reset for
    // has_reset to turn false.
    rot_->reset.reset();
  }
  if (!check_reset_account(*taken)) return ok();
  if (taken->legacy) return ok();
  if (!rotation::is_request_id(taken->request_id)) return ok();
  // The request expires on its own at the backend; the cancel only shortens that.
  std::stop_source limit;
  // Joins two reasons to stop in one token: the caller's own stop request and the three-second
  // limit below.
  std::stop_callback forward(stop, [&] { limit.request_stop(); });
  auto cancelled = std::async(std::launch::async, [this, &taken, token = limit.get_token()] {
    return rotation_post("requests/" + taken->request_id + "/cancel", {{"secret", taken->secret}}, token);
  });
  bool done = cancelled.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  if (!done) limit.request_stop();
  // get waits until the request has really ended, which is what allows the task to use taken by
  // reference.
  auto r = cancelled.get();
  if (!done || !r) LOG_WARN("[VaultReset] Server cancellation deferred to expiry request_id:{}", taken->request_id);
  return ok();
}

}  // namespace kt

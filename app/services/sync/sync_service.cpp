// SyncService state, events, the credential predicates and the transport (send_request).
#include "app/services/sync/sync_service.hpp"

#include <filesystem>
#include <thread>

#include "app/env/api_origin.hpp"
#include "app/env/app_identity.hpp"
#include "app/env/http_builders.hpp"
#include "app/env/http_client.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/response_shape.hpp"
#include "app/env/session_request.hpp"
#include "app/models/host.hpp"
#include "app/models/registry_records.hpp"
#include "app/models/wire/sync_pull_reader.hpp"
#include "app/models/wire/sync_response_raw.hpp"
#include "app/models/wire/sync_response_scan.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/coverage_hooks.hpp"
#include "app/services/database/database.hpp"
#include "app/services/rotation/rotation_state.hpp"
#include "app/services/vault/vault_format_floor.hpp"
#include "app/services/vault/vault_service.hpp"
#include "app/utils/url.hpp"
#include "kt/json_budget.hpp"
#include "kt/json_discarded.hpp"
#include "logger_qm.hpp"

namespace kt {

// The sync operation lock. Re-entrant so that a holder of the local-transition guard (a
// sign-out that pushes first) can still run a push on its own thread.
struct SyncService::OpLock {
  // Timed, so that a waiter can wake between short tries and look at a deadline or a stop token.
  std::recursive_timed_mutex mu;
  // The holding thread, so that a holder that probes the generation does not wait behind a
  // probe that waits for this lock.
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // guarded by mu
  // Local edits of hosts and snippets take only this one, never held across a request; a
  // holder of `mu` that changes rows takes it after `mu`.
  std::recursive_mutex edits;

  // The calling thread must already hold `mu`; the returned pointer takes over that one lock level
  // and gives it back when its last copy goes. Two nested guards take depth from 0 to 2, and owner
  // is cleared only when the outer one brings it back to 0. A guard must be released on the thread
  // that took it, because these mutexes belong to a thread.
  std::shared_ptr<void> held(const std::shared_ptr<OpLock>& self, bool with_edits) {
    if (depth++ == 0) owner.store(std::this_thread::get_id());
    if (with_edits) edits.lock();
    // Captures self so that the mutexes outlive a service destroyed while a guard is still held.
    // The steps undo the locking in reverse, with `mu` last: depth is guarded by it, and after the
    // unlock another thread may already be storing its own id in owner.
    return std::shared_ptr<void>(self.get(), [self, with_edits](void*) {
      if (with_edits) self->edits.unlock();
      if (--self->depth == 0) self->owner.store(std::thread::id{});
      self->mu.unlock();
    });
  }
};

namespace {

// Judges by the prefix alone; the rest of the value is not decoded or checked.
bool sealed(std::string_view v) { return v.starts_with("vault:v2:") || v.starts_with("vault:AES256:"); }

// An empty string counts as no value, the same as nullopt.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

// Only an https origin of the service (canonical or a trusted regional host) gets the cookie.
bool trusted_sync_origin(std::string_view base) {
  // The parsed origin is compared, not the raw text, so a path in the base plays no part. A base
  // that does not parse, or has another scheme, is refused.
  auto u = url::parse(base);
  if (!u || u->scheme != "https") return false;
  const std::string origin = u->origin();
  for (auto env : {ApiEnv::Prod, ApiEnv::Dev}) {
    if (origin == canonical_origin(env) || is_regional_origin(origin, env)) return true;
  }
  return false;
}

}  // namespace

// Gives nullopt unless the body is an object whose status is an integer: {"status":-20} gives -20,
// while {"status":"-20"} or an empty body gives nullopt.
std::optional<std::int64_t> sync_reply_status(std::string_view body) {
  // Any sync reply comes here, up to its own bound: only `status` is built.
  static constexpr std::string_view kStatus[] = {"status"};
  auto v = json::parse_or_discarded_within(
      body, {.max_tree_bytes = json::small_reply_tree_limit(SyncService::kMaxResetReplyBytes), .top_members = kStatus});
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("status");
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX would turn negative in the conversion and could pass for one
  // of the negative status codes, so 9223372036854775808 gives nullopt.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

bool PushReport::dropped(std::string_view host_id) const {
  for (const auto& id : dropped_hosts)
    if (id == host_id) return true;
  return false;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the text. Missing times and a missing error are written as null, which keeps their keys
// present.
nlohmann::ordered_json to_ordered_json(const SyncState& s) {
  nlohmann::ordered_json o;
  o["enabled"] = s.enabled;
  o["syncing"] = s.syncing;
  o["last_pull_at"] = s.last_pull_at ? nlohmann::ordered_json(*s.last_pull_at) : nlohmann::ordered_json(nullptr);
  o["last_push_at"] = s.last_push_at ? nlohmann::ordered_json(*s.last_push_at) : nlohmann::ordered_json(nullptr);
  o["cloud_mtime_host"] = s.cloud_mtime_host;
  o["cloud_mtime_identity"] = s.cloud_mtime_identity;
  o["cloud_mtime_group"] = s.cloud_mtime_group;
  o["cloud_mtime_snippet"] = s.cloud_mtime_snippet;
  o["cloud_mtime_settings"] = s.cloud_mtime_settings;
  o["pending_count"] = s.pending_count;
  o["pending_settings_push"] = s.pending_settings_push;
  o["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return o;
}

// "abc" is plaintext; "vault:v2:abc", an empty string and nullopt are not.
bool is_plaintext_secret(const std::optional<std::string>& v) { return present(v) && !sealed(*v); }

// One unsealed field is enough, even when the other two are sealed.
bool host_has_plaintext_credentials(const Host& h) {
  return is_plaintext_secret(h.ssh_config.password) || is_plaintext_secret(h.ssh_config.private_key) ||
         is_plaintext_secret(h.ssh_config.passphrase);
}
bool identity_has_plaintext_credentials(const Identity& i) {
  return is_plaintext_secret(i.password) || is_plaintext_secret(i.private_key) || is_plaintext_secret(i.passphrase);
}
bool wire_host_has_plaintext_credentials(const wire::WireHost& h) {
  return is_plaintext_secret(h.ssh_config.password) || is_plaintext_secret(h.ssh_config.private_key) ||
         is_plaintext_secret(h.ssh_config.passphrase);
}
bool wire_identity_has_plaintext_credentials(const wire::WireIdentity& i) {
  return is_plaintext_secret(i.password) || is_plaintext_secret(i.private_key) || is_plaintext_secret(i.passphrase);
}
// Unlike the plaintext tests above, this counts sealed values too; just empty or absent fields do
// not count.
bool wire_host_has_credentials(const wire::WireHost& h) {
  return present(h.ssh_config.password) || present(h.ssh_config.private_key) || present(h.ssh_config.passphrase);
}
bool wire_identity_has_credentials(const wire::WireIdentity& i) {
  return present(i.password) || present(i.private_key) || present(i.passphrase);
}

// Lists each category once, in the order of its first action, so an upsert and a later delete of
// the same type give one entry. Actions that match none of the branches, such as a pull, add
// nothing.
std::vector<std::string> categories_in(const std::vector<wire::SyncAction>& actions) {
  std::vector<std::string> out;
  auto add = [&](std::string_view c) {
    for (const auto& o : out)
      if (o == c) return;
    out.emplace_back(c);
  };
  for (const auto& a : actions) {
    if (const auto* u = a.as<wire::SyncAction::Upsert>())
      add(wire::to_string(u->type));
    else if (const auto* d = a.as<wire::SyncAction::Delete>())
      add(wire::to_string(d->type));
    else if (a.as<wire::SyncAction::SetSettings>())
      add("settings");
    else if (a.as<wire::SyncAction::UpsertNote>() || a.as<wire::SyncAction::DeleteNote>())
      add("command_note");
  }
  return out;
}

// Searches the whole message, so words put before or after the phrase do not hide it.
bool is_locked_db_error(std::string_view text) { return text.find(kNotADatabase) != std::string_view::npos; }

// A client passed in is used as it is; otherwise one is created here. Failure to create it is only
// logged, so the object can exist with a null http_, and exchange tests for that before it sends.
SyncService::SyncService(std::shared_ptr<DatabaseService> db, std::shared_ptr<VaultService> vault,
                         std::shared_ptr<AuthService> auth, std::string base_url, std::shared_ptr<http::Client> http)
    : db_(std::move(db)),
      vault_(std::move(vault)),
      auth_(std::move(auth)),
      base_url_(std::move(base_url)),
      http_(std::move(http)),
      op_(std::make_shared<OpLock>()),
      rot_(std::make_shared<rotation::Slots>()) {
  if (!http_) {
    if (auto c = create_http_client_with_timeout(30))
      http_ = std::move(*c);
    else
      LOG_WARN("[Sync] http client unavailable error:{}", c.error().message);
  }
}

SyncService::~SyncService() = default;

// ---- state and events ----

SyncState SyncService::get_state() const {
  // The copy is made under the lock, so its fields all belong to one moment.
  std::lock_guard lk(state_mu_);
  return state_;
}

void SyncService::set_enabled(bool enabled) {
  std::lock_guard lk(state_mu_);
  state_.enabled = enabled;
}

// Raising the flag also records the need in the database, before state_mu_ is taken, so that lock
// is not held across database work. If the record fails, a warning is logged and the flag in
// memory is still raised. Clearing the flag leaves the database alone.
void SyncService::set_settings_push_pending(bool pending) {
  if (pending && db_) {
    auto dirty = db_->coverage_dirty();
    if (!dirty || !db_->set_setting("coverage_settings_pending", "true"))
      LOG_WARN("[Coverage] Settings readiness update deferred");
  }
  std::lock_guard lk(state_mu_);
  // Repeating the current value changes nothing and logs nothing.
  if (state_.pending_settings_push != pending) {
    LOG_INFO("[Sync] pending_settings_push from:{} to:{}", state_.pending_settings_push, pending);
    state_.pending_settings_push = pending;
  }
}

void SyncService::set_error(std::optional<std::string> e) {
  std::lock_guard lk(state_mu_);
  state_.error = std::move(e);
}

// Without an attached app the event is dropped, not queued.
void SyncService::emit(std::string_view event, const nlohmann::json& payload) const {
  auto app = app_.get();
  if (!app || !*app) return;
  (*app)->events().emit(event, payload);
}

// Sends finished text instead of a value, because a plain nlohmann::json would sort the keys and
// lose the order built by to_ordered_json.
void SyncService::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) const {
  auto app = app_.get();
  if (!app || !*app) return;
  (*app)->events().emit_text(event, payload.dump());
}

// Puts the whole SyncState back to its defaults, enabled included. The two mutexes are taken one
// after the other, not nested, and both are free again before the database is called.
void SyncService::clear_account_state() {
  {
    std::lock_guard lk(state_mu_);
    state_ = SyncState{};
    last_pull_error_.reset();
  }
  {
    std::lock_guard lk(rejections_mu_);
    credential_held_hosts_.clear();
  }
  // A count lives as long as the row or queued change it counts: the ones the sign-out kept
  // keep theirs, so a record refused for good does not hold pulls back again at the next
  // sign-in. A locked database keeps them all with its rows.
  if (db_)
    if (auto r = db_->coverage_prune_refusals(); !r && !is_locked_db_error(r.error().message))
      LOG_WARN("[Sync] refusal counts not pruned error:{}", r.error().message);
  record_generation_state(GenerationState{});
}

// ---- the sync operation lock ----

std::shared_ptr<void> SyncService::lock_op() {
  // Takes `mu`, then edits, which shuts out both sync work and local edits. Returns null when this
  // thread's SyncRequestDeadline passes before `mu` is free, so the caller must test the result.
  // While it waits under a deadline it keeps cancelling requests in flight, so that a holder stuck
  // on the network can finish; without a deadline it waits and cancels nothing.
  auto op = op_;
  if (!SyncRequestDeadline::lock(op->mu, [this] { cancel_requests_in_flight(); })) return nullptr;
  return op->held(op, true);
}

std::shared_ptr<void> SyncService::lock_sync() {
  // Waits as lock_op does but leaves edits free, so local edits can go on while the holder waits
  // for the network. Null again means that the deadline passed.
  auto op = op_;
  if (!SyncRequestDeadline::lock(op->mu, [this] { cancel_requests_in_flight(); })) return nullptr;
  return op->held(op, false);
}

void SyncService::cancel_requests_in_flight() {
  // A stop source stays stopped once used, so a new one replaces it at once: requests that took
  // the old token are cancelled, later ones start with a live token. The mutex keeps
  // in_flight_token from reading the pointer in the middle of the swap.
  std::lock_guard lk(cancel_mu_);
  in_flight_->request_stop();
  in_flight_ = std::make_shared<std::stop_source>();
}

std::stop_token SyncService::in_flight_token() const {
  std::lock_guard lk(cancel_mu_);
  return in_flight_->get_token();
}

// Does not wait: null means that `mu` could not be had at once. A thread that already holds it
// gets another level, since the mutex is recursive. Unlike lock_op, it does not take edits.
std::shared_ptr<void> SyncService::try_lock_op() {
  auto op = op_;
  if (!op->mu.try_lock()) return nullptr;
  return op->held(op, false);
}

// The deleter keeps op alive, so the mutex is still there at release. Release must happen on the
// locking thread, and a thread that needs `mu` as well must take that first.
std::shared_ptr<void> SyncService::lock_edits() {
  auto op = op_;
  op->edits.lock();
  return std::shared_ptr<void>(op.get(), [op](void*) { op->edits.unlock(); });
}

// The three guards differ in what they shut out: this one takes both mutexes, local_edit_guard
// just edits, and sync_operation_guard just `mu`. Of these, the first and the last can return null
// under a deadline.
std::shared_ptr<void> SyncService::local_transition_guard() { return lock_op(); }

std::shared_ptr<void> SyncService::local_edit_guard() { return lock_edits(); }

std::shared_ptr<void> SyncService::sync_operation_guard() { return lock_sync(); }

// Waits in steps of 50 ms and looks at the stop token after each failed try. A free lock is
// therefore taken even if a stop was already requested. It ignores SyncRequestDeadline and does
// not cancel requests in flight.
Result<std::shared_ptr<void>> SyncService::lock_op_until(std::stop_token stop) {
  auto op = op_;
  while (!op->mu.try_lock_for(std::chrono::milliseconds(50)))
    if (stop.stop_requested()) return fail("Rotation network failure; retry to reconcile");
  return op->held(op, true);
}

// Reads the atomic without taking `mu`. The answer is exact for the caller, because a thread's id
// is stored and cleared by that thread itself.
bool SyncService::holds_op_lock() const { return op_->owner.load() == std::this_thread::get_id(); }

// ---- transport ----

std::optional<AccountRequest> SyncService::account_post(const std::shared_ptr<http::Client>& client,
                                                        std::string_view path) const {
  // One context supplies both the URL and the cookie, so the two belong to the same session.
  // Nullopt stands for no session as well as for a refused origin, and exchange reports both as
  // not authenticated.
  auto ctx = auth_ ? auth_->request_context() : std::nullopt;
  if (!ctx) return std::nullopt;
  // Must come before the builder below, which attaches the cookie.
  if (!trusted_sync_origin(base_url_)) {
    LOG_WARN("[Sync] refusing untrusted sync origin:{}", base_url_);
    return std::nullopt;
  }
  const std::string url = base_url_ + std::string(path);
  auto builder = http_client::authenticated_request(http::RequestBuilder(client, "POST", ctx->api_url(url)),
                                                    ctx->cookie, client_id_);
  builder.header("Content-Type", "application/json");
  // The context goes along with the builder: exchange compares its cookie with the caller's token
  // and reports failed replies to it. It is moved last because the builder has just read from it.
  return AccountRequest{std::move(*ctx), std::move(builder)};
}

wire::SyncResult<wire::SyncResponse> SyncService::send_request(wire::SyncRequest request, std::string_view token) {
  return exchange(std::move(request), Reading::Records, token);
}

// Gives the cookie header, or an empty string without a session. Take it before reading rows and
// pass it to send_request, which refuses to send if the session's cookie has changed since; an
// empty token asks for no such comparison.
std::string SyncService::session_token() const {
  return auth_ ? auth_->build_cookie_header().value_or("") : std::string();
}

wire::SyncResult<wire::SyncResponse> SyncService::send_request_without_records(wire::SyncRequest request) {
  return exchange(std::move(request), Reading::WithoutRecords);
}

namespace {
// The deadline belongs to one thread; work handed to another thread does not inherit it.
thread_local std::optional<std::chrono::steady_clock::time_point> t_request_deadline;
}  // namespace

// A nested scope can shorten the time but not extend it. With 5 s left outside, an inner limit of
// 8 s stays at 5 and one of 3 s gives 3, until the destructor restores the outer value. Scopes
// must therefore end in reverse order, on the thread that opened them.
SyncRequestDeadline::SyncRequestDeadline(std::chrono::steady_clock::time_point until) : previous_(t_request_deadline) {
  t_request_deadline = previous_ ? std::min(*previous_, until) : until;
}
SyncRequestDeadline::~SyncRequestDeadline() { t_request_deadline = previous_; }
std::optional<std::chrono::steady_clock::time_point> SyncRequestDeadline::current() { return t_request_deadline; }

namespace {
// Returns true with the mutex locked, or false without it. The try comes before the look at the
// clock, so a free mutex is taken even when the deadline has passed, and a wait can overrun by
// about one 20 ms step.
template <typename Mutex>
bool lock_by_deadline(Mutex& mu, const std::function<void()>& meanwhile) {
  const auto until = SyncRequestDeadline::current();
  if (!until) {
    mu.lock();
    return true;
  }
  while (!mu.try_lock_for(std::chrono::milliseconds(20))) {
    if (std::chrono::steady_clock::now() >= *until) return false;
    // Runs after every failed step, possibly many times, so the callback must bear repetition.
    if (meanwhile) meanwhile();
  }
  return true;
}
}  // namespace

bool SyncRequestDeadline::lock(std::timed_mutex& mu, const std::function<void()>& meanwhile) {
  return lock_by_deadline(mu, meanwhile);
}
bool SyncRequestDeadline::lock(std::recursive_timed_mutex& mu, const std::function<void()>& meanwhile) {
  return lock_by_deadline(mu, meanwhile);
}

wire::SyncResult<wire::SyncResponse> SyncService::send_pull_request(wire::SyncRequest request) {
  return exchange(std::move(request), Reading::PullTexts);
}

// Sends one request and takes its reply through fixed steps: session, body, sending, HTTP status,
// parsing, vault format floor, coverage. Any step can end it with an error, and nothing from a
// successful reply is adopted before the last account check.
wire::SyncResult<wire::SyncResponse> SyncService::exchange(wire::SyncRequest request, Reading reading,
                                                           std::string_view token) {
  using wire::SyncError;
  const auto account0 = auth_ ? auth_->get_tolven_id() : std::nullopt;
  const auto session0 = auth_ ? auth_->get_session() : std::nullopt;
  // Compares the account and session of the start with the present ones, so a sign-out, or a new
  // session of the same account, counts as a change too.
  auto account_changed = [&] {
    return !auth_ || auth_->get_tolven_id() != account0 || auth_->get_session() != session0;
  };
  if (!db_) return std::unexpected(SyncError::database("no database"));
  // Fetched before sending, so that a reply does not arrive with no floor to check it against.
  auto floor = db_->vault_floor_path();
  if (!floor) return std::unexpected(SyncError::database(floor.error().message));

  auto req = account_post(http_, kSyncPath);
  if (!req) return std::unexpected(SyncError::auth_failed("Not authenticated"));
  if (!http_) return std::unexpected(SyncError::network("HTTP client unavailable"));
  auto* ctx = &req->session;
  // Rows read for one account never go out under the next one's session.
  if (!token.empty() && ctx->cookie != token)
    return std::unexpected(SyncError::auth_failed("Account changed during sync"));
  auto& builder = req->builder;
  bool has_writes = false;
  bool asks_pull = false;
  // Anything but a pull counts as a write, and one request can be both: a pull plus an upsert sets
  // both flags. An empty action list sets neither.
  for (const auto& a : request.actions) {
    if (a.as<wire::SyncAction::Pull>())
      asks_pull = true;
    else
      has_writes = true;
  }
  // Only what the coverage adds to a body (its revision, the fields of the cloud's copies) needs
  // the value tree; any other body is written straight from the records, as the tree prints.
  // The policy is read for every request: an unreadable floor refuses the request unsent.
  std::optional<CoveragePolicy> policy;
  if (db_) {
    auto read = coverage_policy();
    if (!read) return std::unexpected(SyncError::invalid_request(read.error().message));
    // Stays empty for a request of pulls alone or an inactive policy, which then takes the direct
    // text path below.
    if (has_writes && read->active()) policy = std::move(*read);
  }
  if (policy) {
    auto body = coverage::body_step(*db_, *policy, nlohmann::json(wire::to_json(request)), has_writes);
    if (!body) return std::unexpected(SyncError::invalid_request(body.error().message));
    builder.body(wire::dump(*body));
  } else {
    builder.body(wire::request_text(request));
  }

  // KS-Vault-Ready: a read from a device ready for command coverage says so.
  auto ready = coverage_readiness(!has_writes);
  if (!ready) return std::unexpected(SyncError::invalid_request(ready.error().message));
  builder.header("KS-Vault-Ready", *ready);
  if (const auto until = SyncRequestDeadline::current()) {
    // Rounds up, so 0.4 ms left becomes 1 ms and not a zero timeout. With nothing left the request
    // is not sent.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(SyncError::network("time limit reached"));
    builder.timeout(left);
  }
  // The token is taken as late as possible: a cancel made before this line does not touch this
  // request, one made after it does.
  builder.cancel_on(in_flight_token());

  builder.body_limit(kMaxSyncReplyBytes);
  auto sent = send_native(std::move(builder));
  if (!sent) return std::unexpected(SyncError::network(sent.error().message));
  auto& resp = *sent;
  // Comes before the status is looked at, so that a 401 or 409 meant for the old session does not
  // change the state of the new one.
  if (account_changed()) return std::unexpected(SyncError::auth_failed("Account changed during sync"));

  if (!resp.ok()) {
    // A body cut short is treated as empty. A partial 409 then matches none of the cases below and
    // ends as a plain server error.
    const bool whole = resp.body_state == http::BodyState::Complete;
    const std::string text = whole ? resp.text() : std::string();
    ctx->observe(resp.status, whole ? std::string_view(resp.body) : std::string_view(), false);
    // Statuses with a meaning of their own return from their case; the rest, and a 409 that
    // nothing recognises, leave the switch for the generic server error.
    switch (resp.status) {
      case 400: return std::unexpected(SyncError::validation_rejected("HTTP 400"));
      case 401: return std::unexpected(SyncError::auth_failed("HTTP 401"));
      case 426: emit("vault:clientUpgradeRequired"); return std::unexpected(SyncError::client_upgrade_required());
      case 409: {
        // The coverage texts are tried before the numeric status, so they win if a body carries
        // both.
        if (text.find("vault_coverage_changed") != std::string::npos)
          return std::unexpected(SyncError::coverage_changed());
        if (text.find("vault_coverage_busy") != std::string::npos)
          return std::unexpected(SyncError::coverage_switching());
        auto st = sync_reply_status(text);
        // A missing status is nullopt, which equals neither code. For -20 the local generation is
        // invalidated and the vault suspended before the event goes out, so listeners find that
        // already done. If forgetting the remembered state fails, its error is returned and the
        // event is not sent.
        if (st == -20) {
          invalidate_rejected_generation();
          if (vault_) (void)vault_->suspend_for_rotation();
          if (auto f = forget_remembered_unless_current(std::nullopt); !f) return std::unexpected(f.error());
          emit("vault:generationChanged");
          return std::unexpected(SyncError::vault_rotated());
        }
        // Unlike -20, this leaves the local vault state untouched and just reports the rotation.
        if (st == -21) return std::unexpected(SyncError::vault_rotating());
        break;
      }
      default: break;
    }
    // The message carries a description of the body's shape, not the text itself.
    return std::unexpected(
        SyncError::server(fmt::format("HTTP {} shape:{}", resp.status, response_shape::describe(text))));
  }

  if (resp.body_state != http::BodyState::Complete)
    return std::unexpected(SyncError::network(resp.body_error.empty() ? "failed to read body" : resp.body_error));
  // A reply the quick readings cannot vouch for is read whole, so its fault is reported as always.
  const auto text = std::make_shared<const std::string>(std::move(resp.body));
  // Stays empty when the quick reader declines the reply. Records with upserts alone uses the
  // scan, Records with a pull uses read_pull_reply, and so does PullTexts.
  std::optional<wire::SyncResponse> quick;
  if (reading == Reading::WithoutRecords) quick = wire::scan_sync_response(*text);
  // Writes alone: nothing reads the records of a pull result in their reply.
  if (reading == Reading::Records && !asks_pull) quick = wire::scan_sync_response(*text);
  // A pull's records come from the text as they stream by; the raw results are the full
  // reader's, for a reply the quick reading cannot vouch for.
  if (reading == Reading::PullTexts || (reading == Reading::Records && asks_pull)) quick = wire::read_pull_reply(text);
  // The full parser depends on the reading too: WithoutRecords takes the plain one, the others the
  // one that keeps raw pull results.
  auto parsed = quick ? std::expected<wire::SyncResponse, wire::ResponseParseError>(std::move(*quick))
                : reading == Reading::WithoutRecords ? wire::parse_sync_response(*text)
                                                     : wire::parse_sync_response_with_raw_pulls(*text);
  if (!parsed) {
    LOG_WARN("[Sync] Response JSON decode failed status:{} bytes:{} shape:{}", resp.status, text->size(),
             response_shape::describe(*text));
    // A reply over the size budget is reported with its byte count, other faults with their
    // position in the text.
    if (parsed.error().too_large)
      return std::unexpected(SyncError::invalid_request(
          fmt::format("Invalid sync response: {} ({} bytes)", parsed.error().description, text->size())));
    return std::unexpected(SyncError::invalid_request(
        fmt::format("Invalid sync response at line:{} column:{}", parsed.error().line, parsed.error().column)));
  }
  // Asked again because the account can change while a large reply is parsed, and the steps below
  // store what the reply says.
  if (account_changed()) return std::unexpected(SyncError::auth_failed("Account changed during sync"));

  auto reply = std::move(*parsed);
  // The vault format floor first: a reply it refuses adopts no coverage policy either.
  if (reply.status == 0) {
    // Pull results without vault_meta have nothing to compare and are skipped. The first refusal
    // ends the exchange, so the caller gets none of the records.
    for (const auto& r : reply.data) {
      const auto* p = r.as<wire::SyncActionResult::Pull>();
      if (!p || !p->vault_meta) continue;
      if (auto a = vault_format_floor::accept(*floor, *p->vault_meta); !a) {
        // A refused downgrade has its own event and error; any other failure of the check is
        // reported as a database error.
        if (a.error().code == vault_format_floor::kCodeDowngradeRejected) {
          emit("vault:downgradeRejected");
          return std::unexpected(SyncError::vault_downgrade_rejected());
        }
        return std::unexpected(SyncError::database(a.error().message));
      }
    }
  }
  // Runs for a non-zero reply status as well. An error here does not mean that the server refused
  // the request: it has already answered, so writes may have been applied.
  if (auto adopted = inspect_coverage(reply); !adopted)
    return std::unexpected(SyncError::database(adopted.error().message));
  return reply;
}

}  // namespace kt

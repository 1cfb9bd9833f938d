/*
 * Carries requests to the account's coverage endpoint, merges the backend's status with what this
 * device has stored, and sends queued local edits on demand. Requests go through post_ordered,
 * which takes the session, body and readiness value from the sync service and hands back the
 * reply's data; post is the same path with plain JSON. status compares the account's policy
 * revision with the local one before it reads local rows, and may refresh in between. flush pushes
 * first and pulls last. Account and session are compared again after a request, because either can
 * change while it is out.
 */
#include "app/services/coverage/coverage_service.hpp"

#include <chrono>
#include <limits>

#include "app/env/app_identity.hpp"
#include "app/env/http_builders.hpp"
#include "app/env/http_client.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/session_request.hpp"
#include "app/models/wire/sync_action.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/command_coverage.hpp"
#include "app/services/coverage/coverage_hooks.hpp"
#include "app/services/coverage/coverage_policy.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "kt/json_budget.hpp"
#include "logger_qm.hpp"

namespace kt {

using json::Json;
namespace ct = coverage_text;
namespace cc = command_coverage;

namespace {

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unexpected<Error> err(std::string_view text) { return std::unexpected(Error(std::string(text))); }
std::unexpected<Error> sync_err(const wire::SyncError& e) { return std::unexpected(Error(e.message())); }

// Looks up one member, or a member of a member when b is given, by calling itself with b as the
// only name. A missing name or a non-object at either level gives nullptr, while a member that is
// present and null gives a pointer to that null, so callers must still check the type.
template <typename J>
const J* at(const J& v, std::string_view a, std::string_view b = {}) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(a);
  if (it == v.end()) return nullptr;
  if (b.empty()) return &*it;
  return at(*it, b);
}

}  // namespace

std::int64_t bump_time(std::optional<std::int64_t> previous, std::int64_t now_ms) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t prev = previous && *previous > 0 ? *previous : 0;
  // Adding one to the largest value would overflow, so it is kept instead. With previous 9000 and
  // now 4000 the result is 9001, so a device whose clock runs behind still dates its write after
  // the record it replaces; with previous 4000 and now 9000 it is 9000.
  std::int64_t next = prev == kMax ? kMax : prev + 1;
  return std::max(next, std::max<std::int64_t>(now_ms, 0));
}

CoverageService::CoverageService(std::shared_ptr<SyncService> sync, std::shared_ptr<DatabaseService> db,
                                 std::shared_ptr<VaultService> vault, std::shared_ptr<AuthService> auth,
                                 std::shared_ptr<http::Client> http)
    : sync_(std::move(sync)),
      db_(std::move(db)),
      vault_(std::move(vault)),
      auth_(std::move(auth)),
      http_(std::move(http)),
      now_ms_(system_now_ms) {
  // Failure to build a client is only logged: the service still exists, and post_ordered checks
  // for the missing client before it sends.
  if (!http_) {
    if (auto c = create_http_client_with_timeout(30))
      http_ = std::move(*c);
    else
      LOG_WARN("[Coverage] http client unavailable error:{}", c.error().message);
  }
}

CoverageService::~CoverageService() = default;

Status CoverageService::same_account(const Capture& c) const {
  // Both parts count, so a new session under the same account fails this check too.
  if (auth_->get_tolven_id() != c.account || auth_->get_session() != c.session) return err(ct::kAccountChanged);
  return ok();
}

// ---- the coverage endpoint ----

Result<Json> CoverageService::post(std::string_view action, Json body) {
  return Json(TRY(post_ordered(action, std::move(body))));
}

Result<json::OrderedJson> CoverageService::post_ordered(std::string_view action, Json body) {
  const auto account0 = auth_->get_tolven_id();
  const auto session0 = auth_->get_session();
  auto req = sync_->account_post(http_, std::string(kCoveragePath) + std::string(action));
  if (!req) return err(ct::kAuthRequired);
  auto* ctx = &req->session;
  auto& builder = req->builder;
  const bool include = action != "inventory" && action != "status";
  body = TRY(sync_->coverage_body(std::move(body), include));
  if (!http_) return err(ct::kNetworkError);
  builder.body(wire::dump(body));
  auto ready = TRY(sync_->coverage_readiness(true));
  builder.header("KS-Vault-Ready", ready);
  builder.body_limit(SyncService::kMaxSyncReplyBytes);  // the inventory lists the whole account
  builder.cancel_on(sync_->in_flight_token());          // a sign-out ends it; the operation resumes later
  auto sent = send_native(std::move(builder));
  if (!sent) return err(ct::kNetworkError);
  const auto& resp = *sent;
  if (resp.body_state != http::BodyState::Complete) return err(ct::kInvalidResponse);
  ctx->observe(resp.status, resp.body, false);
  // Only the members below are read: the rest is passed over unbuilt, and the tree stays within
  // the parse's budget (three times the body and 16 MiB).
  static constexpr std::string_view kRead[] = {"status", "data", "detail", "message"};
  auto reply = json::parse_ordered_within(
      resp.body, {.max_tree_bytes = json::reply_tree_limit(resp.body.size()), .top_members = kRead});
  if (!reply) {
    // The caller gets the same text for malformed JSON and for a tree over the budget; only the
    // log tells them apart.
    if (json::is_tree_refusal(reply.error().message))
      LOG_WARN("[Coverage] {} reply refused: {}", action, reply.error().message);
    return err(ct::kInvalidResponse);
  }
  // Compared before the HTTP status, so even an error reply that belongs to the earlier session is
  // reported as an account change instead of being mapped.
  if (auth_->get_tolven_id() != account0 || auth_->get_session() != session0) return err(ct::kAccountChanged);
  if (resp.status < 200 || resp.status > 299) return fail(coverage::coverage_error(Json(*reply), resp.status));
  const auto* st = at(*reply, "status");
  if (!st || !st->is_number_integer() || st->get<std::int64_t>() != 0) return err(ct::kInvalidResponse);
  const auto* data = at(*reply, "data");
  if (!data) return json::OrderedJson(nullptr);
  return std::move((*reply)["data"]);
}

// ---- status ----

Result<json::OrderedJson> CoverageService::status() {
  using O = json::OrderedJson;
  // Read as the backend wrote it: its members keep their order, and each local one replaces a
  // member of its name in place or follows them.
  O s = TRY(post_ordered("status", Json::object()));
  const O* vc = at(s, "vault_coverage");
  if (!vc) return err(ct::kInvalidResponse);
  auto account = CoveragePolicy::read(Json(*vc));
  if (!account) return err(ct::kInvalidResponse);
  TRY(account->validate());
  auto local = TRY(sync_->coverage_policy());
  // With a local revision of 1, an account at 1 goes straight on, one at 0 is refused, and one at
  // 2 triggers a refresh after which the local revision must read exactly 2. If the account moved
  // again in between, the call fails rather than join backend data of one revision to local rows
  // of another.
  if (account->revision < local.revision) return err(coverage_text::kDowngradeRejected);
  if (account->revision > local.revision) {
    if (auto r = sync_->refresh_generation(); !r) return sync_err(r.error());
    local = TRY(sync_->coverage_policy());
    if (local.revision != account->revision) return err(ct::kInvalidResponse);
  }
  if (!s.is_object()) return err(ct::kInvalidResponse);
  // Returns before the database reads below. The members set here are fixed values, and
  // local_committing, recoverable_commands and pending_snippets are left out, so a reader must
  // cope with their absence.
  if (!vault_->is_unlocked()) {
    s["local_operation"] = false;
    s["local_ready"] = false;
    s["recovery_required"] = false;
    s["pending_hosts"] = O::array();
    s["pending_entities"] = O::array();
    return s;
  }
  s["local_operation"] = TRY(db_->get_setting(kOperationKey)).has_value();
  // An unreadable operation record still counts as an operation, but committing stays false: a
  // stored "not json" yields local_operation true and local_committing false.
  bool committing = false;
  if (auto op = TRY(db_->get_setting(kOperationKey)))
    if (auto rec = json::parse(*op); rec && rec->is_object())
      if (const Json* c = at(*rec, "committing"); c && c->is_boolean()) committing = c->get<bool>();
  s["local_committing"] = committing;
  s["local_ready"] = TRY(db_->coverage_ready());
  O recoverable = O::array();
  for (auto& row : TRY(db_->coverage_last_good_rows())) recoverable.push_back(std::move(row));
  s["recoverable_commands"] = std::move(recoverable);
  s["recovery_required"] = TRY(db_->get_setting(coverage::kRecoveryRequiredKey)) == std::optional<std::string>("true");
  O hosts = O::array();
  for (const auto& h : TRY(db_->get_pending_hosts()))
    hosts.push_back({{"id", h.id}, {"label", h.label}, {"deleted", h.sync_status == 2}});
  s["pending_hosts"] = std::move(hosts);
  O snippets = O::array();
  for (const auto& e : TRY(sync_->queued_snippets()))
    snippets.push_back(
        {{"id", e.id}, {"label", e.label}, {"deleted", e.deleted}, {"refused", e.refused}, {"damaged", e.invalid}});
  s["pending_snippets"] = std::move(snippets);
  O entities = O::array();
  const auto queued = TRY(sync_->queued_entities());
  for (const auto& e : queued.entries)
    entities.push_back({{"type", e.type},
                        {"id", e.id},
                        {"label", e.label},
                        {"deleted", e.deleted},
                        {"held", e.held},
                        {"refused", e.refused},
                        {"damaged", e.invalid}});
  s["pending_entities"] = std::move(entities);
  return s;
}

// ---- flush ----

// What the automatic cycle does, now: every pending host and queued record is tried, one the
// server refuses or one whose credentials stay here is passed over under the cycle's rules,
// and the pull follows; the first failure is reported once the pull has run.
Status CoverageService::flush() {
  if (auto r = sync_->refresh_generation(); !r) return sync_err(r.error());
  // Read after the refresh, because a refresh may adopt a policy that raises this flag; pushing
  // would then send edits that still await a choice.
  if (TRY(db_->get_setting(coverage::kRecoveryRequiredKey)) == std::optional<std::string>("true"))
    return err(ct::kRecoveryRequired);
  std::optional<std::string> first = push_pending_hosts(*sync_, *db_, "", false);
  // Keeps the earliest failure only and lets the later steps run regardless: if the hosts fail
  // with A and the pull with B, the caller sees A.
  auto failed = [&](std::string text) {
    if (!first) first = std::move(text);
  };
  if (auto r = flush_entity_queues(); !r && r.error().message != ct::kCredentialSyncDisabled) failed(r.error().message);
  if (auto r = sync_->sync_notes(""); !r) failed(r.error().message());
  if (auto r = sync_->pull(""); !r) failed(r.error().message());
  if (first) return err(*first);
  return ok();
}

Status CoverageService::flush_entity_queues() { return sync_->coverage_flush_entity_queues(); }

}  // namespace kt

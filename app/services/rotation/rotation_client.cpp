// The rotation endpoint client of SyncService, the account guards of the rotation and reset
// flows, and the two marker operations the flows write and remove the marker file through.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

#include "app/env/api_origin.hpp"
#include "app/env/app_identity.hpp"
#include "app/env/http_builders.hpp"
#include "app/env/http_client.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/session_request.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/coverage_policy.hpp"
#include "app/services/database/database.hpp"
#include "app/services/rotation/rotation_state.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/utils/url.hpp"
#include "kt/json_budget.hpp"
#include "kt/json_discarded.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

using Json = nlohmann::json;

// The members of a rotation reply that are read.
constexpr std::string_view kReadReplyMembers[] = {"status", "data"};

std::optional<std::string> server_reason(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("detail");
  if (it == body.end()) it = body.find("message");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (is_vault_server_reason(text)) return text;
  return std::nullopt;
}

bool retryable(std::string_view text) {
  return text.find("network failure") != std::string_view::npos || text.find("HTTP 5") != std::string_view::npos ||
         text.find("HTTP 409") != std::string_view::npos;
}

// Sleeps, woken early by a stop request; false when stopped.
bool sleep_unless_stopped(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, stop, d, [] { return false; });
}

// Stopped when either of two tokens is.
class EitherStop {
 public:
  EitherStop(const std::stop_token& a, const std::stop_token& b) : on_a_(a, Stop{&src_}), on_b_(b, Stop{&src_}) {}
  std::stop_token token() const { return src_.get_token(); }

 private:
  struct Stop {
    std::stop_source* src;
    void operator()() const { src->request_stop(); }
  };
  std::stop_source src_;
  std::stop_callback<Stop> on_a_, on_b_;
};

}  // namespace

Result<Json> SyncService::rotation_post(std::string_view suffix, const Json& body, std::stop_token stop) {
  return Json(TRY(rotation_post_ordered(suffix, body, stop)));
}

Result<json::OrderedJson> SyncService::rotation_post_ordered(std::string_view suffix, const Json& body,
                                                             std::stop_token stop) {
  const int budget = (suffix == "begin" || suffix == "requests") ? 1 : 3;
  // A sign-out's cancel ends the request and its retries: the flow's marker records where it
  // stopped, as after a network failure.
  const EitherStop either(stop, in_flight_token());
  for (int n = 0;; ++n) {
    auto r = rotation_post_once(suffix, body, either.token());
    if (r) return r;
    if (!retryable(r.error().message) || n + 1 >= budget) return r;
    if (!sleep_unless_stopped(std::chrono::seconds(1LL << n), either.token())) return r;
  }
}

Result<json::OrderedJson> SyncService::rotation_post_once(std::string_view suffix, const Json& body,
                                                          std::stop_token stop) {
  if (stop.stop_requested()) return fail("Rotation network failure; retry to reconcile");
  // Reads (the inventory, the status polls) carry no coverage revision.
  const bool stamp = !(suffix.ends_with("/status") || suffix == "inventory");
  Json marked = TRY(coverage_body(body, stamp));
  const std::string ready = TRY(coverage_readiness(false));
  if (auto t = rot_->transition_copy(); t && t->account != (auth_ ? auth_->get_tolven_id() : std::nullopt))
    return fail("Account changed during rotation");
  auto req = account_post(http_, std::string(kRotationPath) + std::string(suffix));
  if (!req) return fail("Authentication required");
  if (!http_) return fail("Rotation network failure; retry to reconcile");
  auto* ctx = &req->session;
  auto& builder = req->builder;
  builder.header("KS-Vault-Ready", ready);
  builder.body(marked.dump());
  builder.cancel_on(stop);
  builder.body_limit(kMaxSyncReplyBytes);  // the inventory lists the whole account
  auto sent = send_native(std::move(builder));
  if (!sent) return fail("Rotation network failure; retry to reconcile");
  const auto& resp = *sent;
  if (resp.status < 200 || resp.status > 299) {
    const bool whole = resp.body_state == http::BodyState::Complete;
    const std::string text = whole ? resp.text() : std::string();
    // The expiry check reads the bytes as they came, as every other client hands them over.
    ctx->observe(resp.status, whole ? std::string_view(resp.body) : std::string_view(), false);
    // A failure's reply may come up to the inventory's bound: only its reason is built.
    static constexpr std::string_view kReason[] = {"detail", "message"};
    auto parsed = json::parse_or_discarded_within(
        text, {.max_tree_bytes = json::small_reply_tree_limit(64 * 1024), .top_members = kReason});
    if (parsed.is_discarded()) parsed = nullptr;
    if (auto reason = server_reason(parsed)) return fail(*reason);
    return failf("Rotation request failed HTTP {}", resp.status);
  }
  if (resp.body_state == http::BodyState::TooLarge) return failf("Invalid rotation response: {}", resp.body_error);
  if (resp.body_state != http::BodyState::Complete) return fail("Invalid rotation response");
  // Only `status` and `data` are read: the rest of the reply is passed over unbuilt, and the
  // tree stays within the parse's budget (three times the body and 16 MiB).
  auto read = json::parse_ordered_within(
      resp.body, {.max_tree_bytes = json::reply_tree_limit(resp.body.size()), .top_members = kReadReplyMembers});
  if (!read) {
    if (json::is_tree_refusal(read.error().message))
      return failf("Invalid rotation response: {}", read.error().message);
    return fail("Invalid rotation response");
  }
  auto& parsed = *read;
  if (!parsed.is_object()) return fail("Rotation request rejected");
  auto st = parsed.find("status");
  if (st == parsed.end() || !st->is_number_integer()) return fail("Rotation request rejected");
  if (st->is_number_unsigned() ? st->get<std::uint64_t>() != 0 : st->get<std::int64_t>() != 0)
    return fail("Rotation request rejected");
  auto data = parsed.find("data");
  if (data == parsed.end()) return json::OrderedJson(nullptr);
  return std::move(*data);
}

Status SyncService::check_reset_account(const rotation::ResetTransition& reset) const {
  const auto account = auth_ ? auth_->get_tolven_id() : std::nullopt;
  const auto session = auth_ ? auth_->get_session() : std::nullopt;
  if (reset.account != account || reset.session != session) return fail("Account changed during reset");
  return ok();
}

Status SyncService::persist_transition(const rotation::Transition& t) {
  if (!db_) return fail("no database");
  auto path = TRY(db_->rotation_marker_path());
  rotation::Transition copy = t;
  return copy.persist(path);
}

Status SyncService::rotation_clear_marker() {
  if (!db_) return fail("no database");
  auto path = TRY(db_->rotation_marker_path());
  if (std::remove(path.c_str()) != 0) {
    const int err = errno;
    // A marker that is already gone is what this step wants: the slot is emptied all the
    // same, so that a rotation never stays stuck until the application restarts.
    if (err != ENOENT) return fail(std::system_category().message(err));
    LOG_INFO("[VaultRotation] Marker already removed");
  }
  rot_->set_transition(std::nullopt);
  return ok();
}

std::string SyncService::approval_origin() const {
  if (auth_)
    if (auto o = auth_->api_origin()) return *o;
  return service_origin();
}

}  // namespace kt

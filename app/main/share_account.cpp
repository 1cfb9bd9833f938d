/*
 * Revokes shares at the service when an account changes, a session arrives or the program exits.
 * The first two collect entries from the shared set, pair each with a fallback session and hand
 * the list to the executor under a deadline; the exit path ends one share directly. An entry
 * leaves the set only once its end is confirmed, so whatever a failure or the deadline cuts off is
 * still there for the next try.
 */
#include "app/main/share_account.hpp"

#include <condition_variable>
#include <mutex>

#include "app/env/session_request.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// NotFound counts as success, because a share the service no longer knows has nothing left to end.
bool ended_or_gone(const ShareResult<void>& r) {
  return r || r.error().kind == ShareBrokerError::Kind::NotFound;
}

// Runs `work` on the executor and waits for it until `until` (the steady clock's, as the
// sign-out's other waits); past it the work is told to stop and left. True when it finished.
bool run_until(std::chrono::steady_clock::time_point until, std::function<void(std::stop_token)> work) {
  // Owned jointly by the waiter and the work: after a timeout the waiter returns while the work
  // may still use the mutex and the stop source.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::stop_source stop;
  };
  auto shared = std::make_shared<Shared>();
  if (std::chrono::steady_clock::now() >= until) return false;
  const bool spawned = executor().spawn([shared, work = std::move(work)] {
    // A thrown std::exception must still reach the lines that set `done`, or the waiter would sit
    // until the deadline. Such work counts as finished.
    try {
      work(shared->stop.get_token());
    } catch (const std::exception& e) {
      LOG_WARN("[Share] ending shares failed err:{}", e.what());
    }
    std::lock_guard lk(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  });
  if (!spawned) return false;
  std::unique_lock lk(shared->mu);
  if (shared->cv.wait_until(lk, until, [&] { return shared->done; })) return true;
  // This only asks; the work goes on until it next looks at its token.
  shared->stop.request_stop();
  return false;
}

}  // namespace

ShareResult<void> end_share(const ShareBroker& broker, const ActiveShares::Held& h,
                            const std::optional<SessionRequest>& fallback, std::stop_token stop) {
  ShareResult<void> r = h.session ? broker.revoke_as(*h.session, h.token, stop) : broker.revoke(h.token, stop);
  if (ended_or_gone(r) || !fallback || stop.stop_requested()) return r;
  // The same cookie means the same session that was just refused, so a second request would gain
  // nothing.
  if (h.session && h.session->cookie == fallback->cookie) return r;
  return broker.revoke_as(*fallback, h.token, stop);
}

ShareEnder::ShareEnder(std::weak_ptr<ShareBroker> broker, std::shared_ptr<ActiveShares> shares,
                       std::weak_ptr<AuthService> auth)
    : broker_(std::move(broker)), shares_(std::move(shares)), auth_(std::move(auth)) {}

void ShareEnder::emit(std::string_view event, const nlohmann::json& payload) const {
  auto auth = auth_.lock();
  auto handle = auth ? auth->app_handle() : std::nullopt;
  if (handle && handle->shell) handle->shell->events().emit(event, payload);
}

// The account's current session, for a share of that account: a live share is always the
// signed-in account's; a left one only when its account is known to be the one signed in.
std::optional<SessionRequest> ShareEnder::fallback_for(const ActiveShares::Held& h, bool account_known) const {
  auto auth = auth_.lock();
  if (!auth) return std::nullopt;
  // A left share may belong to an earlier account. It gets the current session only if the caller
  // vouches for the account, the share recorded one, and the two keys match.
  if (h.left && !(account_known && h.account && auth->local_account_key() == h.account)) return std::nullopt;
  return auth->request_context();
}

void ShareEnder::attempt(const std::vector<ActiveShares::Held>& entries, bool account_known, TimePoint until,
                         const char* when) const {
  auto broker = broker_.lock();
  if (!broker || entries.empty()) return;
  // The fallbacks are fetched before the work is spawned, so a session change while it runs cannot
  // swap in another account's.
  std::vector<std::pair<ActiveShares::Held, std::optional<SessionRequest>>> work;
  for (const auto& h : entries) work.emplace_back(h, fallback_for(h, account_known));
  const bool finished = run_until(until, [broker, shares = shares_, work, when](std::stop_token st) {
    for (const auto& [h, fallback] : work) {
      if (st.stop_requested()) break;
      auto r = end_share(*broker, h, fallback, st);
      if (ended_or_gone(r)) {
        // Erased one by one rather than at the end: if five shares are listed and the stop comes
        // after two were confirmed, three remain.
        shares->erase(h.token);
        continue;
      }
      LOG_WARN("[Share] share not ended at the service {} token:{} err:{}; kept to be ended at the next session of "
               "its account or at exit",
               when, share_token_prefix(h.token), r.error().to_string());
    }
  });
  if (!finished)
    LOG_WARN("[Share] ending shares {} stopped at its bound; {} share(s) kept to be ended at the next session of "
             "their account or at exit",
             when, shares_->left_count());
}

void ShareEnder::account_changes(TimePoint until) const {
  // Those kept from an earlier change are tried again when a session arrives, and at exit.
  std::vector<ActiveShares::Held> live;
  // Entries already left are passed over. For the live ones `fallback_for` gives the current
  // session without comparing accounts.
  for (auto& h : shares_->leave_all())
    if (!h.left) live.push_back(std::move(h));
  if (live.empty()) return;
  // Before any request, whatever the service answers: nothing of this account streams on.
  for (const auto& h : live) emit("share:revoked", {{"shareToken", h.token}});
  LOG_INFO("[Auth] revoking {} active share(s) before the account changes", live.size());
  attempt(live, true, until, "before the account change");
  emit("share:unended", {{"count", shares_->left_count()}});
}

void ShareEnder::session_arrived(bool account_known, TimePoint until) const {
  auto left = shares_->left();
  if (left.empty()) return;
  LOG_INFO("[Share] trying again {} share(s) not ended at the service", left.size());
  attempt(left, account_known, until, "after the session changed");
  emit("share:unended", {{"count", shares_->left_count()}});
}

void ShareEnder::end_one(const std::string& token, std::stop_token stop) const {
  auto broker = broker_.lock();
  if (!broker) return;
  // A token missing from the set has no recorded session, so a plain revoke is tried and its
  // result ignored.
  auto h = shares_->find(token);
  if (!h) {
    (void)broker->revoke(token, std::move(stop));
    return;
  }
  if (auto r = end_share(*broker, *h, fallback_for(*h, true), std::move(stop)); !ended_or_gone(r))
    LOG_WARN("[Share] share not ended at the service at exit token:{} err:{}", share_token_prefix(token),
             r.error().to_string());
}

}  // namespace kt

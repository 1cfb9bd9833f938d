/*
 * Keeps the cached key list and the time it was last confirmed, and runs the cycle that renews
 * both. A cycle starts two detached threads that leave their answers in a shared state, while the
 * calling thread waits, folds in one answer per wake through apply and hands the result to the
 * callback. The cache itself has no lock, as the calling thread alone touches it during a cycle.
 */
#include "mesh_ssh/authority_refresh.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace mesh_ssh {

void AuthorityRefresh::invalidate() {
  keys_.clear();
  last_success_.reset();
}

AuthorityRefresh::Keys AuthorityRefresh::expire(Instant now) {
  // The first comparison keeps an instant before the last success from counting as age; at exactly
  // 90 s the keys are gone.
  if (!last_success_ || (now > *last_success_ && now - *last_success_ >= kKeyLifetime)) invalidate();
  return keys_;
}

std::chrono::steady_clock::duration AuthorityRefresh::wait_budget(Instant now) const {
  if (!last_success_) return kLongestWait;
  auto end = *last_success_ + kKeyLifetime;
  auto left = end > now ? end - now : std::chrono::steady_clock::duration::zero();
  return std::min<std::chrono::steady_clock::duration>(kLongestWait, left);
}

AuthorityRefresh::Keys AuthorityRefresh::apply(const HeartbeatOutcome& hb, const FetchOutcome& fetch, Instant at) {
  const auto* list = std::get_if<Keys>(&fetch);
  if (hb == RefreshError::Rejected) {
    invalidate();
  } else if (!hb && list) {
    keys_ = *list;
    last_success_ = at;
  } else {
    // Reached when the heartbeat failed or no list came, so nothing here may add a key or move the
    // last success forward.
    if (std::get_if<RefreshError>(&fetch) && std::get<RefreshError>(fetch) == RefreshError::Rejected) {
      invalidate();
    } else if (list) {
      // Intersects the cache with the list: cached k1, k2 and fetched k2, k9 leave k2.
      std::erase_if(keys_,
                    [&](const std::string& k) { return std::find(list->begin(), list->end(), k) == list->end(); });
    }
    expire(at);
  }
  return keys_;
}

void AuthorityRefresh::refresh(std::function<HeartbeatOutcome()> heartbeat, std::function<FetchOutcome()> fetch,
                               const std::function<void(Keys)>& callback, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  refresh_until(std::move(heartbeat), std::move(fetch), callback, start + wait_budget(start), start, stop);
}

void AuthorityRefresh::refresh_until(std::function<HeartbeatOutcome()> heartbeat, std::function<FetchOutcome()> fetch,
                                     const std::function<void(Keys)>& callback, Instant deadline, Instant start,
                                     std::stop_token stop) {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<HeartbeatOutcome> hb;
    std::optional<FetchOutcome> keys;
  };
  // Shared ownership, because a request thread may still write its answer after this call has
  // returned.
  auto st = std::make_shared<State>();
  // The requests run on their own threads; at the deadline they are abandoned, not awaited.
  std::thread([st, heartbeat = std::move(heartbeat)] {
    auto r = heartbeat();
    std::lock_guard lk(st->mu);
    st->hb = r;
    st->cv.notify_all();
  }).detach();
  std::thread([st, fetch = std::move(fetch)] {
    auto r = fetch();
    std::lock_guard lk(st->mu);
    st->keys = std::move(r);
    st->cv.notify_all();
  }).detach();

  bool hb_seen = false, keys_seen = false;
  std::unique_lock lk(st->mu);
  for (;;) {
    st->cv.wait_until(lk, stop, deadline, [&] { return (st->hb && !hb_seen) || (st->keys && !keys_seen); });
    if (stop.stop_requested()) return;
    // Tested again after the wait, so an answer that is already there when the deadline passes is
    // still used.
    bool news = (st->hb && !hb_seen) || (st->keys && !keys_seen);
    if (!news) {
      lk.unlock();
      callback(expire(std::chrono::steady_clock::now()));
      return;
    }
    // One answer per wake, the heartbeat first.
    if (st->hb && !hb_seen)
      hb_seen = true;
    else
      keys_seen = true;
    // An answer still outstanding stands in as transient: a heartbeat alone leaves unexpired keys
    // as they are, and a list alone can narrow them.
    HeartbeatOutcome h = hb_seen ? *st->hb : HeartbeatOutcome(RefreshError::Transient);
    FetchOutcome k = keys_seen ? *st->keys : FetchOutcome(RefreshError::Transient);
    const bool both = hb_seen && keys_seen;
    // Released so that the callback does not hold up a request thread storing its answer.
    lk.unlock();
    // With both answers in, the lifetime counts from the cycle's start, so a slow answer does not
    // lengthen it.
    callback(apply(h, k, both ? start : std::chrono::steady_clock::now()));
    if (both) return;
    lk.lock();
  }
}

}  // namespace mesh_ssh

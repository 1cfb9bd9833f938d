/*
 * Keeps share tokens in a map keyed by token, with a rising order number in each entry because map
 * order says nothing about age. One mutex guards the map and the counter, and each public method
 * holds it for its whole body. Results are copies, so callers can work through them without the
 * lock.
 */
#include "app/dispatch/app_state.hpp"

#include <algorithm>

#include "logger_qm.hpp"

namespace kt {

namespace {

std::vector<ActiveShares::Held> oldest_first(const std::map<std::string, ActiveShares::Held>& m, bool left_only) {
  std::vector<ActiveShares::Held> out;
  for (const auto& [_, h] : m)
    if (!left_only || h.left) out.push_back(h);
  std::ranges::sort(out, {}, &ActiveShares::Held::order);
  return out;
}

}  // namespace

bool ActiveShares::insert(const std::string& token, std::shared_ptr<const SessionRequest> session,
                          std::optional<std::string> account, bool left) {
  std::lock_guard lk(mu_);
  // The counter advances even when a duplicate token is refused and the first entry stays; gaps do
  // not matter, since order is only compared.
  Held h{token, std::move(session), std::move(account), left, ++next_};
  return tokens_.emplace(token, std::move(h)).second;
}

bool ActiveShares::erase(const std::string& token) {
  std::lock_guard lk(mu_);
  return tokens_.erase(token) > 0;
}

std::vector<std::string> ActiveShares::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [t, _] : tokens_) out.push_back(t);
  return out;
}

std::optional<ActiveShares::Held> ActiveShares::find(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

std::vector<ActiveShares::Held> ActiveShares::leave_all() {
  std::lock_guard lk(mu_);
  auto before = oldest_first(tokens_, false);
  for (auto& [_, h] : tokens_) h.left = true;
  // Every entry is left by now, so the map's size is the left count. With 70 entries, over is 6
  // and before[0] to before[5] are erased, yet the returned list still holds all 70.
  if (tokens_.size() > kMaxLeft) {
    // Oldest first: each of them has been tried before.
    const std::size_t over = tokens_.size() - kMaxLeft;
    for (std::size_t i = 0; i < over; ++i) tokens_.erase(before[i].token);
    LOG_WARN("[Share] {} share(s) not ended at the service are forgotten: more than {} are waiting", over, kMaxLeft);
  }
  return before;
}

std::vector<ActiveShares::Held> ActiveShares::left() const {
  std::lock_guard lk(mu_);
  return oldest_first(tokens_, true);
}

std::size_t ActiveShares::left_count() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(tokens_, [](const auto& kv) { return kv.second.left; }));
}

std::vector<ActiveShares::Held> ActiveShares::take_all() {
  std::lock_guard lk(mu_);
  auto out = oldest_first(tokens_, false);
  tokens_.clear();
  return out;
}

}  // namespace kt

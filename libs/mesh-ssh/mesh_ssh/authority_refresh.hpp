// AuthorityRefresh: which authorized peer keys the mesh SSH server may use, from the backend's
// answers. A key list is trusted for 90 s after the start of the cycle whose heartbeat
// confirmed it; a list without a confirming heartbeat can only remove keys. A plain value owned
// by the refresh loop; the cycle runs the heartbeat and the key fetch on threads of their own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace mesh_ssh {

enum class RefreshError { Transient, Rejected };

// Heartbeat: nothing is success. Key fetch: a list, or an error.
using HeartbeatOutcome = std::optional<RefreshError>;
using FetchOutcome = std::variant<std::vector<std::string>, RefreshError>;

class AuthorityRefresh {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Keys = std::vector<std::string>;
  static constexpr std::chrono::seconds kKeyLifetime{90};
  static constexpr std::chrono::seconds kLongestWait{30};

  void invalidate();
  Keys expire(Instant now);
  std::chrono::steady_clock::duration wait_budget(Instant now) const;
  Keys apply(const HeartbeatOutcome& heartbeat, const FetchOutcome& fetch, Instant at);

  // One cycle: both requests at once; the callback gets the usable list after each answer (or
  // the expired list at the deadline).
  // A stop request ends the cycle at once, without a further callback.
  void refresh(std::function<HeartbeatOutcome()> heartbeat, std::function<FetchOutcome()> fetch,
               const std::function<void(Keys)>& callback, std::stop_token stop = {});
  void refresh_until(std::function<HeartbeatOutcome()> heartbeat, std::function<FetchOutcome()> fetch,
                     const std::function<void(Keys)>& callback, Instant deadline, Instant start,
                     std::stop_token stop = {});
  // As refresh, but a policy that changes during the cycle empties every later list and the cache.
  template <typename P>
  void refresh_with_policy(std::function<HeartbeatOutcome()> heartbeat, std::function<FetchOutcome()> fetch,
                           const P& expected, const std::function<P()>& read_policy,
                           const std::function<void(Keys)>& callback, std::stop_token stop = {}) {
    bool blocked = false;
    refresh(
        std::move(heartbeat), std::move(fetch),
        [&](Keys keys) {
          if (read_policy() != expected) blocked = true;
          callback(blocked ? Keys{} : std::move(keys));
        },
        stop);
    if (blocked) invalidate();
  }

  const Keys& keys() const { return keys_; }
  std::optional<Instant> last_success() const { return last_success_; }

 private:
  Keys keys_;
  std::optional<Instant> last_success_;
};

}  // namespace mesh_ssh

// The shares of an account that goes. Nothing of an account streams once it has left: the page
// is told to stop each live share ("share:revoked") before any request, and every share is then
// revoked at the service with the session that made it (or a later session of the same account).
// A share the service did not confirm ended stays in the active set, left, and is tried again at
// the next session and at exit; the page is told how many wait so ("share:unended").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/dispatch/app_state.hpp"
#include "app/services/share/share_broker.hpp"

namespace kt {

class AuthService;
struct SessionRequest;

class ShareEnder {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Weak: the broker holds the account service, which holds this through its neighbours.
  ShareEnder(std::weak_ptr<ShareBroker> broker, std::shared_ptr<ActiveShares> shares, std::weak_ptr<AuthService> auth);

  // The signed-in account is about to change (its session still held, or already expired):
  // every live share stops streaming and is revoked, all by `until`.
  void account_changes(TimePoint until) const;
  // A new session is held: the shares left from earlier are tried again, with the sessions that
  // made them and, when the new session's account is known, with it for that account's shares.
  void session_arrived(bool account_known, TimePoint until) const;
  // One share at the service, at exit: with its own session, else the current one of its account.
  void end_one(const std::string& token, std::stop_token stop) const;

 private:
  std::optional<SessionRequest> fallback_for(const ActiveShares::Held& h, bool account_known) const;
  void attempt(const std::vector<ActiveShares::Held>& entries, bool account_known, TimePoint until,
               const char* when) const;
  void emit(std::string_view event, const nlohmann::json& payload) const;

  std::weak_ptr<ShareBroker> broker_;
  std::shared_ptr<ActiveShares> shares_;
  std::weak_ptr<AuthService> auth_;
};

// Ends one share: with the session that made it, else with `fallback`. Ended, or already gone at
// the service, is success.
ShareResult<void> end_share(const ShareBroker& broker, const ActiveShares::Held& h,
                            const std::optional<SessionRequest>& fallback, std::stop_token stop);

}  // namespace kt

// Credits and membership: answered at once from what the account service holds, refreshed
// from the benefits endpoint in the background, stored only while the session is the same
// one, and pushed to the interface as "auth:creditsUpdated".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/env/session_request.hpp"
#include "kt/result.hpp"

namespace kt {

class AuthService;

// A membership type is a short name ("free", "plus"): one longer than this is never stored.
inline constexpr std::size_t kMaxMembershipTypeBytes = 256;

// (credits, membership type), with the fallbacks 0 and "free" for missing members.
Result<std::pair<std::int64_t, std::string>> fetch_credits_from_api(const SessionRequest& ctx);
// The reply {"credits", "membershipType"}; starts the background refresh when there is a session.
nlohmann::json auth_get_credits(const std::shared_ptr<AuthService>& auth);

}  // namespace kt

// Logout and session expiry. `logout` is the one routine that ends the signed-in session: a
// user's logout (auth_clear_session) is cautious and may be refused; an expiry logout, started
// once per expired generation by the expiry observer of a SessionRequest, stops all live account work first.
// Both then clear the user's rows, lock the vault, clear the session, reset the sync account
// state, emit "auth:loggedOut" and re-key telemetry. Runs on an executor worker; it takes the
// account-change lock and then the exclusive side of the session-work lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <memory>

#include "app/env/session_request.hpp"
#include "app/ports/app_handle.hpp"
#include "kt/result.hpp"

namespace kt {

class AuthService;

enum class LogoutReason { User, SessionExpired };

// A user's sign-out whose account work (a connection, a vault unlock) did not end within the
// bound; nothing changed.
inline constexpr std::string_view kSignOutWorkRunning =
    "Work for this account is still running (a connection or a vault unlock). Try again in a moment.";

// "user" / "session_expired"
std::string_view to_string(LogoutReason reason);

// The reply observer of the account's requests: an expired session's reply starts one logout.
SessionReplyObserver expiry_observer(AppHandle handle, std::weak_ptr<AuthService> auth);

// Through the account service's neighbours (AuthService::neighbours).
Status logout(std::optional<std::uint64_t> expected_generation, const AppHandle& handle, AuthService& auth,
              LogoutReason reason);

}  // namespace kt

// Logout and session expiry. `logout` is the one routine that ends the signed-in session: a
// user's logout (auth_clear_session) is cautious and may be refused; an expiry logout, started
// once per expired generation by SessionRequest::observe, stops all live account work first.
// Both then clear the user's rows, lock the vault, clear the session, reset the sync account
// state, emit "auth:loggedOut" and re-key telemetry. Runs on an executor worker; it takes the
// account-change lock and then the exclusive side of the session-work lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/core/app_handle.hpp"
#include "app/core/app_state.hpp"
#include "kt/result.hpp"

namespace kt {

enum class LogoutReason { User, SessionExpired };

// "user" / "session_expired"
std::string_view to_string(LogoutReason reason);

Status logout(std::optional<std::uint64_t> expected_generation, const AppHandle& handle, const AppState& state,
              LogoutReason reason);

}  // namespace kt

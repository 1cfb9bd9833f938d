// The account-work permit of the commands that run as account work (vault unlocks, SSH and
// SFTP connects, port forwards, local shells, settings and recents writes): the shared side of
// the account service's session-work lock. A body takes it first and keeps it until it
// replies, so that no login, account switch or sign-out overlaps the work; dropping the
// permit releases it. Blocks while a login or logout holds the exclusive side.
#pragma once

#include <memory>

#include "kt/result.hpp"

namespace kt {

struct AppState;
struct CallContext;

using AccountPermit = std::shared_ptr<void>;

// "Not authenticated" (nothing held) with nobody signed in, a paused or an expired session.
Result<AccountPermit> take_account_permit(const AppState& state);
Result<AccountPermit> take_account_permit(CallContext& ctx);

}  // namespace kt

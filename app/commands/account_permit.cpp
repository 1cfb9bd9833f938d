/*
 * Wraps the account service's shared session-work guard in an opaque handle, or passes on why none
 * was given.
 */
#include "app/commands/account_permit.hpp"

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/services/account/auth_service.hpp"

namespace kt {

Result<AccountPermit> take_account_permit(const AppState& state) {
  // Without an account service nobody can be signed in.
  if (!state.auth) return fail(std::string(kNotAuthenticated));
  auto work = state.auth->session_work();
  if (!work) return std::unexpected(work.error());
  // The handle's control block remembers the real guard type, so dropping the last copy unlocks.
  return std::static_pointer_cast<void>(std::make_shared<FairRwLock::SharedGuard>(std::move(*work)));
}

Result<AccountPermit> take_account_permit(CallContext& ctx) { return take_account_permit(ctx.state); }

}  // namespace kt

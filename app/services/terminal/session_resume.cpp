/*
 * Watches in the background for a signed-out session that becomes valid again without a new login.
 * Each cycle notes the session generation while signed out, refreshes the region trust, and
 * announces the return if that same generation is now signed in. The noted generation lives on
 * between cycles, so a return may be noticed in a later one.
 */
#include "app/services/terminal/session_resume.hpp"

#include <mutex>

#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_login.hpp"
#include "app/services/account/auth_service.hpp"
#include "kt/runtime/clock.hpp"

namespace kt {

SessionResume::SessionResume(std::shared_ptr<AuthService> auth, AppHandle handle)
    : auth_(std::move(auth)), handle_(handle) {}

void SessionResume::cycle() {
  std::uint64_t observed = 0;
  if (!auth_->is_authenticated()) {
    observed = auth_->session_generation();
    paused_generation_ = observed;
  } else {
    observed = auth_->session_generation();
  }
  auth_->refresh_region_trust();
  // A generation other than the noted one means a different session, which is not announced as a
  // resumed one.
  if (!paused_generation_ || *paused_generation_ != observed) return;
  if (!auth_->is_current_generation(observed)) return;
  if (!auth_->is_authenticated()) return;
  if (login_in_progress()) return;
  std::lock_guard account(auth_->account_change_lock());
  // Checked again under the lock, since the account may have changed while this thread waited for
  // it.
  if (!auth_->is_current_generation(observed)) return;
  const auto n = auth_->neighbours();
  if (n.tracker_update_session) n.tracker_update_session(auth_->get_session(), auth_->api_origin());
  // If a login has begun meanwhile, the noted generation is kept, so a later cycle can try again.
  if (!login_in_progress()) {
    if (handle_.shell) handle_.shell->events().emit("auth:regionResumed", nullptr);
    paused_generation_.reset();
  }
}

// Waits a full period before the first cycle, and a stop request during the wait ends the loop.
void SessionResume::run(std::stop_token stop) {
  while (clock().sleep_for(stop, kSessionResumePeriod)) cycle();
}

std::jthread start_session_resume(std::shared_ptr<AuthService> auth, AppHandle handle) {
  return std::jthread(
      [auth = std::move(auth), handle](std::stop_token stop) { SessionResume(auth, handle).run(stop); });
}

}  // namespace kt

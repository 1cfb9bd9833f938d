// AccountNeighbours: what login and logout ask of the other services (mesh, sync, sessions,
// forwards, shells, SFTP, VPN, database, vault, telemetry), as one set of calls, and the path
// registry whose per-user scope a login or logout moves. Start-up fills it from the services it
// built (app/main); a service that has not arrived yet leaves its call empty and the step is
// skipped. Tests give their own. Each call may block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kt/result.hpp"

namespace kt {

class AppPaths;

// One bound for a logout's waits and requests, from its start: whatever else is in flight, a
// sign-out ends within it (the sync requests it cannot send by then stay pending).
inline constexpr std::chrono::seconds kSignOutPushLimit{5};
// The bound of the share revocations when another session replaces the signed-in one.
inline constexpr std::chrono::seconds kShareHandoverLimit{3};

struct AccountNeighbours {
  // Held while the caller owns a lock of another service; dropping it releases that lock.
  using Guard = std::shared_ptr<void>;

  // The per-user scope a login sets and a logout clears; none: nothing to scope.
  std::shared_ptr<AppPaths> paths;

  // Mesh: give up the signed-in account (clears the per-user scope too); the guard keeps the
  // mesh's account lock until dropped. The error is the MeshError's display text.
  std::function<Result<Guard>()> mesh_begin_account_change;

  // Sync (coverage, vault transitions, account state).
  std::function<Status()> coverage_can_leave_account;
  std::function<Guard()> try_coverage_lock;  // nullptr when coverage work holds it
  std::function<Guard()> coverage_lock;      // waits
  std::function<Guard()> local_transition_guard;
  std::function<Status()> ensure_no_local_transition;
  std::function<void()> drop_pending_transitions;  // Transition, then ResetTransition
  std::function<void()> clear_sync_account_state;
  // Until the guard is dropped, this thread's sync waits and requests end by `until`, whatever
  // else holds the engine; a logout takes it first.
  std::function<Guard(std::chrono::steady_clock::time_point until)> bound_sync_work;
  // Ends the sync, rotation and coverage requests in flight: each fails as on a network failure,
  // and what it carried stays pending. The waits of a login or logout call it.
  std::function<void()> cancel_sync_requests;

  // Shares: the account is about to change. Every share stops streaming at once, and each is
  // revoked with the session that made it, all by `until`; one the service did not confirm is
  // kept to be ended later.
  std::function<void(std::chrono::steady_clock::time_point until)> revoke_shares;
  // A new session is held: the shares kept from an earlier account change are tried again in
  // the background (with this session too for its own account's, when `account_known`).
  std::function<void(bool account_known)> retry_left_shares;

  // Live account work, stopped by an expiry logout in this order.
  std::function<void()> cancel_ssh_sessions;  // SessionManager::cancel_all
  std::function<void()> stop_port_forwards;   // PortForwardService::stop_all
  std::function<void()> disconnect_ssh;       // SshService::disconnect_all
  std::function<void()> kill_ptys;            // PtyService::kill_all
  std::function<void()> disconnect_sftp;      // SftpService::disconnect_all
  std::function<void()> stop_vpn;             // VpnService::stop

  // Database (the error is the database's text).
  std::function<Status()> clear_user_data;
  std::function<Status()> clear_expired_user_data;
  std::function<Status(const std::string& path)> switch_db;

  // Vault.
  std::function<void()> vault_lock;
  std::function<void()> vault_reload_from_db;

  // Telemetry; skipped while the tracker does not exist.
  std::function<void(std::optional<std::string> session_id, std::optional<std::string> api_origin)>
      tracker_update_session;
  std::function<void(const std::string& event)> tracker_track;
};

}  // namespace kt

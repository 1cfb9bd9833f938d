/*
 * Ends the signed-in session and decides when an expired reply should do so. The observer claims
 * the expiry of a request's generation and hands the logout to a worker; a user's logout comes in
 * directly. Both take the account-change lock, drain account work, then take the mesh, coverage
 * and transition guards before they clear anything. A user's logout can be refused up to that
 * point with the session intact, while an expiry logs failures and goes on. The neighbour hooks
 * are optional, so each is tested before it is called.
 */
#include "app/services/account/session_expiry.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/env/app_paths.hpp"
#include "app/env/session_request.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

constexpr int kTabCleanupAttempts = 10;

// The coding agent's per-tab configuration: opencode-tabs/<session id> under the shell's
// per-application data directory, removed with everything in it.
Status cleanup_session(const std::filesystem::path& tabs_dir, const std::string& session_id) {
  // Retries follow at once with no pause; they help when something adds files while the tree is
  // being removed. The last error is kept for the final message.
  std::error_code last;
  for (int attempt = 1; attempt <= kTabCleanupAttempts; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(tabs_dir / session_id, ec);
    // A folder that is already gone counts as removed.
    if (!ec || ec == std::errc::no_such_file_or_directory) return ok();
    last = ec;
  }
  return failf("cleanup_session for {} gave up after {} attempts: {}", session_id, kTabCleanupAttempts, last.message());
}

void remove_agent_tab_configs(const AppHandle& handle) {
  if (!handle.shell) return;
  const auto base = handle.shell->app_data_dir();
  if (base.empty()) return;
  const auto tabs = base / "opencode-tabs";
  std::error_code ec;
  std::filesystem::directory_iterator it(tabs, ec), end;
  if (ec) return;
  // Names are collected before anything is deleted, so the directory does not change under the
  // iterator. Names that are not valid UTF-8 are passed over and stay on disk.
  std::vector<std::string> names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (utf8::is_valid(name)) names.push_back(std::move(name));
  }
  for (const auto& name : names)
    if (auto r = cleanup_session(tabs, name); !r)
      LOG_ERROR("[Auth] KesCode cleanup failed error:{}", r.error().message);
}

void clear_scope(const AccountNeighbours& n) {
  if (n.paths) n.paths->clear_user();
}

}  // namespace

std::string_view to_string(LogoutReason r) { return r == LogoutReason::User ? "user" : "session_expired"; }

Status logout(std::optional<std::uint64_t> expected, const AppHandle& handle, AuthService& service,
              LogoutReason reason) {
  AuthService* auth = &service;
  const bool expired = reason == LogoutReason::SessionExpired;
  // Held by value, so one set of hooks serves the whole logout.
  const AccountNeighbours n = auth->neighbours();

  std::unique_lock account(auth->account_change_lock());
  // Checked under the lock, because a new sign-in may have come between the expiry and this job.
  // The stale logout then succeeds without touching the new session.
  if (expected && !auth->is_current_generation(*expected)) return ok();
  // A user's sign-out is refused during a password change: refused before it waits, it ends
  // none of the change's requests for nothing. An expiry ends them (the change's marker takes it
  // on at the next unlock).
  if (!expired && n.ensure_no_local_transition)
    if (auto r = n.ensure_no_local_transition(); !r) return r;
  // One deadline covers bounding the sync work, the first drain and the revoking of shares, so
  // time spent on one is taken from the next.
  const auto until = std::chrono::steady_clock::now() + kSignOutPushLimit;
  AccountNeighbours::Guard bound;
  if (n.bound_sync_work) bound = n.bound_sync_work(until);
  std::optional<FairRwLock::UniqueGuard> work = auth->drain_session_work(until, n.cancel_sync_requests);
  if (!work) {
    if (!expired) return fail(std::string(kSignOutWorkRunning));
    // The expiry cannot be refused; what still holds account work is not the sync engine's.
    LOG_WARN("[Auth] Session expiry waits past its bound for account work still running");
    // This second drain has no deadline, so from here on both paths hold account work exclusively.
    work.emplace(auth->drain_session_work());
  }

  AccountNeighbours::Guard mesh;
  // Without a mesh hook the user's path scope is cleared here and the guard stays empty. On a
  // failure nothing is cleared, and the caller chooses between refusing and going on.
  auto begin_mesh = [&]() -> Status {
    if (!n.mesh_begin_account_change) {
      clear_scope(n);
      return ok();
    }
    auto g = n.mesh_begin_account_change();
    if (!g) return std::unexpected(g.error());
    mesh = std::move(*g);
    return ok();
  };

  // An expiry starts the mesh change first and clears the path scope itself if that fails. A
  // user's logout leaves it until after the last check that can refuse.
  if (expired) {
    if (auto r = begin_mesh(); !r) {
      LOG_ERROR("[Auth] Mesh account cleanup failed error:{}", r.error().message);
      clear_scope(n);
    }
  }

  AccountNeighbours::Guard coverage;
  if (expired) {
    // An expiry waits for the coverage lock; a user's logout just tries it and reports
    // COVERAGE_BUSY.
    if (n.coverage_lock) coverage = n.coverage_lock();
  } else {
    if (n.coverage_can_leave_account)
      if (auto r = n.coverage_can_leave_account(); !r) return r;
    if (n.try_coverage_lock) {
      coverage = n.try_coverage_lock();
      if (!coverage) return fail("COVERAGE_BUSY");
    }
  }

  AccountNeighbours::Guard transition;
  if (n.local_transition_guard) transition = n.local_transition_guard();

  if (!expired) {
    // Asked again now that the transition guard is held, since a password change may have begun
    // while this call waited for account work.
    if (n.ensure_no_local_transition)
      if (auto r = n.ensure_no_local_transition(); !r) return r;
    if (auto r = begin_mesh(); !r) return r;
  }

  if (expired) {
    if (n.cancel_ssh_sessions) n.cancel_ssh_sessions();
    if (n.stop_port_forwards) n.stop_port_forwards();
    if (n.disconnect_ssh) n.disconnect_ssh();
    if (n.kill_ptys) {
      // An exception from here must not skip the steps that follow, such as locking the vault and
      // clearing the session.
      try {
        n.kill_ptys();
      } catch (const std::exception& e) {
        LOG_ERROR("[Auth] PTY cleanup failed error:{}", e.what());
      }
    }
    if (n.disconnect_sftp) n.disconnect_sftp();
    if (n.stop_vpn) n.stop_vpn();
    remove_agent_tab_configs(handle);
    if (n.drop_pending_transitions) n.drop_pending_transitions();
  }

  // No share outlives its account: each is revoked with the session that made it, within the
  // sign-out's one bound (an expired one may be refused: then it is kept for the next session).
  if (n.revoke_shares) n.revoke_shares(until);

  const auto& clear = expired ? n.clear_expired_user_data : n.clear_user_data;
  if (clear)
    if (auto r = clear(); !r) LOG_ERROR("[Auth] User data cleanup failed error:{}", r.error().message);

  if (n.vault_lock) n.vault_lock();
  // The reason is stored before the session goes. Cut off in between, a restart finds a session
  // and ignores the reason; in the other order the reason would be lost.
  auth->set_logout_expired(expired);
  auth->clear_session();
  if (n.clear_sync_account_state) n.clear_sync_account_state();
  // Released once the session and sync state are cleared, and before listeners hear of the logout.
  mesh.reset();

  if (handle.shell) handle.shell->events().emit("auth:loggedOut", {{"reason", to_string(reason)}});

  if (n.tracker_track) n.tracker_track("logout");
  if (n.tracker_update_session) n.tracker_update_session(std::nullopt, std::nullopt);

  LOG_INFO("[Auth] Logout complete session_expired:{}", expired ? "true" : "false");
  // The order is spelled out because scope exit would differ: "work" is declared after "bound" and
  // would be released before it.
  transition.reset();
  coverage.reset();
  bound.reset();
  work.reset();
  account.unlock();
  return ok();
}

SessionReplyObserver expiry_observer(AppHandle handle, std::weak_ptr<AuthService> weak) {
  // The weak pointer keeps a long-lived request from holding the service alive; a reply that
  // arrives after the service is gone does nothing.
  return [handle, weak](const SessionRequest& req, std::uint16_t status, std::string_view body, bool is_login_probe) {
    if (!session_expired(status, body, is_login_probe)) return;
    auto auth = weak.lock();
    if (!auth || !auth->claim_expiry(req.generation)) return;
    const std::uint64_t g = req.generation;
    // Run on a worker because logout() waits for account work to end, and the request that got
    // this reply may be part of that work. The captured pointer keeps the service alive until the
    // job is done.
    auth->spawn([handle, auth, g] {
      if (auto r = logout(g, handle, *auth, LogoutReason::SessionExpired); !r)
        LOG_ERROR("[Auth] Session expiry cleanup failed error:{}", r.error().message);
    });
  };
}

}  // namespace kt

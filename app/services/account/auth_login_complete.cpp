// The wait for the login callback and the installation of the session it brings.
#include <chrono>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "app/env/app_paths.hpp"
#include "app/env/region_directory.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_kvt.hpp"
#include "app/services/account/auth_login.hpp"
#include "app/services/account/auth_service.hpp"
#include "kt/runtime/clock.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

// The receive is cut into slices because the deadline is measured on clock(), which has to be
// asked again while no link arrives.
constexpr auto kPoll = std::chrono::milliseconds(25);
constexpr std::string_view kUnsafeAccountId =
    "Login failed: the account id from the server cannot name a user directory";

const char* tf(bool b) { return b ? "true" : "false"; }

// Loops until a link yields a session or a failure ends the attempt. Links that are invalid,
// repeated or dropped lead back to the wait without extending the deadline, while a regional
// restart grants a full new one. expected_origin and code_verifier stay empty until the first
// restart and then bind later callbacks to that login.
Result<AuthSession> run_attempt(std::uint64_t id, const PendingAttempt& pending, const UrlOpener& open) {
  auto deadline = clock().now() + kLoginWait;
  std::optional<std::string> expected_origin, code_verifier;
  std::set<std::string> seen_tokens;
  bool directory_refreshed = false;
  const ApiEnv env = ApiEnv::Prod;

  for (;;) {
    std::optional<std::string> link;
    while (!link) {
      if (clock().now() >= deadline) return fail("Login timed out");
      link = pending.receiver->recv_for(kPoll);
      // A closed channel counts as a cancel once it is empty. A link queued before the close is
      // still read, and the is_current checks further down then stop it.
      if (!link && pending.receiver->closed() && pending.receiver->size() == 0)
        return fail(std::string(kLoginCancelled));
    }
    auto p = CallbackParams::parse(*link);
    if (!p) {
      LOG_WARN("[Auth] Dropping auth callback reason:invalid_url");
      continue;
    }
    // insert returns false for a token seen before, so a link delivered twice is not exchanged
    // twice. The token is remembered even if its link is dropped below.
    if (p->token && !seen_tokens.insert(*p->token).second) {
      LOG_WARN("[Auth] Dropping auth callback reason:duplicate_token");
      continue;
    }
    // A well-formed host that is not a known region may be missing from the local directory, so
    // the directory is asked before the link is judged. The flag is set ahead of the call, so a
    // failed lookup counts too and a stream of odd links costs one request per wait.
    if (!directory_refreshed && p->token && p->api_host && valid_host(*p->api_host, env) &&
        !regional_origin(*p->api_host, env)) {
      directory_refreshed = true;
      (void)RegionDirectory::instance().resolve(*p->api_host, env);
      if (!is_current(id)) return fail(std::string(kLoginCancelled));
    }
    const auto decision = classify_callback(*p, expected_origin, env);
    LOG_INFO("[Auth] Callback attempt:{} provider:{} code:{} token:{} session_id:{} api_host:{} decision:{}", id,
             p->provider.value_or(pending.provider), tf(p->code.has_value()), tf(p->token.has_value()),
             tf(p->session_id.has_value()), p->api_host.value_or("none"), decision.debug());
    using K = CallbackDecision::Kind;
    if (decision.kind == K::Drop) continue;
    if (decision.kind == K::Restart) {
      if (auto r = restart_regional(id, *decision.origin, expected_origin, code_verifier, open); !r)
        return std::unexpected(r.error());
      // The user has to log in again at the regional page, so the time already spent is not held
      // against that login.
      deadline = clock().now() + kLoginWait;
      continue;
    }
    auto ex = exchange_callback(*p, pending, decision.origin, code_verifier);
    // A cancel ends the exchange in flight; that is a cancel, whatever the request reported.
    if (!ex && !is_current(id)) return fail(std::string(kLoginCancelled));
    if (!ex) return std::unexpected(ex.error());
    if (ex->region_redirect) {
      // Once a restart has set the origin, another redirect is an error, which keeps the replies
      // from sending the login round in circles.
      if (expected_origin) return fail("Login failed: unexpected region redirect");
      if (!is_current(id)) return fail(std::string(kLoginCancelled));
      if (auto r = restart_regional(id, ex->value, expected_origin, code_verifier, open); !r)
        return std::unexpected(r.error());
      deadline = clock().now() + kLoginWait;
      continue;
    }
    if (!is_current(id)) return fail(std::string(kLoginCancelled));
    auto info = fetch_user_info(ex->value, decision.origin, pending.cancel);
    if (!info && !is_current(id)) return fail(std::string(kLoginCancelled));
    if (!info) return std::unexpected(info.error());
    // A cancel that lands after a good reply still wins, so the session is not handed on for
    // installation.
    if (!is_current(id)) return fail(std::string(kLoginCancelled));
    // Wall time, because the value leaves the process as loginAt. A clock set before the epoch
    // gives 0 instead of wrapping to a huge unsigned number.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().wall_now().time_since_epoch()).count();
    return AuthSession{ex->value,       info->email,     info->user_name,
                       info->tolven_id, decision.origin, ms > 0 ? static_cast<std::uint64_t>(ms) : 0};
  }
}

}  // namespace

Result<UserInfo> fetch_user_info(const std::string& session_id, const std::optional<std::string>& origin,
                                 std::stop_token cancel) {
  // The session is not installed yet, so the request context is built from the arguments and not
  // from the account service.
  auto ctx = SessionRequest::make(0, session_id, nullptr);
  ctx.api_origin = origin;
  return validate_session(ctx, std::move(cancel));
}

bool is_same_account_reauth(bool authenticated, const std::optional<std::string>& current, const std::string& next) {
  // The whole local key has to match, origin part included, as in "u-300@eu." followed by the
  // domain. A key that starts with "@" has no account id, so two of them would be equal without
  // naming the same account.
  return authenticated && !next.empty() && current && !next.starts_with("@") && *current == next;
}

LoginOutcome login_outcome(bool reauth_only, bool same) {
  // The same account is a re-login in either mode; reauth_only matters just for a different one.
  if (same) return LoginOutcome::SameAccountReauth;
  return reauth_only ? LoginOutcome::Refused : LoginOutcome::AccountSwitch;
}

Status install_session(const AuthSession& s, const AppHandle& handle, AuthService& service, bool reauth_only) {
  const std::shared_ptr<AuthService> auth = service.shared_from_this();
  const AccountNeighbours n = auth->neighbours();
  const std::shared_ptr<AppPaths>& paths = n.paths;
  // The lock comes before the state is read, and both it and work live until the function returns,
  // so the outcome chosen below still holds while it is carried out.
  std::lock_guard account(auth->account_change_lock());
  auto work = auth->drain_session_work_for_change();
  LOG_INFO("[Auth] auth_await_callback ok email:{} regional:{}", s.email, tf(s.api_origin.has_value()));

  const bool authenticated = auth->is_authenticated();
  const auto current_key = auth->local_account_key();
  const std::string new_key = local_account_key(s.tolven_id, s.api_origin);
  const auto outcome = login_outcome(reauth_only, is_same_account_reauth(authenticated, current_key, new_key));

  if (outcome == LoginOutcome::Refused) {
    LOG_WARN("[Auth] Re-login refused, different account or signed out");
    return fail(std::string(kReauthMismatch));
  }
  // The account id names a directory; one that is not a single safe component is refused
  // before anything changes.
  if (!AppPaths::is_safe_user_key(s.tolven_id)) {
    LOG_WARN("[Auth] Refusing login with an account id that is not a safe path component len:{}", s.tolven_id.size());
    return fail(std::string(kUnsafeAccountId));
  }
  auto emit = [&](std::string_view event, const nlohmann::json& payload) {
    if (handle.shell) handle.shell->events().emit(event, payload);
  };

  if (outcome == LoginOutcome::SameAccountReauth) {
    // Storing the session is the step that can be refused, so it comes first and a refusal leaves
    // the profile and the tracker as they were. The per-user paths, the database and the mesh stay
    // untouched because the account key has not changed.
    if (!auth->set_session_at(s.session_id, s.api_origin)) return fail("Untrusted API origin");
    auth->set_user_info(s.email, s.user_name);
    if (n.tracker_update_session) n.tracker_update_session(s.session_id, s.api_origin);
    spawn_post_login_kvt_mint(auth);
    emit("auth:reauthenticated", {{"email", s.email}});
    if (n.retry_left_shares) n.retry_left_shares(true);
    LOG_INFO("[Auth] Same-account re-login complete");
    return ok();
  }

  // Account switch. An origin the session could not be stored with is refused before the
  // mesh gives up the current account and its per-user scope.
  if (s.api_origin && !is_regional_origin(*s.api_origin, auth->environment())) {
    LOG_WARN("[Auth] Refusing session with an untrusted api_origin");
    return fail("Untrusted API origin");
  }
  // Held across the database and vault switch and released by the reset below; an early return
  // releases it with the scope.
  AccountNeighbours::Guard mesh;
  // Shares are revoked while the leaving session is still set, and the limit is passed as a point
  // in time so that the handover cannot hold the switch for long.
  if (n.revoke_shares) n.revoke_shares(std::chrono::steady_clock::now() + kShareHandoverLimit);
  // What the sync engine has in flight answers for the account that goes: ended, it stays
  // pending in that account's file.
  if (n.cancel_sync_requests) n.cancel_sync_requests();
  if (n.mesh_begin_account_change) {
    auto g = n.mesh_begin_account_change();
    if (!g) return std::unexpected(g.error());
    mesh = std::move(*g);
  } else if (paths) {
    paths->clear_user();
  }
  if (!auth->set_session_at(s.session_id, s.api_origin)) return fail("Untrusted API origin");
  auth->set_tolven_id(s.tolven_id);
  auth->set_user_info(s.email, s.user_name);
  if (paths) {
    (void)paths->set_user_scoped(s.tolven_id, new_key);
    // The path is read after the user scope is set, so it names the new account's file.
    const std::string db = paths->db_path().string();
    Status switched = n.switch_db ? n.switch_db(db) : ok();
    // A database that does not open undoes the login: scope and session are cleared, so the app is
    // not left signed in without a database for that account.
    if (!switched) {
      paths->clear_user();
      auth->clear_session();
      // The vault must not stay open on the previous account's keys.
      if (n.vault_lock) n.vault_lock();
      LOG_ERROR("[Auth] Failed to switch DB error:{}", switched.error().message);
      return switched;
    }
    if (n.vault_reload_from_db) n.vault_reload_from_db();
    LOG_INFO("[Auth] Per-user DB active path:{}", paths->db_path().string());
  }
  // By now session, scope, database and vault all belong to the new account, so the mesh may start
  // again.
  mesh.reset();
  if (n.tracker_update_session) n.tracker_update_session(s.session_id, s.api_origin);
  if (n.tracker_track) n.tracker_track("login");
  // Written in its declared member order (a tree would sort it).
  const nlohmann::ordered_json logged_in{{"sessionId", s.session_id},
                                         {"email", s.email},
                                         {"userName", s.user_name},
                                         {"tolvenId", s.tolven_id},
                                         {"loginAt", s.login_at}};
  if (handle.shell) handle.shell->events().emit_text("auth:loggedIn", logged_in.dump());
  if (n.retry_left_shares) n.retry_left_shares(true);
  spawn_post_login_kvt_mint(auth);
  return ok();
}

Result<AuthSession> wait_for_callback(const UrlOpener& open) {
  std::uint64_t id = 0;
  PendingAttempt pending;
  // A wait with no attempt, or with one that another wait has taken, reports a cancel, which the
  // caller ends quietly.
  if (!take_pending_attempt(id, pending)) return fail(std::string(kLoginCancelled));
  auto r = run_attempt(id, pending, open);
  // Runs for success and failure alike, so links that arrive later find no attempt to join.
  end_attempt(id);
  return r;
}

Status auth_await_callback(const AppHandle& handle, AuthService& auth, bool reauth_only) {
  LOG_INFO("[Auth] auth_await_callback waiting reauth_only:{}", tf(reauth_only));
  ShellApi* shell = handle.shell;
  UrlOpener open = [shell](const std::string& u) -> Status {
    if (!shell) return fail("no desktop to open the login page");
    return shell->open_url(u);
  };
  auto s = wait_for_callback(open);
  if (!s) {
    const std::string& e = s.error().message;
    // A cancel is the result of a request to stop or of a newer start, so no failure status is
    // sent to the desktop.
    if (e == kLoginCancelled) {
      LOG_INFO("[Auth] auth_await_callback ended reason:cancelled");
      return std::unexpected(s.error());
    }
    LOG_WARN("[Auth] auth_await_callback failed error:{}", e);
    if (shell) shell->events().emit("auth:loginStatus", "登录失败: " + e);
    return std::unexpected(s.error());
  }
  return install_session(*s, handle, auth, reauth_only);
}

}  // namespace kt

// The twelve auth_ commands: thin bodies over the account service, the login and the logout.
#include <mutex>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/dev_flags.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_credits.hpp"
#include "app/services/account/auth_login.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/account/session_expiry.hpp"
#include "logger_qm.hpp"
#include "pellet_kit.hpp"

namespace kt {
namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

// An absent string becomes JSON null, so a reply object keeps its key instead of losing it.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Every body needs the account service; a build without it answers with one clear text.
#define KT_AUTH_OR_FAIL(ctx)    \
  auto auth = (ctx).state.auth; \
  if (!auth) return reply_error("account service unavailable")

}  // namespace

// The bodies capture nothing and look up the account service in the context on each call, so
// registration does not need the service to exist yet.
void register_auth_commands(Dispatcher& d) {
  d.add({"auth_await_callback", ReplyMode::Task, {{"reauthOnly", ArgType::Bool, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // The macro declares the local auth used below and returns from the body when there is
          // no service.
          KT_AUTH_OR_FAIL(ctx);
          return to_reply(auth_await_callback(AppHandle{&ctx.app}, *auth, a.opt<bool>("reauthOnly").value_or(false)));
        });

  d.add({"auth_clear_session", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    KT_AUTH_OR_FAIL(ctx);
    return to_reply(logout(std::nullopt, AppHandle{&ctx.app}, *auth, LogoutReason::User));
  });

  d.add({"auth_get_api_origin", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    KT_AUTH_OR_FAIL(ctx);
    auto rc = auth->request_context();
    // Null covers two cases: no request context at all, and a context without an origin of its
    // own.
    return rc ? opt_json(rc->api_origin) : Json(nullptr);
  });

  d.add({"auth_get_credits", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    KT_AUTH_OR_FAIL(ctx);
    return auth_get_credits(auth);
  });

  d.add({"auth_get_session", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    KT_AUTH_OR_FAIL(ctx);
    auto s = auth->get_session();
    LOG_INFO("[Auth] auth_get_session has_session:{}", tf(s.has_value()));
    return opt_json(s);
  });

  d.add({"auth_get_user_info", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    KT_AUTH_OR_FAIL(ctx);
    // A cached e-mail answers without any request; the API is asked only when there is none.
    if (auto email = auth->get_email()) {
      LOG_INFO("[Auth] auth_get_user_info email:{}", *email);
      return Json{{"email", *email}, {"userName", opt_json(auth->get_user_name())}};
    }
    const Json nothing = {{"email", nullptr}, {"userName", nullptr}};
    auto rc = auth->request_context();
    if (!rc) return nothing;
    LOG_INFO("[Auth] auth_get_user_info no cached email fetching from api");
    // The request runs without the account-change lock, so a slow server does not hold up a
    // sign-in or sign-out. The account may therefore change before the answer arrives.
    auto info = validate_session(*rc);
    if (!info) {
      LOG_WARN("[Auth] auth_get_user_info fetch failed error:{}", info.error().message);
      return nothing;
    }
    // The generation check and the store happen under one lock. Otherwise a switch between them
    // would file the old account's e-mail under the new one. For example, an answer fetched at
    // generation 4 is dropped if the service has reached 5.
    std::lock_guard account(auth->account_change_lock());
    if (!auth->is_current_generation(rc->generation)) return reply_error("Account changed");
    auth->set_user_info(info->email, info->user_name);
    LOG_INFO("[Auth] auth_get_user_info fetched email:{}", info->email);
    return Json{{"email", info->email}, {"userName", info->user_name}};
  });

  d.add({"auth_is_authenticated", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    KT_AUTH_OR_FAIL(ctx);
    // The development flag is tested first and makes the answer true even with no session stored.
    const bool yes = env::dev_mock_auth() || auth->is_authenticated();
    LOG_INFO("[Auth] auth_is_authenticated result:{}", tf(yes));
    return Json(yes);
  });

  d.add({"auth_login_cancel", ReplyMode::Task, {}}, [](CallContext&, const Args&) -> CommandReply {
    // Needs no account service, so it also answers in a build without one.
    cancel_login();
    return Json(nullptr);
  });

  d.add({"auth_login_start", ReplyMode::Task, {{"provider", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          return to_reply(auth_login_start(&ctx.app, a.get<std::string>("provider")));
        });

  d.add({"auth_logout_expired", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    KT_AUTH_OR_FAIL(ctx);
    return Json(auth->logout_expired());
  });

  d.add({"auth_set_session", ReplyMode::Task, {{"sessionId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          KT_AUTH_OR_FAIL(ctx);
          const auto& id = a.get<std::string>("sessionId");
          // The account-change lock comes first and the drain second, the order in which a
          // sign-out takes them; the reverse order could deadlock the two. Both are held until the
          // body returns.
          std::lock_guard account(auth->account_change_lock());
          auto work = auth->drain_session_work_for_change();
          // Only three characters at each end are logged: "abcdefghij" appears as "abc***hij", and
          // a short id such as "abcdef" as "***".
          LOG_INFO("[Auth] auth_set_session session_id:{}", pellet_kit::mask::mask_secret(id, 3));
          // Another session may be another account's: the shares end with the one that made them.
          const auto n = auth->neighbours();
          // Compared before the new id is stored, since afterwards the two would match. With no
          // stored session the comparison is also true, so a first sign-in counts as a change.
          const bool other = auth->get_session() != id;
          // Runs while the old session is still in place and gets a deadline. The callback may be
          // unset, hence the test before the call.
          if (other && n.revoke_shares) n.revoke_shares(std::chrono::steady_clock::now() + kShareHandoverLimit);
          (void)auth->set_session(id);
          // Whose session this is is not known here (the account id stays as it was).
          if (other && n.retry_left_shares) n.retry_left_shares(false);
          return Json(nullptr);
        });

  d.add({"auth_validate_session", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    KT_AUTH_OR_FAIL(ctx);
    // Comes before the context is taken, so that the request below is built after the refresh.
    auth->refresh_region_trust();
    auto rc = auth->request_context();
    if (!rc) return reply_error(std::string(kNotAuthenticated));
    auto info = validate_session(*rc);
    if (!info) return reply_error(info.error());
    return Json(nullptr);
  });
}

}  // namespace kt

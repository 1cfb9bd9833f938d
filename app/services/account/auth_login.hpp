// Browser login. auth_login_start registers the one login attempt and asks the backend for
// its login page; the desktop hands every deep link to handle_deep_link (GUI thread, never
// blocks), which queues it for the attempt; auth_await_callback waits for the links, turns an
// acceptable one into a validated session (code or token exchange, PKCE restart at a regional
// origin) and installs it: a same-account re-login or an account switch. The attempt registry
// is process-wide behind one short mutex, never held across a request; attempt ids grow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/env/api_origin.hpp"
#include "app/env/http_client.hpp"
#include "app/env/session_request.hpp"
#include "app/services/account/auth_callback.hpp"
#include "app/ports/app_handle.hpp"
#include "kt/result.hpp"
#include "kt/runtime/channel.hpp"

namespace kt {

class AuthService;
class ShellApi;

inline constexpr std::string_view kLoginCancelled = "login_cancelled";
inline constexpr std::string_view kReauthMismatch = "reauth_account_mismatch";
inline constexpr auto kLoginWait = std::chrono::seconds(180);
// The bound of each request a login makes (the start, the code or token exchange).
inline constexpr auto kLoginRequestTimeout = std::chrono::seconds(30);

using LinkChannel = Channel<std::string>;
using UrlOpener = std::function<Status(const std::string&)>;

// ---- the attempt (3.121) ----

struct PendingAttempt {
  std::string provider;
  std::optional<std::string> temp_session_id;
  std::shared_ptr<LinkChannel> receiver;
  // Stopped when the attempt is cancelled or replaced: ends its requests in flight.
  std::stop_token cancel;
};

struct LoginUrl {
  std::string url;
  std::optional<std::string> temp_session_id;
};

Result<std::string> auth_login_start(ShellApi* shell, const std::string& provider);
Result<std::string> start_login(const std::string& provider);
Result<LoginUrl> request_login_url(const std::string& provider, std::stop_token cancel = {});

namespace auth_login {
// The most a reply of the login flow or the token mint may hold: each is one small object.
inline constexpr std::size_t kMaxLoginReplyBytes = 64 * 1024;
http::Headers build_headers(const std::optional<std::string>& cookie);
// A GET of the login flow: its headers, kLoginRequestTimeout, kMaxLoginReplyBytes, and the
// attempt's cancel.
http::RequestBuilder request(const std::shared_ptr<http::Client>& client, const std::string& url,
                             const std::optional<std::string>& cookie, std::stop_token cancel);
}  // namespace auth_login
std::optional<std::string> extract_session_id(const std::optional<std::string>& set_cookie);

// The wait's side of the registered attempt; false when there is none or it was taken.
bool take_pending_attempt(std::uint64_t& attempt, PendingAttempt& pending);
bool is_current(std::uint64_t attempt);
void end_attempt(std::uint64_t attempt);
void cancel_login();
bool login_in_progress();
void handle_deep_link(std::string link);

Status restart_regional(std::uint64_t attempt, const std::string& origin, std::optional<std::string>& expected_origin,
                        std::optional<std::string>& code_verifier, const UrlOpener& open);
Result<std::string> new_code_verifier();
std::string pkce_s256(const std::string& verifier);

// ---- exchange and validation (3.122) ----

struct Exchanged {
  bool region_redirect = false;
  std::string value;  // the session id, or the regional login origin
};

Result<Exchanged> exchange_callback(const CallbackParams& p, const PendingAttempt& pending,
                                    const std::optional<std::string>& origin,
                                    const std::optional<std::string>& code_verifier);

struct UserInfo {
  std::string tolven_id, email, user_name;
};

Result<UserInfo> validate_session(const SessionRequest& ctx, std::stop_token cancel = {});

// ---- completion (3.125) ----

struct AuthSession {
  std::string session_id, email, user_name, tolven_id;
  std::optional<std::string> api_origin;
  std::uint64_t login_at = 0;
};

enum class LoginOutcome { SameAccountReauth, AccountSwitch, Refused };

Result<AuthSession> wait_for_callback(const UrlOpener& open);
Result<UserInfo> fetch_user_info(const std::string& session_id, const std::optional<std::string>& origin,
                                 std::stop_token cancel = {});
bool is_same_account_reauth(bool authenticated, const std::optional<std::string>& current_key,
                            const std::string& new_key);
LoginOutcome login_outcome(bool reauth_only, bool same);
// Through the account service's neighbours (AuthService::neighbours).
Status install_session(const AuthSession& s, const AppHandle& handle, AuthService& auth, bool reauth_only);
Status auth_await_callback(const AppHandle& handle, AuthService& auth, bool reauth_only);

}  // namespace kt

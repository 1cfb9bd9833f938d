// AuthService: the one signed-in session of the application (session id cookie, regional API
// origin, account identity, credits, AI-services token), persisted in the private file
// session.json, and the locks that keep account changes apart from account work:
//   - the account-change lock, held by login completion, logout, auth_set_session,
//     auth_get_user_info's store, the credits store and the session-resume check;
//   - the session-work lock (fair FIFO reader-writer): account work holds the shared side
//     (session_work), login and logout the exclusive side (drain_session_work).
// Every value has its own short reader-writer lock; the session-id lock pairs the id with the
// session generation, which moves on with every stored or cleared session. Created once at
// start-up and shared for the life of the process; every method is thread-safe and blocks at
// most on short locks, except those that say they make requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app/env/api_origin.hpp"
#include "app/env/session_request.hpp"
#include "app/ports/app_handle.hpp"
#include "app/services/account/account_neighbours.hpp"
#include "kt/result.hpp"
#include "kt/runtime/clock.hpp"
#include "kt/runtime/rw_lock.hpp"

namespace kt {

inline constexpr std::string_view kNotAuthenticated = "Not authenticated";

// The user key of an account's per-user directory: user id, "@" and the origin without
// "https://" for a regional origin, else the user id alone.
std::string local_account_key(const std::string& user_id, const std::optional<std::string>& api_origin);

// Errors of the AI-services token.
struct KvtMintError {
  enum class Kind { NotAuthenticated, FreshLoginRequired, AccountChanged, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // for Failed
  static KvtMintError not_authenticated() { return {Kind::NotAuthenticated, {}}; }
  static KvtMintError fresh_login_required() { return {Kind::FreshLoginRequired, {}}; }
  static KvtMintError account_changed() { return {Kind::AccountChanged, {}}; }
  static KvtMintError failed(std::string t) { return {Kind::Failed, std::move(t)}; }
  std::string message() const;
  bool operator==(const KvtMintError&) const = default;
};
using KvtResult = std::expected<std::string, KvtMintError>;

class AuthService : public std::enable_shared_from_this<AuthService> {
 public:
  // Restores session.json (a missing or unusable file gives a signed-out service). Never fails.
  static std::shared_ptr<AuthService> create(std::filesystem::path session_path);
  ~AuthService();
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // Keeps the first handle; later ones are dropped.
  void set_app_handle(AppHandle handle);
  std::optional<AppHandle> app_handle() const;
  // Warms the region directory for the session's origin; makes at most one fetch.
  void refresh_region_trust();

  // ---- reading ----
  std::optional<std::string> get_session() const;    // only while the origin is trusted
  std::optional<std::string> get_kvt_token() const;  // only while the origin is trusted
  std::optional<std::string> get_tolven_id() const;
  std::optional<std::string> get_email() const;
  std::optional<std::string> get_user_name() const;
  std::optional<std::string> get_membership_type() const;
  std::optional<std::int64_t> get_credits() const;
  std::optional<std::string> api_origin() const;
  std::string api_base() const;
  bool origin_trusted() const;
  std::optional<SessionRequest> request_context() const;
  bool is_authenticated() const { return request_context().has_value(); }
  std::optional<std::string> build_cookie_header() const;
  std::uint64_t session_generation() const { return generation_.load(); }
  bool is_current_generation(std::uint64_t generation) const;
  // Marks the generation expired; true for exactly one caller per generation.
  bool claim_expiry(std::uint64_t generation);
  bool logout_expired() const { return logout_expired_.load(); }
  std::optional<std::string> local_account_key() const;
  const std::string& base_url() const { return base_url_; }
  ApiEnv environment() const { return environment_; }
  const std::filesystem::path& session_path() const { return session_path_; }

  // ---- changing ----
  // False (and nothing changes) when the origin is not a trusted regional origin.
  bool set_session_at(const std::string& session_id, std::optional<std::string> api_origin);
  bool set_session(const std::string& session_id) { return set_session_at(session_id, std::nullopt); }
  void set_tolven_id(const std::string& id);
  void set_user_info(const std::string& email, const std::string& user_name);
  void set_credits_info(std::int64_t credits, const std::string& membership_type);
  void clear_session();
  void save_to_disk();
  // Kept on disk beside the session file while nobody is signed in, so that the next start
  // still tells an expired session from a sign-out.
  void set_logout_expired(bool flag);

  // ---- account locks ----
  std::mutex& account_change_lock() { return account_change_; }
  // The shared side, or "Not authenticated" (nothing held) when there is no usable session.
  Result<FairRwLock::SharedGuard> session_work();
  // The exclusive side; waits for every holder of the shared side. Never fails.
  FairRwLock::UniqueGuard drain_session_work();
  // The same by `until`, calling `meanwhile` every 20 ms while it waits (to end what holds
  // account work up); none once `until` passed first.
  std::optional<FairRwLock::UniqueGuard> drain_session_work(std::chrono::steady_clock::time_point until,
                                                            const std::function<void()>& meanwhile);
  // For a session change that cannot be refused (a login, a session set): the above within the
  // sign-out's bound, ending the sync engine's requests in flight meanwhile (the neighbours'
  // cancel_sync_requests: their replies would belong to the session that goes), then waiting
  // for the rest, which is not the engine's.
  FairRwLock::UniqueGuard drain_session_work_for_change();

  // ---- AI-services token (auth_kvt.cpp) ----
  KvtResult ensure_kvt_token();
  KvtResult ensure_kvt_token_or_request_login();
  bool kvt_token_was_rejected(const std::string& token) const;
  bool invalidate_kvt_token(const std::string& token);
  bool request_fresh_login();

  // ---- neighbours and background work ----
  // Start-up gives them once the services exist; tests give their own.
  void set_neighbours(AccountNeighbours neighbours);
  // The neighbours given to set_neighbours; none given: every step is skipped.
  AccountNeighbours neighbours() const;
  // Runs a detached task on the executor and counts it until it ends.
  void spawn(std::function<void()> task);
  // Waits until no task started with spawn() runs (tests, exit).
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  explicit AuthService(std::filesystem::path session_path);
  void load_from_disk();
  std::filesystem::path signed_out_path() const;
  bool probe_cached_token(const std::string& token);
  KvtResult mint_kvt_token_locked();

  template <typename T>
  struct Field {
    mutable std::shared_mutex mu;
    std::optional<T> value;
    std::optional<T> get() const {
      std::shared_lock lk(mu);
      return value;
    }
    void set(std::optional<T> v) {
      std::unique_lock lk(mu);
      value = std::move(v);
    }
  };

  const std::string base_url_;
  const std::filesystem::path session_path_;
  std::mutex account_change_;
  FairRwLock session_work_lock_;
  std::atomic<std::uint64_t> generation_{1};
  std::atomic<std::uint64_t> expired_generation_{0};
  mutable std::mutex app_handle_mu_;
  std::optional<AppHandle> app_handle_;
  std::mutex session_file_mu_;
  Field<std::string> session_id_;  // its lock is the session-id lock
  Field<std::string> tolven_id_;
  Field<std::string> email_;
  Field<std::string> user_name_;
  Field<std::int64_t> credits_;
  Field<std::string> membership_type_;
  Field<std::string> kvt_token_;
  std::mutex kvt_mint_lock_;
  mutable std::mutex kvt_probe_mu_;
  std::optional<std::pair<std::string, Clock::TimePoint>> kvt_probe_;
  mutable std::mutex rejected_mu_;
  std::optional<std::string> rejected_kvt_token_;
  std::mutex fresh_login_mu_;
  std::optional<std::pair<std::uint64_t, Clock::TimePoint>> fresh_login_prompt_;
  Field<std::string> api_origin_;
  const ApiEnv environment_;
  std::atomic<bool> logout_expired_{false};

  mutable std::mutex neighbours_mu_;
  std::optional<AccountNeighbours> neighbours_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::size_t tasks_ = 0;
};

}  // namespace kt

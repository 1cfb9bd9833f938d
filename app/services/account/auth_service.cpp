/*
 * Keeps one session in memory, mirrors it to a JSON file and decides who may use it. create fills
 * the fields from disk, request_context hands out id, origin and generation as one matching set,
 * and set_session_at and clear_session swap the id and raise the generation in one exclusive
 * section, so work begun under an earlier session is recognised by its number. Where locks nest,
 * session_file_mu_ comes first, then session_id_.mu, then the lock of another field; the reverse
 * order can deadlock. Account work enters through session_work, and the drain functions wait for
 * it to end.
 */
#include "app/services/account/auth_service.hpp"
#include "app/services/account/session_expiry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/env/app_paths.hpp"
#include "app/services/account/auth_credits.hpp"
#include "app/env/region_directory.hpp"
#include "app/utils/private_file.hpp"
#include "kt/json.hpp"
#include "kt/runtime/executor.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

constexpr std::string_view kHttps = "https://";
// Beside the session file: why the last session ended, while nobody is signed in.
constexpr const char* kSignedOutFile = "signed_out.json";
// Written by set_logout_expired and compared by create; a changed value makes markers already on
// disk unreadable as an expiry.
constexpr std::string_view kExpiredReason = "session_expired";

std::string or_none(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }

// A member of another type counts as absent. The nulls that save_to_disk writes for unset values
// therefore come back as unset.
std::optional<std::string> text_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string local_account_key(const std::string& user_id, const std::optional<std::string>& origin) {
  if (origin && origin->starts_with(kHttps) && origin->size() > kHttps.size())
    return user_id + "@" + origin->substr(kHttps.size());
  return user_id;
}

std::string KvtMintError::message() const {
  switch (kind) {
    case Kind::NotAuthenticated: return std::string(kNotAuthenticated);
    case Kind::FreshLoginRequired: return "token/create requires a fresh login";
    case Kind::AccountChanged: return "Account changed during token mint";
    case Kind::Failed: return text;
  }
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

// ---- construction ---------------------------------------------------------------------------

AuthService::AuthService(std::filesystem::path session_path)
    : base_url_(canonical_origin(ApiEnv::Prod)),
      session_path_(std::move(session_path)),
      environment_(base_url_ == canonical_origin(ApiEnv::Prod) ? ApiEnv::Prod : ApiEnv::Unsupported) {}

AuthService::~AuthService() = default;

std::shared_ptr<AuthService> AuthService::create(std::filesystem::path session_path) {
  std::shared_ptr<AuthService> a(new AuthService(std::move(session_path)));
  a->load_from_disk();
  // Tests the raw id, not get_session, so a restored session whose origin is not trusted at the
  // moment still counts as a session and the marker is not read. With an empty session path the
  // marker path would be relative to the working directory, hence the second test.
  if (!a->session_id_.get() && !a->session_path_.empty()) {
    std::ifstream f(a->signed_out_path(), std::ios::binary);
    std::stringstream ss;
    if (f) ss << f.rdbuf();
    auto doc = json::parse(ss.str());
    if (doc && doc->is_object() && text_member(*doc, "reason") == std::optional<std::string>(kExpiredReason))
      a->logout_expired_.store(true);
  }
  return a;
}

// Each early return comes before the first field is set, so a rejected file leaves the service
// wholly signed out, never half filled.
void AuthService::load_from_disk() {
  std::ifstream f(session_path_, std::ios::binary);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  if (!utf8::is_valid(text)) return;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const nlohmann::json& doc = *parsed;

  std::optional<std::string> origin;
  if (auto it = doc.find("api_origin"); it != doc.end() && !it->is_null()) {
    bool keep = false;
    if (it->is_string()) {
      const auto s = it->get<std::string>();
      // Either test is enough to restore the origin. One that passes only the host test is kept,
      // but get_session, get_kvt_token and request_context give nothing until is_regional_origin
      // accepts it.
      keep = is_regional_origin(s, environment_) ||
             (s.starts_with(kHttps) && valid_host(std::string_view(s).substr(kHttps.size()), environment_));
      if (keep) origin = s;
    }
    if (!keep) {
      LOG_WARN("[Auth] Discarding persisted session with an untrusted api_origin");
      return;
    }
  }

  // The account id names the per-user directory: one that is not a single safe component would
  // leave the session signed in on the device-level database, or reach outside "users".
  auto tolven_id = text_member(doc, "tolven_id");
  if (tolven_id && !AppPaths::is_safe_user_key(*tolven_id)) {
    LOG_WARN("[Auth] Discarding persisted session with an account id that is not a safe path component len:{}",
             tolven_id->size());
    return;
  }

  session_id_.set(text_member(doc, "session_id"));
  tolven_id_.set(tolven_id);
  email_.set(text_member(doc, "email"));
  user_name_.set(text_member(doc, "user_name"));
  // A file an older build wrote may hold one of any length: it is not handed on.
  auto membership = text_member(doc, "membership_type");
  if (membership && membership->size() > kMaxMembershipTypeBytes) membership.reset();
  membership_type_.set(std::move(membership));
  kvt_token_.set(text_member(doc, "kvt_token"));
  api_origin_.set(origin);
  if (auto it = doc.find("credits"); it != doc.end() && it->is_number_integer()) {
    // Unsigned values need a range check before the cast: 9223372036854775807 is kept, while
    // 9223372036854775808 would turn negative and so leaves credits unset. Negative numbers take
    // the other branch and always fit.
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        credits_.set(static_cast<std::int64_t>(u));
    } else {
      credits_.set(it->get<std::int64_t>());
    }
  }
  if (session_id_.get())
    LOG_INFO("[Auth] Restored session from disk tolven_id:{} email:{} membership:{}", or_none(tolven_id_.get()),
             or_none(email_.get()), or_none(membership_type_.get()));
}

std::filesystem::path AuthService::signed_out_path() const { return session_path_.parent_path() / kSignedOutFile; }

// The flag in memory changes first and stands even if the file cannot be written or removed. Takes
// session_file_mu_, which is not recursive, so a caller must not hold it.
void AuthService::set_logout_expired(bool flag) {
  logout_expired_.store(flag);
  if (session_path_.empty()) return;
  std::lock_guard file(session_file_mu_);
  if (flag) {
    const nlohmann::json doc = {{"reason", kExpiredReason}};
    if (auto r = private_file::write(signed_out_path(), doc.dump()); !r)
      LOG_WARN("[Auth] Keeping the reason of the sign-out failed error:{}", r.error().message);
    return;
  }
  std::error_code ec;
  std::filesystem::remove(signed_out_path(), ec);
}

void AuthService::set_app_handle(AppHandle handle) {
  std::lock_guard lk(app_handle_mu_);
  if (!app_handle_) app_handle_ = handle;
}

std::optional<AppHandle> AuthService::app_handle() const {
  std::lock_guard lk(app_handle_mu_);
  return app_handle_;
}

// Changes no field and reports no result; origin_trusted asks is_regional_origin anew on each
// call. The length test guarantees a non-empty host for resolve.
void AuthService::refresh_region_trust() {
  auto origin = api_origin_.get();
  if (!origin || !origin->starts_with(kHttps) || origin->size() <= kHttps.size()) return;
  if (dynamic_origin(*origin)) {
    RegionDirectory::instance().refresh(environment_);
    return;
  }
  (void)RegionDirectory::instance().resolve(origin->substr(kHttps.size()), environment_);
}

// ---- reading --------------------------------------------------------------------------------

std::optional<std::string> AuthService::get_session() const {
  if (!origin_trusted()) return std::nullopt;
  return session_id_.get();
}

std::optional<std::string> AuthService::get_kvt_token() const {
  if (!origin_trusted()) return std::nullopt;
  return kvt_token_.get();
}

// These getters lock one field each and do not look at the origin. Two calls in a row may straddle
// a session change, so values that must belong together need request_context or the account locks.
std::optional<std::string> AuthService::get_tolven_id() const { return tolven_id_.get(); }
std::optional<std::string> AuthService::get_email() const { return email_.get(); }
std::optional<std::string> AuthService::get_user_name() const { return user_name_.get(); }
std::optional<std::string> AuthService::get_membership_type() const { return membership_type_.get(); }
std::optional<std::int64_t> AuthService::get_credits() const { return credits_.get(); }
std::optional<std::string> AuthService::api_origin() const { return api_origin_.get(); }

std::string AuthService::api_base() const {
  auto o = api_origin_.get();
  return o ? *o : base_url_;
}

// No origin counts as trusted, because api_base then falls back to base_url_.
bool AuthService::origin_trusted() const {
  std::shared_lock lk(api_origin_.mu);
  return !api_origin_.value || is_regional_origin(*api_origin_.value, environment_);
}

std::optional<SessionRequest> AuthService::request_context() const {
  // Held to the end, so the id, origin and generation come from the same session. The id is read
  // through value below, since get would lock the same mutex a second time on this thread.
  std::shared_lock lk(session_id_.mu);
  const std::uint64_t g = generation_.load();
  // True once claim_expiry has marked this session: with both counters at 4 no request is built,
  // until set_session_at moves the generation to 5.
  if (g == expired_generation_.load()) return std::nullopt;
  std::optional<std::string> origin = api_origin_.get();
  if (origin && !is_regional_origin(*origin, environment_)) return std::nullopt;
  if (!session_id_.value) return std::nullopt;
  auto handle = app_handle();
  // The observer gets a weak pointer, so a request still in flight does not keep the service
  // alive. The detour through lock is needed because a const method only yields a weak pointer to
  // const.
  std::weak_ptr<AuthService> self = std::const_pointer_cast<AuthService>(weak_from_this().lock());
  auto ctx = SessionRequest::make(g, *session_id_.value, handle ? expiry_observer(*handle, std::move(self)) : nullptr);
  ctx.api_origin = origin;
  return ctx;
}

std::optional<std::string> AuthService::build_cookie_header() const {
  auto ctx = request_context();
  if (!ctx) return std::nullopt;
  return ctx->cookie;
}

bool AuthService::is_current_generation(std::uint64_t g) const {
  std::shared_lock lk(session_id_.mu);
  // The id test matters after clear_session, which also raises the generation: the new number is
  // current, yet belongs to no session.
  return session_id_.value.has_value() && generation_.load() == g;
}

bool AuthService::claim_expiry(std::uint64_t g) {
  std::shared_lock lk(session_id_.mu);
  if (!session_id_.value || generation_.load() != g) return false;
  std::uint64_t prev = expired_generation_.load();
  // Callers share the lock, so the atomic exchange picks the winner. With g = 3 and a stored 0,
  // the first caller swaps in 3 and keeps prev = 0, giving true; a later one finds prev = 3 and
  // gets false. A failed exchange reloads prev and tries again.
  while (prev < g && !expired_generation_.compare_exchange_weak(prev, g)) {
  }
  return prev < g;
}

std::optional<std::string> AuthService::local_account_key() const {
  auto id = tolven_id_.get();
  if (!id) return std::nullopt;
  // The qualification is required: the member of the same name hides the free function.
  return kt::local_account_key(*id, api_origin_.get());
}

// ---- changing -------------------------------------------------------------------------------

bool AuthService::set_session_at(const std::string& session_id, std::optional<std::string> origin) {
  if (origin && !is_regional_origin(*origin, environment_)) {
    LOG_WARN("[Auth] Refusing session with an untrusted api_origin");
    return false;
  }
  set_logout_expired(false);
  {
    std::unique_lock lk(session_id_.mu);
    // Raised under the exclusive lock together with the id, so no holder of the shared side sees
    // the new id with the old number.
    generation_.fetch_add(1);
    session_id_.value = session_id;
    api_origin_.set(std::move(origin));
    // The token was obtained for the previous session and must not outlive it.
    kvt_token_.set(std::nullopt);
  }
  // Called after the lock is released: save_to_disk locks the session id itself and would deadlock
  // here otherwise.
  save_to_disk();
  return true;
}

// Like the two setters below, this changes memory even while signed out, but save_to_disk then
// writes nothing.
void AuthService::set_tolven_id(const std::string& id) {
  tolven_id_.set(id);
  save_to_disk();
}

void AuthService::set_user_info(const std::string& email, const std::string& user_name) {
  email_.set(email);
  user_name_.set(user_name);
  save_to_disk();
}

void AuthService::set_credits_info(std::int64_t credits, const std::string& membership_type) {
  credits_.set(credits);
  membership_type_.set(membership_type);
  save_to_disk();
}

void AuthService::save_to_disk() {
  std::lock_guard file(session_file_mu_);
  // Read under the file lock, which clear_session holds from removing the file until the id is
  // reset. A save that waited for it finds no id and cannot bring the old session back to disk.
  auto sid = session_id_.get();
  if (!sid) return;
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json doc = nlohmann::json::object();
  doc["session_id"] = *sid;
  doc["tolven_id"] = opt(tolven_id_.get());
  doc["email"] = opt(email_.get());
  doc["user_name"] = opt(user_name_.get());
  auto credits = credits_.get();
  doc["credits"] = credits ? nlohmann::json(*credits) : nlohmann::json();
  doc["membership_type"] = opt(membership_type_.get());
  doc["kvt_token"] = opt(kvt_token_.get());
  doc["api_origin"] = opt(api_origin_.get());
  // std::map keeps the keys in byte order; compact; UTF-8 written as is.
  const std::string bytes = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto r = private_file::write(session_path_, bytes); !r)
    LOG_WARN("[Auth] Session persistence failed error:{}", r.error().message);
}

void AuthService::clear_session() {
  std::lock_guard file(session_file_mu_);
  std::error_code ec;
  std::filesystem::remove(session_path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    // The old session must not come back at the next start.
    LOG_WARN("[Auth] Session file removal failed error:{}", ec.message());
    // An empty object loads as a document without a session_id, so the next start is signed out.
    // If this write fails too, the existing file is truncated in place, which already drops the
    // old id.
    if (!private_file::write(session_path_, "{}")) {
      int fd = ::open(session_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, "{}", 2);
        ::close(fd);
      }
    }
  }
  {
    std::unique_lock lk(session_id_.mu);
    // Requests still carrying the old number now fail is_current_generation and claim_expiry, so a
    // late reply cannot expire a later session.
    generation_.fetch_add(1);
    session_id_.value.reset();
    api_origin_.set(std::nullopt);
  }
  tolven_id_.set(std::nullopt);
  email_.set(std::nullopt);
  user_name_.set(std::nullopt);
  credits_.set(std::nullopt);
  membership_type_.set(std::nullopt);
  kvt_token_.set(std::nullopt);
}

// ---- account locks --------------------------------------------------------------------------

Result<FairRwLock::SharedGuard> AuthService::session_work() {
  // Locked before the check: the other way round, a logout could finish in between and the work
  // would start without a session. On failure the guard releases the lock on return.
  FairRwLock::SharedGuard g(session_work_lock_);
  if (!is_authenticated()) return fail(std::string(kNotAuthenticated));
  return Result<FairRwLock::SharedGuard>(std::move(g));
}

FairRwLock::UniqueGuard AuthService::drain_session_work() { return FairRwLock::UniqueGuard(session_work_lock_); }

std::optional<FairRwLock::UniqueGuard> AuthService::drain_session_work(std::chrono::steady_clock::time_point until,
                                                                       const std::function<void()>& meanwhile) {
  if (!session_work_lock_.try_lock_until(until, meanwhile)) return std::nullopt;
  // try_lock_until already holds the lock; adopt_lock makes the guard take over its release
  // instead of locking again.
  return std::optional<FairRwLock::UniqueGuard>(std::in_place, session_work_lock_, std::adopt_lock);
}

FairRwLock::UniqueGuard AuthService::drain_session_work_for_change() {
  // The copy returned by neighbours lives until this whole initialiser ends, so the callback stays
  // valid during the wait. When the bound passes, the call below waits without limit.
  if (auto g = drain_session_work(std::chrono::steady_clock::now() + kSignOutPushLimit,
                                  neighbours().cancel_sync_requests))
    return std::move(*g);
  return drain_session_work();
}

// ---- neighbours and background work ---------------------------------------------------------

void AuthService::set_neighbours(AccountNeighbours n) {
  std::lock_guard lk(neighbours_mu_);
  neighbours_ = std::move(n);
}

AccountNeighbours AuthService::neighbours() const {
  // Returns a copy, so callers run the callbacks without holding neighbours_mu_.
  std::lock_guard lk(neighbours_mu_);
  return neighbours_.value_or(AccountNeighbours{});
}

void AuthService::spawn(std::function<void()> task) {
  {
    // Counted before the task is handed over, so a wait_idle that follows spawn cannot see zero
    // while the task is still queued.
    std::lock_guard lk(tasks_mu_);
    ++tasks_;
  }
  // The captured shared pointer keeps the service, and with it the counter and its mutex, alive
  // until the task has ended.
  executor().spawn([self = shared_from_this(), task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      LOG_ERROR("[Auth] background task failed error:{}", e.what());
    }
    std::lock_guard lk(self->tasks_mu_);
    --self->tasks_;
    self->tasks_cv_.notify_all();
  });
}

bool AuthService::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(tasks_mu_);
  // False means the limit passed with tasks still running. A spawned task that calls this waits
  // the full limit, since it is itself counted.
  return tasks_cv_.wait_for(lk, limit, [&] { return tasks_ == 0; });
}

}  // namespace kt

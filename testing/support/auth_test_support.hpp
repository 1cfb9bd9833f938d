// Test support for the account code: a data directory, the backend stand-in with its account
// routes, a manual clock, a recording shell, an AppState with the account service, and
// neighbours that record what login and logout asked of them. Header-only, for *_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/region_directory.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_login.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/account/session_expiry.hpp"
#include "app/utils/url.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {

// The account calls over a test's state, as the commands make them over the account service.
inline Status logout(std::optional<std::uint64_t> expected, const AppHandle& handle, const AppState& state,
                     LogoutReason reason) {
  // The argument types pick the overload: passing the AuthService selects the service's own
  // function, so this does not call itself. state.auth must be set, as build_state() does.
  return logout(expected, handle, *state.auth, reason);
}
inline Status auth_await_callback(const AppHandle& handle, const AppState& state, bool reauth_only) {
  return auth_await_callback(handle, *state.auth, reauth_only);
}
inline Status install_session(const AuthSession& s, const AppHandle& handle, const AppState& state, bool reauth_only) {
  return install_session(s, handle, *state.auth, reauth_only);
}

}  // namespace kt

namespace kt::testing {

// A shell whose URL opener records the URL and hands it to a callback (the "browser").
class TestShell : public HeadlessShell {
 public:
  TestShell(std::shared_ptr<EventSink> sink, std::filesystem::path app_data)
      : HeadlessShell(std::move(sink), std::move(app_data)) {}
  Status open_url(const std::string& url) override {
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard lk(mu_);
      opened_.push_back(url);
      // Copied under the lock but run after it is released. The callback may then call opened() or
      // on_open() without deadlocking on this non-recursive mutex, and it already finds its URL in
      // the list.
      cb = on_open_;
    }
    if (cb) cb(url);
    return ok();
  }
  void on_open(std::function<void(const std::string&)> cb) {
    std::lock_guard lk(mu_);
    // Replaces the earlier callback; an open_url() that has already taken its copy still runs the
    // old one.
    on_open_ = std::move(cb);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::function<void(const std::string&)> on_open_;
};

// Neighbours that record each call by name; errors and guards can be set per call.
struct RecordingNeighbours {
  // Guards calls and nothing else. The error fields and coverage_busy are read without it, so set
  // them before other threads can reach the neighbours.
  mutable std::mutex mu;
  std::vector<std::string> calls;
  std::optional<std::string> mesh_error, coverage_error, transition_error, clear_error, switch_error;
  bool coverage_busy = false;
  std::shared_ptr<std::mutex> coverage_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<AppPaths> paths;

  void record(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> log() const {
    std::lock_guard lk(mu);
    return calls;
  }

  // The closures capture this, so the recorder must outlive the returned neighbours and every
  // guard they hand out. Errors are looked up at call time and can be changed after make(), but
  // n.paths is copied here, so paths has to be set first.
  AccountNeighbours make() {
    AccountNeighbours n;
    n.paths = paths;
    // A guard is a shared pointer to a dummy int whose deleter logs the release when the last copy
    // goes. The log thus shows what happened while it was held: "mesh_begin_account_change", other
    // calls, then "release mesh". The int makes the pointer non-null, so it can be told from a
    // refused lock.
    auto guard = [this](std::string name) {
      return std::shared_ptr<void>(new int(0), [this, name](void* p) {
        delete static_cast<int*>(p);
        record("release " + name);
      });
    };
    n.mesh_begin_account_change = [this, guard]() -> Result<AccountNeighbours::Guard> {
      record("mesh_begin_account_change");
      // The call is logged before the error is returned, so a refused step still shows in the log.
      // A refusal leaves the paths untouched and gives no guard, so no release entry follows.
      if (mesh_error) return fail(*mesh_error);
      if (paths) paths->clear_user();
      return guard("mesh");
    };
    n.coverage_can_leave_account = [this]() -> Status {
      record("coverage_can_leave_account");
      if (coverage_error) return fail(*coverage_error);
      return ok();
    };
    n.try_coverage_lock = [this, guard]() -> AccountNeighbours::Guard {
      record("try_coverage_lock");
      // Null stands for a lock held elsewhere; no "release coverage" entry follows.
      if (coverage_busy) return nullptr;
      return guard("coverage");
    };
    // Ignores coverage_busy and returns at once, so a test cannot make this call wait. Its release
    // entry reads the same as the one from try_coverage_lock.
    n.coverage_lock = [this, guard]() -> AccountNeighbours::Guard {
      record("coverage_lock");
      return guard("coverage");
    };
    n.local_transition_guard = [this, guard]() -> AccountNeighbours::Guard {
      record("local_transition_guard");
      return guard("transition");
    };
    n.ensure_no_local_transition = [this]() -> Status {
      record("ensure_no_local_transition");
      if (transition_error) return fail(*transition_error);
      return ok();
    };
    n.drop_pending_transitions = [this] { record("drop_pending_transitions"); };
    // The time point is dropped, so the log cannot show which deadline was passed.
    n.revoke_shares = [this](std::chrono::steady_clock::time_point) { record("revoke_shares"); };
    n.clear_sync_account_state = [this] { record("clear_sync_account_state"); };
    n.cancel_ssh_sessions = [this] { record("cancel_ssh_sessions"); };
    n.stop_port_forwards = [this] { record("stop_port_forwards"); };
    n.disconnect_ssh = [this] { record("disconnect_ssh"); };
    n.kill_ptys = [this] { record("kill_ptys"); };
    n.disconnect_sftp = [this] { record("disconnect_sftp"); };
    n.stop_vpn = [this] { record("stop_vpn"); };
    n.clear_user_data = [this]() -> Status {
      record("clear_user_data");
      if (clear_error) return fail(*clear_error);
      return ok();
    };
    // Shares clear_error with clear_user_data, so setting it makes both fail; the log entry tells
    // which one ran.
    n.clear_expired_user_data = [this]() -> Status {
      record("clear_expired_user_data");
      if (clear_error) return fail(*clear_error);
      return ok();
    };
    n.switch_db = [this](const std::string& path) -> Status {
      // The path is part of the entry, so a test must expect the full text, such as "switch_db
      // /tmp/x/data.db".
      record("switch_db " + path);
      if (switch_error) return fail(*switch_error);
      return ok();
    };
    n.vault_lock = [this] { record("vault_lock"); };
    n.vault_reload_from_db = [this] { record("vault_reload_from_db"); };
    n.tracker_update_session = [this](std::optional<std::string> s, std::optional<std::string> o) {
      // Absent values are written as "none": a session "s1" without a second value gives
      // "tracker_update_session s1 none".
      record("tracker_update_session " + s.value_or("none") + " " + o.value_or("none"));
    };
    n.tracker_track = [this](const std::string& e) { record("track " + e); };
    return n;
  }
};

inline const std::string kEmail = "ada@example.org";
inline const std::string kUser = "u-100";

class AuthFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.export_env();
    // The clock, the region directory, the cache and any pending login are shared by the whole
    // process, so they are reset before build_state() creates a service that could see leftovers
    // from an earlier test.
    set_clock(clk);
    RegionDirectory::instance().reset_for_tests();
    native_waf::clear_cache();
    cancel_login();
    routes.add_account({kUser, kEmail, "Ada", std::nullopt, 150, "plus"});
    routes.add_account({"u-200", "bob@example.org", "Bob", std::nullopt, 7, "free"});
    // The one account here with a host of its own, under eu.; the other two pass none.
    routes.add_account({"u-300", "eve@example.org", "Eve", "eu." + primary_domain(), 1, "free"});
    build_state();
  }
  void TearDown() override {
    // The login is cancelled first and the service left to go idle while the clock and the backend
    // are still in place, so background work does not lose them midway.
    cancel_login();
    if (state->auth) state->auth->wait_idle();
    // The clock is set for the whole process; without this, later tests would go on using this
    // test's manual one.
    set_clock(std::make_shared<SystemClock>());
    // A request released at the end of a test still runs its route, which lives in `routes`.
    backend.stop();
  }

  // (Re)creates the account service from the session file, as start-up does.
  void build_state() {
    // Work of the previous service ends before its state is replaced. On the first call state is
    // still null and there is nothing to wait for.
    if (state && state->auth) state->auth->wait_idle();
    state = std::make_shared<AppState>();
    state->paths = std::make_shared<AppPaths>(data.path());
    state->auth = AuthService::create(data.path() / "session.json");
    // The handle holds a plain pointer, which stays valid because the fixture owns the shell.
    state->auth->set_app_handle(AppHandle{shell.get()});
    // Must precede make(), which copies the pointer. The recorded calls are not cleared, so after
    // a rebuild the log continues from the earlier service.
    recorded.paths = state->paths;
    state->auth->set_neighbours(recorded.make());
  }
  AuthService& auth() { return *state->auth; }
  AppHandle handle() { return AppHandle{shell.get()}; }

  void write_session(const std::string& json) { write_file(data.path() / "session.json", json); }
  std::string session_file() { return read_file(data.path() / "session.json"); }
  bool session_file_exists() { return std::filesystem::exists(data.path() / "session.json"); }

  // Signs the account in directly (no browser), as a restored session would be.
  std::string sign_in(const std::string& email = kEmail, const std::string& id = kUser,
                      std::optional<std::string> origin = std::nullopt) {
    // The session exists on the backend before the service is given its id, so requests made with
    // it are recognised. A failed expectation is reported but does not stop the helper, and the id
    // is returned either way.
    std::string sid = routes.create_session(email);
    EXPECT_TRUE(auth().set_session_at(sid, origin));
    auth().set_tolven_id(id);
    return sid;
  }

  // A code login through the browser: start, the callback link, the wait. The status of the wait.
  Status code_login(const std::string& email, bool reauth_only = false, const std::string& provider = "google") {
    auto url = auth_login_start(shell.get(), provider);
    // A login that could not start returns its error here, before a waiting thread exists.
    if (!url) return std::unexpected(url.error());
    // The wait runs on its own thread so that this one can deliver the link. Capturing by
    // reference is sound because get() joins the result before the locals go away.
    auto waiting = std::async(std::launch::async, [&] { return auth_await_callback(handle(), *state, reauth_only); });
    // Encoding the pair under the one-letter key "c" and cutting two characters leaves just the
    // escaped value: a code "a/b" becomes "c=a%2Fb" and then "a%2Fb".
    handle_deep_link("kestruneterminal://auth/callback?code=" +
                     url::form_encode({{"c", routes.issue_code(email)}}).substr(2) + "&state=st8&provider=" + provider);
    return waiting.get();
  }

  std::shared_ptr<ManualClock> clk = std::make_shared<ManualClock>();
  TempDir data{"kt-auth"};
  TempDir app_data{"kt-appdata"};
  standin::Backend backend;
  standin::AuthRoutes routes{backend};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<TestShell> shell = std::make_shared<TestShell>(sink, app_data.path());
  // Declared before state, so it is destroyed after it: the service's neighbours hold closures
  // that point into this recorder.
  RecordingNeighbours recorded;
  std::shared_ptr<AppState> state;
  LogCapture logs;
};

}  // namespace kt::testing

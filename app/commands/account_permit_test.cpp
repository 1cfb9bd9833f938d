// The account-work permit across the command groups, through the dispatcher with every service
// the commands reach (real database file, vault, PTY, SSH, SFTP and forward services).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/commands/account_permit.hpp"
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/main/account_wiring.hpp"
#include "app/models/sync/vault_meta.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "app/services/sftp/sftp_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "app/services/vault/keychain_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Members are destroyed in reverse order: the dispatcher goes first, then the state and shell it
// refers to, and the temporary directory last.
struct AccountWork : ::testing::Test {
  testing::TempDir dir{"kt-permit"};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>(sink);
  AppState state;
  Dispatcher d{state, *shell};

  AccountWork() {
    state.paths = std::make_shared<AppPaths>(dir.path());
    // A restored user scope alone is no session.
    EXPECT_TRUE(state.paths->set_user_scoped("user-1", "user-1"));
    state.auth = AuthService::create(dir / "session.json");
    state.db = *DatabaseService::create(state.paths->db_path().string());
    state.vault = std::make_shared<VaultService>(state.db);
    state.keychain = std::make_shared<KeychainService>(state.paths);
    // A loopback address, so no test depends on a real sync server.
    state.sync = std::make_shared<SyncService>(state.db, state.vault, state.auth, "http://127.0.0.1:9");
    state.ssh = std::make_shared<SshService>();
    state.session_manager = std::make_shared<SessionManager>(state.ssh);
    state.sftp = std::make_shared<SftpService>();
    state.port_forward = std::make_shared<PortForwardService>(state.ssh);
    state.pty = std::make_shared<PtyService>();
    d.set_managed(std::make_shared<TerminalStream>(), std::make_shared<TerminalFlow>(), nullptr);
    register_all_commands(d);
    // The neighbours are built from state, so this comes after the services have been assigned.
    state.auth->set_neighbours(account_neighbours_from(state));
  }
  // Background work of the account service has to end while the members it may still reach exist.
  ~AccountWork() override { EXPECT_TRUE(state.auth->wait_idle()); }

  // The reply of a call made on another thread, so a test can watch it wait.
  std::future<CommandReply> call_async(std::string name, json args) {
    // Shared with the callback, because the reply can arrive after this function has returned and
    // its locals are gone.
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto f = done->get_future();
    EXPECT_TRUE(d.call(name, std::move(args), [done](CommandReply r) { done->set_value(std::move(r)); }));
    return f;
  }
};

struct Call {
  const char* name;
  json args;
};

// Every bound command that runs as account work, with arguments that decode.
std::vector<Call> account_work_calls() {
  // The verifier only needs the right shape: the refusal is expected before the vault looks at its
  // value.
  const json meta = to_json_value(VaultMeta{.vault_id = "v1", .verifier = "vault:v1:x"});
  const json start = {{"sessionId", "s"}, {"host", "127.0.0.1"},       {"port", 22}, {"username", "u"}, {"cols", 80},
                      {"rows", 24},       {"startupCommand", "uptime"}};
  return {
      {"vault_create", {{"password", "correct horse battery staple"}, {"timeoutMinutes", 15}}},
      {"vault_unlock", {{"password", "correct horse battery staple"}}},
      {"vault_unlock_with_cloud_meta", {{"password", "pw"}, {"meta", meta}, {"timeoutMinutes", 15}}},
      {"vault_unlock_with_sample",
       {{"password", "pw"}, {"sampleCiphertext", "vault:AES256:x"}, {"timeoutMinutes", 15}}},
      {"ssh_connect", {{"sessionId", "s"}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}}},
      {"ssh_session_start", start},
      {"sftp_connect", {{"sshSessionId", "s"}}},
      {"sftp_connect_if_needed", {{"sshSessionId", "s"}}},
      {"sftp_connect_with_host", {{"sftpId", "f"}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}}},
      {"port_forward_start_local",
       {{"forwardId", "pf"}, {"sshId", "s"}, {"localPort", 0}, {"remoteHost", "127.0.0.1"}, {"remotePort", 80}}},
      {"port_forward_start_remote",
       {{"forwardId", "pf"}, {"sshId", "s"}, {"remotePort", 8080}, {"localHost", "127.0.0.1"}, {"localPort", 80}}},
      {"pty_spawn", {{"sessionId", "p"}, {"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}}},
      {"settings_set", {{"key", "kt:app-theme"}, {"value", "dark"}}},
      {"recents_add", {{"tab", {{"id", "t"}, {"type", "local"}, {"label", "l"}, {"closedAt", 1}}}}},
  };
}

TEST_F(AccountWork, EveryAccountCommandIsRefusedSignedOutAndExpiredAndDoesNothing) {
  // A failed ASSERT in here leaves only this lambda: the state checks below it are skipped, but
  // the test itself goes on.
  auto refused_everywhere = [&](const std::string& when) {
    for (const auto& c : account_work_calls()) {
      auto r = d.call_sync(c.name, c.args);
      ASSERT_FALSE(r) << c.name << " " << when << " " << r->dump();
      EXPECT_EQ(r.error(), "Not authenticated") << c.name << " " << when;
    }
    // A refusal text alone would not show that nothing happened, so these checks look for traces
    // of the calls: a vault, a shell, a forward, a setting or a recent tab.
    EXPECT_EQ(to_string(state.vault->status()), "not_setup") << when;
    EXPECT_EQ(state.pty->live_session_count(), 0u) << when;
    EXPECT_TRUE(state.port_forward->list_forwards().empty()) << when;
    EXPECT_EQ(*state.db->get_setting("kt:app-theme"), std::nullopt) << when;
    EXPECT_TRUE(state.db->list_closed_tabs()->empty()) << when;
  };
  refused_everywhere("signed out");
  // A claimed expiry refuses before its logout has run.
  ASSERT_TRUE(state.auth->set_session("sid-1"));
  // The claim names the generation of the session just set, so it counts for that session and not
  // for an earlier one.
  ASSERT_TRUE(state.auth->claim_expiry(state.auth->session_generation()));
  refused_everywhere("expired");

  // Signed in again, the same calls get past the permit.
  ASSERT_TRUE(state.auth->set_session("sid-2"));
  // A null reply is the success answer of settings_set, so this call has gone through completely.
  EXPECT_EQ(*d.call_sync("settings_set", {{"key", "kt:app-theme"}, {"value", "dark"}}), nullptr);
  // There is no SSH session "s", so the connect still fails. What matters is that its error now
  // comes from behind the permit.
  EXPECT_NE(d.call_sync("sftp_connect", {{"sshSessionId", "s"}}).error(), "Not authenticated");
}

TEST_F(AccountWork, CommandsOutsideAccountWorkAnswerWhileAnAccountChangeRuns) {
  ASSERT_TRUE(state.auth->set_session("sid-1"));
  // The sessions and tunnels named here do not exist. Only the arrival of a reply is checked, not
  // whether it reports success.
  const Call calls[] = {
      {"vault_status", json::object()},
      {"vault_publish_meta", json::object()},
      {"settings_get", {{"key", "kt:app-theme"}}},
      {"recents_load", json::object()},
      {"ssh_disconnect", {{"sessionId", "s"}}},
      {"ssh_session_stop", {{"sessionId", "s"}}},
      {"sftp_disconnect", {{"sftpId", "f"}}},
      {"pty_kill", {{"sessionId", "p"}}},
      {"port_forward_list", json::object()},
  };
  // Takes the exclusive side on the test's own thread, which plays the part of an account change
  // that is under way until the guard is dropped.
  auto change = state.auth->drain_session_work();
  for (const auto& c : calls) {
    auto f = call_async(c.name, c.args);
    // The five seconds are only an upper limit for slow machines; a call that needs the permit
    // would still be waiting when they are over.
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready) << c.name << " waited for the account change";
  }
  // Account work waits for it instead.
  auto held = call_async("settings_set", {{"key", "kt:app-theme"}, {"value", "dark"}});
  // Shows that the call has not replied within 100 ms, while the exclusive guard is still held.
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  { auto release = std::move(change); }
  // The inner scope took over the guard and destroyed it, which freed the lock. The held call can
  // now finish, and get() waits for its reply.
  EXPECT_EQ(*held.get(), nullptr);
}

TEST_F(AccountWork, SignOutWaitsForRunningWorkAndLaterWorkSeesTheSignedOutState) {
  ASSERT_TRUE(state.auth->set_session("sid-1"));
  // Held by the test itself, the permit stands for a command body that is still running.
  auto permit = take_account_permit(state);
  ASSERT_TRUE(permit);

  auto logout = call_async("auth_clear_session", json::object());
  // The sign-out holds the account-change lock while it waits for the running work.
  for (int i = 0; i < 500 && state.auth->account_change_lock().try_lock(); ++i) {
    // Getting the lock means the sign-out has not reached it yet, so it is handed back at once and
    // tried again. 500 rounds of 2 ms limit the polling to about one second.
    state.auth->account_change_lock().unlock();
    std::this_thread::sleep_for(2ms);
  }
  // A taken lock only shows that the sign-out has begun. The pause gives it time to reach its wait
  // for running work, or to finish wrongly if it does not wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logout.wait_for(0ms), std::future_status::timeout) << "the sign-out overlapped running account work";

  // Work that arrives meanwhile queues behind the sign-out.
  auto later = call_async("recents_add", {{"tab", {{"id", "t"}, {"type", "local"}, {"label", "l"}, {"closedAt", 1}}}});
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  // The waiting sign-out must not have cleared the session yet, since the running work still
  // relies on it.
  EXPECT_TRUE(state.auth->is_authenticated());

  // The arrow reaches through the Result to the shared pointer, so this drops the only copy of the
  // permit and lets the sign-out proceed.
  permit->reset();
  auto out = logout.get();
  ASSERT_TRUE(out) << out.error();
  // The recents write got its turn only after the sign-out, so its permit check found nobody
  // signed in. Had it overtaken the waiting sign-out, it would have succeeded and left a closed
  // tab behind.
  EXPECT_EQ(later.get().error(), "Not authenticated");
  EXPECT_FALSE(state.auth->is_authenticated());
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{json{{"reason", "user"}}}));
  EXPECT_TRUE(state.db->list_closed_tabs()->empty());
}

TEST_F(AccountWork, ASignOutDuringAVaultCreateLeavesTheVaultLocked) {
  ASSERT_TRUE(state.auth->set_session("sid-1"));
  testing::LogCapture log;
  auto create = call_async("vault_create", {{"password", "correct horse battery staple"}, {"timeoutMinutes", 15}});
  // The log line is the cue that the command body is running. A sign-out started earlier could win
  // the race, and the create would then be refused instead of overlapped.
  ASSERT_TRUE(log.wait_for("[Vault] vault_create timeout_minutes:15"));
  auto logout = call_async("auth_clear_session", json::object());
  // While the key derivation runs, the sign-out waits with the account-change lock held and has
  // not yet begun its teardown (the mesh hand-off drops the user scope first).
  for (int i = 0; i < 500 && state.auth->account_change_lock().try_lock(); ++i) {
    state.auth->account_change_lock().unlock();
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  // On a fast machine the key derivation may be over by now. The sign-out may then rightly have
  // dropped the user scope, so the next check applies only while the create is still pending.
  const bool still_creating = create.wait_for(0ms) == std::future_status::timeout;
  if (still_creating) {
    EXPECT_TRUE(state.paths->user_key()) << "the sign-out overlapped vault_create";
  }

  auto created = create.get();
  // The create must succeed although a sign-out was requested during it: running work is waited
  // for, not cancelled.
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(logout.get());
  // The sign-out ran after the key derivation, so it locked the vault that was just created.
  EXPECT_EQ(to_string(state.vault->status()), "locked");
  const auto lines = log.lines();
  auto at = [&](std::string_view part) {
    // Both searches use the same copy of the log, so their iterators compare by position, and the
    // smaller one belongs to the earlier line.
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  };
  EXPECT_LT(at("[Vault] vault_create ok"), at("[Auth] Logout complete session_expired:false"));
}

}  // namespace
}  // namespace kt

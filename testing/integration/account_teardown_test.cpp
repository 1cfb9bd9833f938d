// What a sign-out does to the account's live work, with the services start-up builds and a
// real sshd: a user's sign-out leaves SSH terminals, forwards, SFTP, local shells and agent tabs
// running; an expired session's sign-out (started by an expired reply) stops all of them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/main/account_wiring.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "app/services/sftp/sftp_service.hpp"
#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "app/services/vault/vault_service.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// What runs for the account at one moment.
struct LiveWork {
  bool lifecycle = false;
  bool ssh = false;
  // Counts rather than flags, so that a duplicate or a leftover also breaks the comparison with
  // the expected value.
  std::size_t forwards = 0;
  bool forward_listens = false;
  bool sftp = false;
  std::size_t shells = 0;
  bool agent_tab = false;
  // Compares every field, so one EXPECT_EQ covers the whole state and a default-constructed value
  // means nothing is running. A field added here must also be filled in live() and kAllRunning,
  // and printed in PrintTo.
  bool operator==(const LiveWork&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LiveWork; without it a failed comparison would not show the fields by name.
void PrintTo(const LiveWork& w, std::ostream* os) {
  *os << "{lifecycle:" << w.lifecycle << " ssh:" << w.ssh << " forwards:" << w.forwards
      << " listens:" << w.forward_listens << " sftp:" << w.sftp << " shells:" << w.shells
      << " agent_tab:" << w.agent_tab << "}";
}

// Member order matters. The log and the temporary folders come first so that they outlive the
// services using them, and the shell and state come before the dispatcher, which is built from
// both.
struct AccountTeardown : ::testing::Test {
  testing::LogCapture log;
  testing::SshdFixture sshd;
  testing::TempDir data{"kt-teardown"};
  testing::TempDir app_data{"kt-teardown-app"};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>(sink, app_data.path());
  AppState state;
  Dispatcher d{state, *shell};
  // Stays 0 until start_live_work reads the port back, and keeps its value after a sign-out so
  // that live() can still probe the old port.
  std::uint16_t forward_port = 0;

  AccountTeardown() {
    state.paths = std::make_shared<AppPaths>(data.path());
    state.auth = AuthService::create(data / "session.json");
    // The handle is made from a raw pointer, so the shell has to outlive its use; it is declared
    // before state and thus destroyed after it.
    state.auth->set_app_handle(AppHandle{shell.get()});
    state.db = *DatabaseService::create(state.paths->db_path().string());
    state.known_hosts = std::make_shared<KnownHostsService>(
        [p = data / "known-hosts.json"]() -> std::optional<std::filesystem::path> { return p; });
    state.ssh = std::make_shared<SshService>();
    state.ssh->with_known_hosts(state.known_hosts);
    state.sftp = std::make_shared<SftpService>();
    state.sftp->with_known_hosts(state.known_hosts);
    state.port_forward = std::make_shared<PortForwardService>(state.ssh);
    state.vault = std::make_shared<VaultService>(state.db);
    state.session_manager = std::make_shared<SessionManager>(state.ssh);
    // A loopback address, so the sync service is not pointed at a real server.
    state.sync = std::make_shared<SyncService>(state.db, state.vault, state.auth, "http://127.0.0.1:9");
    state.pty = std::make_shared<PtyService>();
    state.mesh = MeshService::new_with_deps(state.paths, state.sync, state.db);
    d.set_managed(std::make_shared<TerminalStream>(), std::make_shared<TerminalFlow>(), nullptr);
    register_all_commands(d);
    // Runs once the services above are in place, because the neighbours are derived from state.
    state.auth->set_neighbours(account_neighbours_from(state));
  }
  // Waits for the auth service first, then stops forwards before the SSH connections that carry
  // them. The waits at the end are bounded, the last one to about 10 s (1000 polls of 10 ms), so a
  // stuck life cycle delays the teardown but cannot hang it.
  ~AccountTeardown() override {
    state.auth->wait_idle();
    state.port_forward->stop_all();
    state.sftp->disconnect_all();
    state.session_manager->cancel_all();
    state.ssh->disconnect_all();
    state.pty->kill_all();
    state.pty->wait_readers_done(5000ms);
    SshConnection::wait_all_ended(5s);
    // The life cycles report to this fixture's shell: let every one of them end first.
    for (int i = 0; i < 1000 && log.count("lifecycle ended") < log.count("start spawned_lifecycle"); ++i)
      std::this_thread::sleep_for(10ms);
  }

  void sign_in() {
    ASSERT_TRUE(state.auth->set_session("sid-live"));
    state.auth->set_tolven_id("u-1");
    // Gives the paths a user key, which both tests expect to be gone after the sign-out.
    ASSERT_TRUE(state.paths->set_user_scoped("u-1", "u-1"));
  }

  // A failed ASSERT returns from this helper only. The caller carries on unless it wraps the call
  // in ASSERT_NO_FATAL_FAILURE.
  void call_ok(std::string_view name, json args) {
    auto r = d.call_sync(name, std::move(args));
    ASSERT_TRUE(r) << name << ": " << r.error().dump();
  }

  // An SSH terminal, a forward over it, SFTP beside it, a local shell and an agent tab.
  void start_live_work() {
    call_ok("ssh_session_start", {{"sessionId", "term"},
                                  {"host", sshd.host()},
                                  {"port", sshd.port()},
                                  {"username", sshd.user()},
                                  {"privateKey", sshd.client_key().private_pem},
                                  {"cols", 80},
                                  {"rows", 24}});
    // The start command's success is not taken as a live connection, so this polls for up to about
    // 10 s. The forward below names this session and needs it up.
    for (int i = 0; i < 1000 && !state.ssh->has_live_session("term"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(state.ssh->has_live_session("term"));
    // Local port 0 lets the system pick a free port, which is read back from the list below. The
    // remote end is the sshd's own port, where something is known to listen.
    call_ok("port_forward_start_local", {{"forwardId", "fwd"},
                                         {"sshId", "term"},
                                         {"localPort", 0},
                                         {"remoteHost", "127.0.0.1"},
                                         {"remotePort", sshd.port()}});
    auto forwards = state.port_forward->list_forwards();
    ASSERT_EQ(forwards.size(), 1u);
    forward_port = forwards[0].local_port;
    call_ok("sftp_connect", {{"sshSessionId", "term"}});
    call_ok("pty_spawn", {{"sessionId", "local"}, {"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}});
    // The agent tab is represented by its folder and config file alone; no agent process is
    // started.
    testing::write_file(app_data / "opencode-tabs" / "tab-1" / "opencode.json", "{}");
  }

  LiveWork live() const {
    LiveWork w;
    w.lifecycle = state.session_manager->has_entry("term");
    w.ssh = state.ssh->has_live_session("term");
    w.forwards = state.port_forward->list_forwards().size();
    // The zero check skips the probe before any forward exists. Afterwards a false here means the
    // port really refused the connection, not merely that the list is empty.
    w.forward_listens = forward_port != 0 && port_accepts(forward_port);
    w.sftp = state.sftp->contains("term");
    w.shells = state.pty->live_session_count();
    w.agent_tab = std::filesystem::exists(app_data / "opencode-tabs" / "tab-1");
    return w;
  }
};

const LiveWork kAllRunning{.lifecycle = true,
                           .ssh = true,
                           .forwards = 1,
                           .forward_listens = true,
                           .sftp = true,
                           .shells = 1,
                           .agent_tab = true};

TEST_F(AccountTeardown, AUserSignOutLeavesTheAccountsLiveWorkRunning) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(start_live_work());
  // Proves the starting point, so that the comparison after the sign-out cannot pass or fail
  // because something never started.
  ASSERT_EQ(live(), kAllRunning);

  call_ok("auth_clear_session", json::object());
  // Compares the whole list, so a second event fails the test as well as a wrong reason.
  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "user"}}}));
  EXPECT_FALSE(state.auth->is_authenticated());
  EXPECT_FALSE(state.paths->user_key());
  EXPECT_EQ(live(), kAllRunning);
  // The terminal still answers.
  call_ok("ssh_write", {{"sessionId", "term"}, {"data", json::array({101, 120, 105, 116, 10})}});
}

TEST_F(AccountTeardown, AnExpiredSessionsSignOutStopsAllOfIt) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(start_live_work());
  ASSERT_EQ(live(), kAllRunning);

  // Taken while still signed in, since the reply has to belong to the session that is about to
  // expire.
  auto ctx = state.auth->request_context();
  ASSERT_TRUE(ctx);
  // Hands the expired reply straight to the auth service, so no server is needed.
  ctx->observe(401, R"({"status":-5})", false);
  // The sign-out may still be going on when observe returns; checking before it is done would race
  // with it.
  ASSERT_TRUE(state.auth->wait_idle());

  EXPECT_EQ(sink->events("auth:loggedOut"), (std::vector<json>{{{"reason", "session_expired"}}}));
  EXPECT_TRUE(state.auth->logout_expired());
  EXPECT_FALSE(state.paths->user_key());
  // The life cycle ends its own connection once cancelled.
  for (int i = 0; i < 500 && state.ssh->has_live_session("term"); ++i) std::this_thread::sleep_for(10ms);
  // The forward port is still set, so this also checks that the old port no longer accepts
  // connections.
  EXPECT_EQ(live(), LiveWork{});
  // The tab folders must go but their parent must stay, as is_empty throws on a missing path.
  EXPECT_TRUE(std::filesystem::is_empty(app_data / "opencode-tabs"));
  // The command that worked before the sign-out is now refused for want of a session, so no new
  // work can start for the expired account.
  EXPECT_EQ(d.call_sync("ssh_session_start", {{"sessionId", "again"},
                                              {"host", sshd.host()},
                                              {"port", sshd.port()},
                                              {"username", sshd.user()},
                                              {"cols", 80},
                                              {"rows", 24}})
                .error(),
            "Not authenticated");
}

}  // namespace
}  // namespace kt

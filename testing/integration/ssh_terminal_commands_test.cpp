// The SSH terminal commands through the dispatcher against a real sshd: input and resizes of a
// session started by the manager, and tmux kills over a live session and over a fresh dial.
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the terminal commands by name through a Dispatcher, JSON in and JSON out, against a real
// sshd and a local shell. The fixture wires its services into one AppState and gives the shell and
// the sessions the same recording sink, so the wait helpers find output by polling recorded
// events. A started session may come up only after the call returns, so the tests wait for it to
// be live, or for its output, before they go on. The destructor ends the sessions while the
// members they use still exist.
struct SshCommands : ::testing::Test {
  testing::SshdFixture sshd;
  testing::TempDir user_dir{"kt-sshcmd"};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>(sink);
  AppState state;
  Dispatcher d{state, *shell};

  SshCommands() {
    // The known-hosts path lies in the temporary folder, so host keys accepted in a test never
    // land in the user's own file.
    state.known_hosts = std::make_shared<KnownHostsService>(
        [p = user_dir / "known-hosts.json"]() -> std::optional<std::filesystem::path> { return p; });
    state.ssh = std::make_shared<SshService>();
    state.ssh->with_known_hosts(state.known_hosts);
    state.session_manager = std::make_shared<SessionManager>(state.ssh);
    register_all_commands(d);
    // io() reads the stream and the flow back from the dispatcher, so they have to be set before a
    // test starts a session with it.
    d.set_managed(std::make_shared<TerminalStream>(), std::make_shared<TerminalFlow>(), nullptr);
  }
  // The manager is cancelled first, then the SSH connections are closed, then up to five seconds
  // go to waiting for them to end. Members are destroyed only after this body, so the sink and the
  // sshd outlast that wait.
  ~SshCommands() override {
    state.session_manager->cancel_all();
    state.ssh->disconnect_all();
    SshConnection::wait_all_ended(5s);
  }

  SessionConfig config() const {
    SessionConfig c;
    c.host = sshd.host();
    c.port = sshd.port();
    c.username = sshd.user();
    c.private_key = sshd.client_key().private_pem;
    return c;
  }
  SessionIo io() { return SessionIo{TerminalSender{d.stream(), sink}, d.flow(), state.tracker}; }
  // Joins the data of all events of one session in order, so a needle split over two messages is
  // still found.
  std::string output(const std::string& id, const char* event = "ssh_data") const {
    std::string text;
    for (auto& m : sink->events(event))
      if (m["sessionId"] == id) text += m["data"].get<std::string>();
    return text;
  }
  // Polls 1000 times with 10 ms between, so a missing needle costs about ten seconds before it
  // returns false.
  bool wait_output(const std::string& id, const std::string& needle, const char* event = "ssh_data") const {
    for (int i = 0; i < 1000; ++i) {
      if (output(id, event).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Asks once more after the loop, so the answer is the state at return, whether the loop ended by
  // success or by running out.
  bool wait_live(const std::string& id) const {
    for (int i = 0; i < 1000 && !state.ssh->has_live_session(id); ++i) std::this_thread::sleep_for(10ms);
    return state.ssh->has_live_session(id);
  }
  // The loop variable is unsigned so that bytes above 127 stay positive: é becomes 195, 169 and
  // not negative numbers where char is signed.
  static json bytes(std::string_view s) {
    json a = json::array();
    for (unsigned char c : s) a.push_back(c);
    return a;
  }
  CommandReply kill(json args) { return d.call_sync("tmux_kill_remote_session", std::move(args)); }
};

TEST_F(SshCommands, WriteResizeAndStopDriveALiveSession) {
  ASSERT_TRUE(state.session_manager->start(io(), "live", config()));
  ASSERT_TRUE(wait_live("live"));
  auto r = d.call_sync("ssh_resize", {{"sessionId", "live"}, {"cols", 101}, {"rows", 31}});
  ASSERT_TRUE(r) << r.error().dump();
  r = d.call_sync("ssh_write", {{"sessionId", "live"}, {"data", bytes("stty size; echo \xc3\xa9-ok\n")}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, nullptr);
  // stty prints rows before columns, so cols 101 and rows 31 read "31 101". The typed line does
  // not contain that text, so its echo cannot match.
  EXPECT_TRUE(wait_output("live", "31 101"));
  EXPECT_TRUE(wait_output("live", "\xc3\xa9-ok"));

  EXPECT_EQ(*d.call_sync("ssh_session_stop", {{"sessionId", "live"}}), nullptr);
  EXPECT_FALSE(state.session_manager->has_entry("live"));
  // The manager's entry is gone when the stop call returns, but the SSH session may take longer to
  // end, so it gets up to five seconds.
  for (int i = 0; i < 500 && state.ssh->has_live_session("live"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(state.ssh->has_live_session("live"));
  EXPECT_EQ(d.call_sync("ssh_write", {{"sessionId", "live"}, {"data", bytes("x")}}).error(), "Session not found: live");
}

TEST_F(SshCommands, RemoteTmuxKillOverTheLiveSessionAndOverADial) {
  ASSERT_TRUE(state.session_manager->start(io(), "tm", config()));
  ASSERT_TRUE(wait_live("tm"));
  // The -d flag keeps tmux detached, so it needs no terminal. The result is the command's exit
  // status, or an error if it could not be run.
  auto made = state.ssh->exec_oneshot("tm", "tmux new-session -d -s kt_remote-1");
  ASSERT_TRUE(made && *made == 0) << (made ? std::to_string(*made) : made.error().message);

  // liveSessionId wins over host parameters.
  auto r = kill({{"tmuxName", "kt_remote-1"}, {"liveSessionId", "tm"}, {"host", "192.0.2.1"}, {"username", "x"}});
  // The host passed along lies in a range reserved for documentation, so a dial to it could not
  // have given this success.
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(*state.ssh->exec_oneshot("tm", "tmux has-session -t kt_remote-1"), 1u);

  // The dial way: a fresh connection, gone afterwards; tmux's own non-zero status is a result.
  json dial = {{"tmuxName", "kt_remote-1"},
               {"host", sshd.host()},
               {"port", sshd.port()},
               {"username", sshd.user()},
               {"privateKey", sshd.client_key().private_pem},
               {"socks5Proxy", nullptr}};
  r = kill(dial);
  ASSERT_TRUE(r) << r.error().dump();
  // The first kill already removed the session, so tmux exits with 1 here, and the call still
  // succeeds with that number as its value.
  EXPECT_EQ(*r, 1);
  // Only "tm" is counted: the dialled connection left no live session behind.
  EXPECT_EQ(state.ssh->live_session_count(), 1u);

  // Errors of the SSH service come back unchanged.
  EXPECT_EQ(kill({{"tmuxName", "a"}, {"liveSessionId", "nope"}}).error(), "Session not found: nope");
  // Same request with a key the server does not accept. Only a non-empty error string is required,
  // not its wording.
  dial["privateKey"] = sshd.unauthorized_key().private_pem;
  r = kill(dial);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().get<std::string>().empty());
  EXPECT_EQ(state.ssh->live_session_count(), 1u);
}

TEST_F(SshCommands, SignedInAnSshShellAndALocalShellRunEndToEnd) {
  state.auth = AuthService::create(user_dir / "session.json");
  ASSERT_TRUE(state.auth->set_session("S"));
  // The pty service enters the state after the commands were registered, so pty_spawn has to look
  // it up when it is called.
  state.pty = std::make_shared<PtyService>();

  json start = {{"sessionId", "e2e"},
                {"host", sshd.host()},
                {"port", sshd.port()},
                {"username", sshd.user()},
                {"password", nullptr},
                {"privateKey", sshd.client_key().private_pem},
                {"passphrase", nullptr},
                {"cols", 90},
                {"rows", 20},
                {"keepaliveInterval", 30},
                {"startupCommand", "echo started-$((3*3))"},
                {"bootstrapScript", nullptr},
                {"bootstrapRecordId", nullptr},
                {"bootstrapRecordHostId", nullptr},
                {"socks5Proxy", nullptr},
                {"hostKeyIdentity", nullptr},
                {"hostOs", "linux"}};
  auto r = d.call_sync("ssh_session_start", start);
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, nullptr);
  // Only a shell that evaluated $((3*3)) prints "started-9"; an echo of the command would show the
  // expression itself.
  ASSERT_TRUE(wait_output("e2e", "started-9"));
  r = d.call_sync("ssh_write", {{"sessionId", "e2e"}, {"data", bytes("exit 3\n")}});
  ASSERT_TRUE(r) << r.error().dump();
  // The exit code typed above comes back in the reason, so "exit 3" must end in "status:3". The
  // session id is not compared, as no other session has been started yet.
  bool ended = sink->wait_for([](const auto& all) {
    for (auto& rec : all)
      if (rec.event == "ssh_status" && rec.payload["reason"] == "remote exit status:3") return true;
    return false;
  });
  EXPECT_TRUE(ended);

  r = d.call_sync("pty_spawn", {{"sessionId", "loc"}, {"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}});
  ASSERT_TRUE(r) << r.error().dump();
  r = d.call_sync("pty_write", {{"sessionId", "loc"}, {"data", bytes("echo local-$((2+2))\n")}});
  ASSERT_TRUE(r) << r.error().dump();
  // Local shells report under their own event name, so the helper is told to search "pty_data"
  // instead of its default.
  EXPECT_TRUE(wait_output("loc", "local-4", "pty_data"));
  EXPECT_EQ(*d.call_sync("pty_kill", {{"sessionId", "loc"}}), nullptr);
  state.pty->wait_readers_done(5000ms);
}

}  // namespace
}  // namespace kt

/*
 * Drives the terminal, SSH and tmux commands through Dispatcher::call_sync, using real local
 * processes but no SSH server. A base fixture joins a dispatcher, an application state, a stream
 * and a flow registry to a recording sink; two derived fixtures add the SSH services or a private
 * tmux environment. Tests send JSON arguments, check the reply, and poll the recorded events when
 * they need shell output. Shells run on their own, so teardown kills them and waits for their
 * readers before the members are destroyed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/terminal/pty_service.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "app/utils/process.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Member order matters here. The temporary directory comes first because HOME and the derived
// fixtures use its path, and the dispatcher follows the state and shell it refers to, so it is
// destroyed before them.
struct TerminalCommands : ::testing::Test {
  testing::TempDir dir{"kt-termcmd"};
  testing::ScopedEnv home{"HOME", dir.path().string()};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  // Readers may outlive a test body by a moment; the shell (and its sink) must not go first.
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>(sink);
  AppState state;
  Dispatcher d{state, *shell};
  std::shared_ptr<TerminalStream> stream = std::make_shared<TerminalStream>();
  std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>();

  TerminalCommands() {
    register_terminal_commands(d);
    // These are the objects that handlers then see as ctx.stream and ctx.flow. The tests keep
    // their own pointers so they can inspect the same instances.
    d.set_managed(stream, flow, nullptr);
    state.pty = std::make_shared<PtyService>();
  }
  ~TerminalCommands() override {
    // Kill first, then wait: a shell that is still waiting for input would keep its reader busy
    // and use up the five-second limit.
    state.pty->kill_all();
    state.pty->wait_readers_done(5000ms);
  }

  // Writes an executable script into the temporary directory and returns its path, ready to be
  // used as the shell argument. A tiny script gives predictable output, unlike a login shell with
  // its prompt.
  std::string script(const std::string& name, const std::string& body) {
    auto p = dir / name;
    testing::write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // Joins the pty_data events of one session in the order recorded. Output arrives as named events
  // here because the tests that use this helper register no channel.
  std::string output(const std::string& sid) {
    std::string s;
    for (const auto& m : sink->events("pty_data"))
      if (m["sessionId"] == sid) s += m["data"].get<std::string>();
    return s;
  }
  // Polls up to 500 times with 10 ms pauses, so it gives up after roughly five seconds. The whole
  // output is rebuilt on each pass, which finds a needle even when it was split between two
  // events.
  bool wait_output(const std::string& sid, std::string_view needle) {
    for (int i = 0; i < 500; ++i) {
      if (output(sid).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(TerminalCommands, StreamRegisterTakesTheCallersWindow) {
  // The third argument of call_sync names the calling window. The channel text holds only the
  // number 5, so the window checked below can come only from the call.
  auto r = d.call_sync("terminal_stream_register", {{"channel", "__CHANNEL__:5"}}, "second");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, nullptr);
  // Delivering an event directly avoids starting a shell. Exactly one record shows that it went to
  // the channel and was not sent a second time as a plain event.
  stream->deliver(*sink, StreamEvent::pty_exit("p", 0));
  auto all = sink->all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].channel, 5u);
  EXPECT_EQ(all[0].window, "second");
}

TEST_F(TerminalCommands, FlowSetPausedPausesKnownSessionAndIgnoresUnknown) {
  // Registering the gate is what makes "s1" a known session; the returned gate then shows the
  // effect of the command.
  FlowGate g = flow->register_gate("s1");
  auto r = d.call_sync("terminal_flow_set_paused", {{"sessionId", "s1"}, {"paused", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(g.paused());
  r = d.call_sync("terminal_flow_set_paused", {{"sessionId", "other"}, {"paused", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  // Leaving out the required paused flag is an argument error, unlike an unknown session id.
  r = d.call_sync("terminal_flow_set_paused", {{"sessionId", "s1"}});
  ASSERT_FALSE(r);
}

TEST_F(TerminalCommands, SpawnWithoutAccountIsRefusedAndStartsNothing) {
  // No auth service is set in the state at all, which must count as signed out. The live count
  // below shows that the refusal comes before a process is started.
  auto r = d.call_sync("pty_spawn", {{"sessionId", "a"}, {"cols", 80}, {"rows", 24}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not authenticated");
  EXPECT_EQ(state.pty->live_session_count(), 0u);
}

TEST_F(TerminalCommands, SpawnFollowsTheAccountSession) {
  state.auth = AuthService::create(dir / "session.json");
  // Each attempt gets its own session id and script, so the output waited for can come only from
  // that attempt.
  auto spawn = [&](const std::string& sid) {
    return d.call_sync("pty_spawn",
                       {{"sessionId", sid}, {"cols", 80}, {"rows", 24}, {"shell", script("sh-" + sid, "echo up")}});
  };
  auto refused = spawn("signed-out");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not authenticated");

  ASSERT_TRUE(state.auth->set_session("sid-1"));
  auto r = spawn("signed-in");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_TRUE(wait_output("signed-in", "up"));

  // A claimed expiry refuses new account work before the logout has even run.
  ASSERT_TRUE(state.auth->claim_expiry(state.auth->session_generation()));
  EXPECT_EQ(spawn("expired").error(), "Not authenticated");
  state.auth->clear_session();
  EXPECT_EQ(spawn("cleared").error(), "Not authenticated");
}

TEST_F(TerminalCommands, WriteKillAndCwdDriveALocalShell) {
  // Spawning through the service skips the account permit, which would refuse pty_spawn here. The
  // commands tested below take no permit, so they still work on this shell.
  TerminalIo io{.out = TerminalSender{.stream = stream, .sink = sink}, .flow = flow};
  PtySpawnRequest req;
  req.session_id = "L";
  // Turning echo off keeps the typed text from mixing with the replies. Each line read is printed
  // back with a "got:" prefix.
  req.shell = script("echoer", "stty -echo; while IFS= read -r l; do printf 'got:%s\\n' \"$l\"; done");
  req.cwd = dir.path().string();
  ASSERT_TRUE(state.pty->spawn(io, req));

  // The bytes are "ls" and a carriage return. The terminal turns the return into a newline on
  // input, which completes the read, and turns the script's newline into "\r\n" on output, hence
  // the expected text.
  auto r = d.call_sync("pty_write", {{"sessionId", "L"}, {"data", {108, 115, 13}}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_TRUE(wait_output("L", "got:ls\r\n"));
  // A string is not accepted as bytes, and the error names both the argument and the command.
  r = d.call_sync("pty_write", {{"sessionId", "L"}, {"data", "ls"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<std::string>().find("invalid args `data` for command `pty_write`"), std::string::npos);
  r = d.call_sync("pty_write", {{"sessionId", "nope"}, {"data", {1}}});
  EXPECT_EQ(r.error(), "No PTY session found session_id:nope");

  EXPECT_TRUE(d.call_sync("pty_resize", {{"sessionId", "L"}, {"cols", 0}, {"rows", 0}}));
  // The script never changes directory, so the child still has the cwd it was spawned with.
  EXPECT_EQ(*d.call_sync("pty_get_cwd", {{"sessionId", "L"}}), dir.path().string());
  EXPECT_EQ(*d.call_sync("pty_get_cwd", {{"sessionId", "nope"}}), nullptr);

  EXPECT_EQ(*d.call_sync("pty_kill", {{"sessionId", "L"}}), nullptr);
  EXPECT_EQ(d.call_sync("pty_kill", {{"sessionId", "L"}}).error(), "No PTY session found session_id:L");
}

// The session manager shares the SshService in the state. No auth service is set and nothing is
// connected, so the tests see only replies that need no server.
struct SshTerminalCommands : TerminalCommands {
  SshTerminalCommands() {
    state.ssh = std::make_shared<SshService>();
    state.session_manager = std::make_shared<SessionManager>(state.ssh);
  }
};

TEST_F(SshTerminalCommands, RepliesWithoutALiveSession) {
  // Optional arguments are sent as explicit nulls to show that null passes as absent. If it did
  // not, the reply would be an argument error and not the account refusal.
  const json start = {{"sessionId", "t"},
                      {"host", "127.0.0.1"},
                      {"port", 22},
                      {"username", "u"},
                      {"password", nullptr},
                      {"privateKey", nullptr},
                      {"passphrase", nullptr},
                      {"cols", 80},
                      {"rows", 24},
                      {"keepaliveInterval", nullptr},
                      {"startupCommand", nullptr},
                      {"bootstrapScript", nullptr},
                      {"bootstrapRecordId", nullptr},
                      {"bootstrapRecordHostId", nullptr},
                      {"socks5Proxy", nullptr},
                      {"hostKeyIdentity", nullptr},
                      {"hostOs", nullptr}};
  struct Case {
    const char* command;
    json args;
    json expected;  // the reply, or the error text when `error`
    bool error;
  };
  // An empty write still reports the missing session. One ssh_write row expects a different error
  // although its session is just as absent, so that refusal must come before the session lookup.
  // Disconnect, stop and initial size succeed without a session.
  const Case cases[] = {
      {"ssh_connect", {{"sessionId", "t"}, {"host", "h"}, {"port", 22}, {"username", "u"}}, "Not authenticated", true},
      {"ssh_session_start", start, "Not authenticated", true},
      {"ssh_write", {{"sessionId", "t"}, {"data", json::array({104, 105})}}, "Session not found: t", true},
      {"ssh_write", {{"sessionId", "t"}, {"data", json::array()}}, "Session not found: t", true},
      {"ssh_write",
       {{"sessionId", "t"}, {"data", json::array({32, 118, 97, 117, 108, 116, 58})}},
       "COMMAND_BODY_UNAVAILABLE",
       true},
      {"ssh_resize", {{"sessionId", "t"}, {"cols", 80}, {"rows", 24}}, "Session not found: t", true},
      {"ssh_disconnect", {{"sessionId", "t"}}, nullptr, false},
      {"ssh_session_stop", {{"sessionId", "t"}}, nullptr, false},
      {"ssh_set_initial_size", {{"sessionId", "t"}, {"cols", 132}, {"rows", 43}}, nullptr, false},
  };
  for (const auto& c : cases) {
    auto r = d.call_sync(c.command, c.args);
    if (c.error) {
      ASSERT_FALSE(r) << c.command;
      EXPECT_EQ(r.error(), c.expected) << c.command;
    } else {
      ASSERT_TRUE(r) << c.command << " " << r.error().dump();
      EXPECT_EQ(*r, c.expected) << c.command;
    }
  }
  // The size was stored for an id that has no connection, so it can be set before connecting.
  EXPECT_EQ(state.ssh->read_initial_size("t"), std::make_pair(std::uint16_t{132}, std::uint16_t{43}));
  // The refused ssh_session_start must leave no entry behind in the manager.
  EXPECT_FALSE(state.session_manager->has_entry("t"));
  // Wrong JSON types never reach the bodies.
  EXPECT_FALSE(d.call_sync("ssh_write", {{"sessionId", "t"}, {"data", "hi"}}));
  // 70000 does not fit the U16 column argument, whose maximum is 65535.
  EXPECT_FALSE(d.call_sync("ssh_resize", {{"sessionId", "t"}, {"cols", 70000}, {"rows", 24}}));
}

// The private socket directory and the cleared TMUX variable keep these tests away from a tmux
// server the developer may be running, even when the tests are started inside tmux.
struct TmuxCommands : TerminalCommands {
  testing::ScopedEnv tmpdir{"TMUX_TMPDIR", dir.path().string()};
  testing::ScopedEnv no_tmux{"TMUX", std::nullopt};
};

TEST_F(TmuxCommands, LocalKillEndsTheSessionAndReportsTmuxExitCodes) {
  // The session is created detached because the test has no terminal to attach.
  auto started = proc::run({"tmux", "new-session", "-d", "-s", "kt-test"});
  ASSERT_TRUE(started && started->success()) << (started ? started->err : started.error().message);

  // localKill wins even with a live session id given.
  auto r =
      d.call_sync("tmux_kill_remote_session", {{"tmuxName", "kt-test"}, {"localKill", true}, {"liveSessionId", "x"}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, 0);
  EXPECT_FALSE(proc::run({"tmux", "has-session", "-t", "kt-test"})->success());
  r = d.call_sync("tmux_kill_remote_session", {{"tmuxName", "kt-test"}, {"localKill", true}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, 1);  // no such session: tmux's own status, not an error
}

TEST_F(TmuxCommands, UnsafeNamesAndMissingRoutesAreRefused) {
  // The names cover empty, a space, a shell separator and non-ASCII bytes. They are refused even
  // with localKill set, so the name check comes before the route is chosen.
  for (const char* name : {"", "a b", "x;reboot", "caf\xC3\xA9"}) {
    auto r = d.call_sync("tmux_kill_remote_session", {{"tmuxName", name}, {"localKill", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid tmux session name");
  }
  // A host alone is not a route, since a username is needed too. There is no SSH service in this
  // fixture, so the parameter check must also come before the service check.
  EXPECT_EQ(d.call_sync("tmux_kill_remote_session", {{"tmuxName", "a"}}).error(), "no live session and no host params");
  EXPECT_EQ(d.call_sync("tmux_kill_remote_session", {{"tmuxName", "a"}, {"host", "h"}}).error(),
            "no live session and no host params");
}

TEST_F(TmuxCommands, PathTmuxWinsAndASignalledTmuxIsAFailure) {
  auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  testing::write_file(bin / "tmux", "#!/bin/sh\nkill -9 $$\n");
  ::chmod((bin / "tmux").c_str(), 0755);
  testing::ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
  auto r = d.call_sync("tmux_kill_remote_session", {{"tmuxName", "a"}, {"localKill", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tmux ended by signal 9");

  // PATH and HOME now point to directories that do not exist, so tmux cannot be found through
  // either. Both are restored at the end of the test, in reverse order.
  testing::ScopedEnv empty_path{"PATH", bin.string() + "/none"};
  testing::ScopedEnv other_home{"HOME", (dir / "nohome").string()};
  // The lookup can also find tmux in fixed install locations, so the "not found" reply is checked
  // only on machines that have none there.
  if (!std::filesystem::exists("/usr/local/bin/tmux") && !std::filesystem::exists("/opt/homebrew/bin/tmux") &&
      !std::filesystem::exists("/opt/local/bin/tmux")) {
    EXPECT_EQ(d.call_sync("tmux_kill_remote_session", {{"tmuxName", "a"}, {"localKill", true}}).error(),
              "tmux not found locally");
  }
}

}  // namespace
}  // namespace kt

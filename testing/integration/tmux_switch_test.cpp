// The tmux window switch against a real tmux server on a private socket: directly on this
// machine, and through an exec on a live SSH session to the loopback sshd.
#include "app/services/desktop/tmux_switch.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/utils/process.hpp"
#include "testing/integration/ssh_env.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using testing::SshdFixture;
using testing::SshEnv;
namespace ts = tmux_switch;

// A detached tmux session "kt" with two windows, on its own socket.
struct TmuxServer {
  // The socket path is built from this directory, so it has to be declared first. It is also
  // removed only after the destructor body has sent kill-server.
  testing::TempDir dir{"kt-tmux"};
  std::string socket = (dir.path() / "tmux.sock").string();
  TmuxServer() {
    EXPECT_TRUE(tmux({"new-session", "-d", "-s", "kt", "-x", "80", "-y", "24"}).success());
    // A window created without -d becomes the current one, so each test starts on window 1 and a
    // switch to window 0 is a visible change. The tests count on window numbers starting at 0.
    EXPECT_TRUE(tmux({"new-window", "-t", "kt"}).success());
  }
  ~TmuxServer() { tmux({"kill-server"}); }
  proc::Output tmux(std::vector<std::string> args) {
    // {"new-window", "-t", "kt"} becomes tmux -S <socket> new-window -t kt, which keeps every
    // command off the user's default server.
    args.insert(args.begin(), {"tmux", "-S", socket});
    proc::Options o;
    // tmux sets TMUX for programs in its panes; the entry without a value keeps a run started from
    // inside tmux from handing that on.
    o.env["TMUX"] = std::nullopt;
    auto r = proc::run(args, o);
    // A failed run collapses to a default Output, so the callers here see empty text and not the
    // reason.
    return r ? *r : proc::Output{};
  }
  // The target is the session, so the format is expanded for its current window; "#{window_index}"
  // therefore tells which window is selected.
  std::string query(const std::string& format) {
    auto out = tmux({"display-message", "-p", "-t", "kt", format}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The window id of index i ("@0").
  std::string window(int i) {
    auto out = tmux({"display-message", "-p", "-t", "kt:" + std::to_string(i), "#{window_id}"}).out;
    return out.substr(0, out.find('\n'));
  }
};

TEST(TmuxSwitch, SafeArgumentAlphabetAndLength) {
  // 512 characters is the longest accepted argument; the row with one more must fail.
  const std::string safe512(512, 'a');
  for (const auto& [arg, safe] : std::vector<std::pair<std::string, bool>>{{"/tmp/tmux-1000/default", true},
                                                                           {"main:@12", true},
                                                                           {"A-Z.a_z/0:9@", true},
                                                                           {safe512, true},
                                                                           {safe512 + "a", false},
                                                                           {"", false},
                                                                           {"main @1", false},
                                                                           {"main'@1", false},
                                                                           {"a;b", false},
                                                                           {"$HOME", false},
                                                                           {"`id`", false},
                                                                           {"caf\xc3\xa9", false},
                                                                           {"a\nb", false},
                                                                           {"a\"b", false}})
    EXPECT_EQ(ts::is_safe_tmux_arg(arg), safe) << arg;
}

TEST(TmuxSwitch, UnsafeArgumentsRunNothingAndTheWarningShowsBoth) {
  testing::LogCapture logs;
  bool ran = false;
  // This exec reports success if it is ever called, so the flag is what proves that nothing ran.
  ts::RemoteExec exec = [&](const std::string&, const std::string&) -> Result<std::uint32_t> {
    ran = true;
    return 0u;
  };
  // The socket is fine here and only the ';' in the target is bad. Both routes must refuse it in
  // the same way.
  for (bool local : {true, false}) {
    auto r = ts::switch_window({"s-123456789", "/tmp/ok.sock", "main;reboot", local}, exec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid tmux socket or target");
  }
  // Two faults at once, a space in the socket and an empty target, still give a single warning.
  auto r = ts::switch_window({"s-1", "/tmp/o k", "", false}, exec);
  EXPECT_EQ(r.error().message, "invalid tmux socket or target");
  EXPECT_FALSE(ran);
  // One line per call, in call order. The session id is cut to eight characters, "s-123456789" to
  // "s-123456", while the shorter "s-1" stays whole; socket and target appear in full.
  EXPECT_EQ(logs.matching("rejected"),
            (std::vector<std::string>{
                "[Notify] switch rejected unsafe args session:s-123456 socket:/tmp/ok.sock target:main;reboot",
                "[Notify] switch rejected unsafe args session:s-123456 socket:/tmp/ok.sock target:main;reboot",
                "[Notify] switch rejected unsafe args session:s-1 socket:/tmp/o k target:"}));
}

TEST(TmuxSwitch, LocalSelectsTheWindowAndReportsTmuxErrors) {
  TmuxServer server;
  const std::string first = server.window(0);
  ASSERT_EQ(first.front(), '@');
  // If window 0 were already current, the check after the switch would pass without proving
  // anything.
  ASSERT_EQ(server.query("#{window_index}"), "1");
  testing::LogCapture logs;
  // The exec is empty because the local route has to manage without it.
  auto r = ts::switch_window({"local-tab-1", server.socket, "kt:" + first, true}, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server.query("#{window_index}"), "0");
  EXPECT_TRUE(logs.contains("INFO [Notify] switch session:local-ta local:true socket:" + server.socket +
                            " target:kt:" + first));

  // "@999" passes the argument check, so the refusal comes from tmux itself and its own text ends
  // up in the message.
  auto missing = ts::switch_window({"local-tab-1", server.socket, "kt:@999", true}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "tmux exited non-zero: can't find window: @999");
}

TEST(TmuxSwitch, LocalWithoutTmuxOnThisMachine) {
  testing::TempDir empty{"kt-nopath"};
  const char* old_path = std::getenv("PATH");
  // Copied at once, since the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old_path ? old_path : "";
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  // PATH and HOME both point at an empty directory, so a lookup through either finds no tmux.
  setenv("PATH", empty.path().c_str(), 1);
  setenv("HOME", empty.path().c_str(), 1);
  auto r = ts::switch_window({"t", "/tmp/x.sock", "kt:@1", true}, {});
  // Restored before the assertion, which leaves the function on failure; later tests in this
  // process still need PATH to start tmux.
  setenv("PATH", saved.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tmux not found locally");
}

TEST(TmuxSwitch, LocalTmuxThatHangsIsStoppedAtTheLimit) {
  // A socket whose server never answers: a listening Unix socket nobody accepts on.
  testing::TempDir dir{"kt-tmux-hang"};
  const std::string sock = (dir.path() / "hang.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections from the backlog without an accept, so the client connects
  // and then waits for a reply that never comes.
  ASSERT_EQ(::listen(fd, 1), 0);
  // The short limit keeps the test quick, and its value comes back in the error text.
  auto r = ts::switch_window({"t", sock, "kt:@1", true}, {}, {.local_limit = std::chrono::milliseconds(700)});
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tmux timed out after 700 ms");
}

TEST(TmuxSwitch, RemoteRunsOverTheLiveSessionAndPassesErrorsOn) {
  SshdFixture sshd;
  SshEnv env;
  TmuxServer server;
  // The tmux server belongs to this user, so the remote side logs in as this user too.
  auto params = env.key_params(sshd);
  params.username = sshd.current_user();
  ASSERT_TRUE(env.ssh->connect("tab-remote-1", params));
  ASSERT_TRUE(env.ssh->open_shell_notify("tab-remote-1", 80, 24, env.terminal()));
  // Passes id and command on unchanged, so errors of the SSH layer reach switch_window as they
  // are.
  auto exec = [&](const std::string& id, const std::string& cmd) { return env.ssh->exec_oneshot(id, cmd); };
  const std::string first = server.window(0);
  // The switch goes through sshd, but the result is read directly from the local server,
  // independent of the route under test.
  auto r = ts::switch_window({"tab-remote-1", server.socket, "kt:" + first, false}, exec);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server.query("#{window_index}"), "0");

  // The exec returns only an exit status, so this message carries the number 1 where the local
  // route quotes tmux's text.
  auto missing = ts::switch_window({"tab-remote-1", server.socket, "kt:@999", false}, exec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "remote tmux exited with status 1");

  // No session has this id, so the command never reaches tmux and the exec's own error is passed
  // on without a prefix.
  auto gone = ts::switch_window({"no-such-tab", server.socket, "kt:" + first, false}, exec);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Session not found: no-such-tab");
}

}  // namespace
}  // namespace kt

// Exec helpers and extra channels against sshd, and against the libssh test server for the
// server behaviours sshd will not show (EOF before exit-status, exit-signal only, refused exec,
// stdin never read).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/integration/ssh_env.hpp"
#include "testing/support/ssh_test_server.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::SshdFixture;
using testing::SshEnv;
using testing::SshTestServer;

// Runs commands and scripts over SSH and checks the exit status, the captured output or the exact
// error text that comes back. One fixture talks to a real sshd, the other to a scripted server
// whose behaviour is chosen by the command it is sent. A connection starts out staged and becomes
// live when a shell is opened on it. Live sessions take run after run, while a staged connection
// is used up by its run, so the staged tests connect again for further runs.
struct ExecTest : ::testing::Test {
  SshdFixture sshd;
  SshEnv env;
  void live(const std::string& id) {
    ASSERT_TRUE(env.ssh->connect(id, env.key_params(sshd)));
    ASSERT_TRUE(env.ssh->open_shell_notify(id, 80, 24, env.terminal()));
  }
};

TEST_F(ExecTest, OneshotReturnsTheExitStatusBesideALiveShell) {
  live("x");
  auto st = env.ssh->exec_oneshot("x", "echo ignored; exit 7");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(*st, 7u);
  EXPECT_EQ(env.output("x").find("ignored"), std::string::npos) << "exec output never reaches the terminal";
  // The terminal may echo the typed line, but that holds the unevaluated expression; "shell-2"
  // appears only once the shell has computed it.
  ASSERT_TRUE(env.ssh->write("x", "echo shell-$((1+1))\n"));
  EXPECT_TRUE(env.wait_output("x", "shell-2"));

  // The remote shell expands $$ to its own process id, so it kills itself and leaves a signal
  // instead of an exit status.
  auto killed = env.ssh->exec_oneshot("x", "kill -9 $$");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message, "exec_oneshot: remote command was killed by signal KILL");

  auto lim = env.ssh->limits();
  // cat waits for input that does not end, so only the time limit can stop it. This comes last
  // because the shortened limit stays set on the service.
  lim.oneshot = 400ms;
  env.ssh->set_limits(lim);
  auto reads_stdin = env.ssh->exec_oneshot("x", "cat");
  ASSERT_FALSE(reads_stdin);
  EXPECT_EQ(reads_stdin.error().message, "exec_oneshot timed out");
}

TEST_F(ExecTest, LookupsAndSealedBodies) {
  // No such session exists, yet the error is about the body: the body is checked before the
  // lookup, and leading spaces do not hide its prefix.
  auto sealed = env.ssh->exec_oneshot("nobody", "  vault:v2:AAAA");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, ssh_text::kCommandBodyUnavailable);
  auto none = env.ssh->exec_oneshot("nobody", "true");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Session not found: nobody");

  ASSERT_TRUE(env.ssh->connect("st", env.key_params(sshd)));
  // A staged connection is not a live session, so the lookup for extra channels does not find it.
  auto staged_only = env.ssh->open_session_channel("st");
  ASSERT_FALSE(staged_only);
  EXPECT_EQ(staged_only.error().message, "Session not found: st");
  auto sealed_staged = env.ssh->exec_oneshot_staging("st", "vault:x");
  ASSERT_FALSE(sealed_staged);
  EXPECT_EQ(sealed_staged.error().message, ssh_text::kCommandBodyUnavailable);
  EXPECT_TRUE(env.ssh->get_connect_params("st")) << "a refused body leaves the staged connection";

  auto st = env.ssh->exec_oneshot_staging("st", "exit 4");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(*st, 4u);
  EXPECT_FALSE(env.ssh->get_connect_params("st")) << "the staged connection is used up";
  auto gone = env.ssh->exec_oneshot_staging("st", "true");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Session not found in staging: st");
}

TEST_F(ExecTest, AStagedRunRemovesOnlyTheConnectionItUsed) {
  ASSERT_TRUE(env.ssh->connect("re", env.key_params(sshd)));
  auto run = std::async(std::launch::async,
                        [&] { return env.ssh->exec_script_staging("re", "sh -s", "sleep 1; exit 3\n", 10s); });
  // Gives the run time to take the first connection; the script's one-second sleep then keeps it
  // busy during the second connect.
  std::this_thread::sleep_for(100ms);
  // A newer connection is staged under the same id while the run still uses the old one.
  ASSERT_TRUE(env.ssh->connect("re", env.key_params(sshd)));
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_status, 3u);
  ASSERT_TRUE(env.ssh->get_connect_params("re")) << "the newer staged connection survives";
  // Status 4 differs from the first run's 3, so this result must come from a new run on the newer
  // connection.
  auto st = env.ssh->exec_oneshot_staging("re", "exit 4");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(*st, 4u);
}

TEST_F(ExecTest, ScriptRunsKeepTheTailOrStopAtTheCap) {
  live("s");
  std::string seen;
  // Of the 5000 bytes only the last 2048 are kept as output, while the callback sees them all. A
  // non-zero exit is a result here, not an error.
  auto tail = env.ssh->exec_script("s", "sh -s", "head -c 5000 /dev/zero | tr '\\0' a; exit 2\n", 10s,
                                   [&](std::string_view chunk) { seen += chunk; });
  ASSERT_TRUE(tail) << tail.error().message;
  EXPECT_EQ(tail->exit_status, 2u);
  EXPECT_EQ(tail->output, std::string(2048, 'a'));
  EXPECT_EQ(seen.size(), 5000u);

  // The cap is inclusive: 524288 bytes (512 KiB) pass, and one byte more turns the whole run into
  // an error.
  OutputLimit cap{OutputLimit::Mode::Cap, 524288};
  auto exact = env.ssh->exec_script_capture("s", "sh -s", "head -c 524288 /dev/zero\n", cap, 20s);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->output.size(), 524288u);
  auto over = env.ssh->exec_script_capture("s", "sh -s", "head -c 524289 /dev/zero\n", cap, 20s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "exec_script output exceeded cap:524288");

  // Standard error lands between the standard-output chunks it came between.
  auto mixed = env.ssh->exec_script("s", "sh -s", "echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three\n", 10s);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->output, "one\ntwo\nthree\n");

  auto slow = env.ssh->exec_script("s", "sh -s", "sleep 5\n", 1s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "exec_script timed out after 1s");

  // Death by signal is reported as an error even though some output had already arrived.
  auto killed = env.ssh->exec_script("s", "echo partial; kill -9 $$", "", 10s);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message, "exec_script: remote command was killed by signal KILL");

  // A command that ignores its input and ends at once still reports its status.
  auto quick = env.ssh->exec_script("s", "exit 5", std::string(256 << 10, 'x'), 10s);
  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_EQ(quick->exit_status, 5u);

  ASSERT_TRUE(env.ssh->connect("st", env.key_params(sshd)));
  // The remote printf turns octal 303 and 251 into the bytes C3 A9, a two-byte UTF-8 character
  // that must come back whole.
  auto staged = env.ssh->exec_script_staging("st", "sh -s", "printf 'caf\\303\\251'\n", 10s);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->output, "caf\xc3\xa9");
  EXPECT_FALSE(env.ssh->get_connect_params("st"));
}

TEST_F(ExecTest, DirectTcpipReachesALoopbackService) {
  live("fwd");
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back into the same
  // struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(l, 1);
  // Serves a single connection with a single read and write, which is enough for the four bytes
  // sent below.
  std::thread echo([l] {
    int c = ::accept(l, nullptr, nullptr);
    char buf[64];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n > 0) (void)!::write(c, buf, static_cast<std::size_t>(n));
    ::close(c);
  });
  auto ch = env.ssh->open_direct_tcpip_channel("fwd", "127.0.0.1", ntohs(a.sin_port), "127.0.0.1", 50000);
  ASSERT_TRUE(ch) << ch.error().message;
  ASSERT_TRUE((*ch)->write("ping", DialLimits::within(5s)));
  std::string got;
  // The reply may arrive in pieces, so data is gathered until four bytes are in. Other message
  // kinds are passed over, and a close ends the loop early.
  while (got.size() < 4) {
    auto m = (*ch)->next(DialLimits::within(5s));
    ASSERT_TRUE(m);
    if (m->kind == SshChannel::Message::Kind::Close) break;
    if (m->kind == SshChannel::Message::Kind::Data) got += m->data;
  }
  EXPECT_EQ(got, "ping");
  echo.join();
  ::close(l);

  auto refused = env.ssh->open_direct_tcpip_channel("fwd", "127.0.0.1", testing::free_loopback_port(), "127.0.0.1", 1);
  ASSERT_FALSE(refused);
  // Only the prefix is fixed; the reason after it is left open.
  EXPECT_TRUE(refused.error().message.starts_with("channel_open_direct_tcpip failed: ")) << refused.error().message;
}

// ---- the libssh test server -----------------------------------------------------------------

struct OddServer : ::testing::Test {
  SshTestServer server;
  SshEnv env;
  void stage(const std::string& id) {
    // The values are positional and must follow the field order of SshConnectParams. No shell is
    // opened, so the tests use the staging calls.
    SshConnectParams p{server.host(), server.port(), "anyone", std::string("pw"), {}, {}, {}, {}};
    auto r = env.ssh->connect(id, p);
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(OddServer, ExitStatusAfterEofIsStillTaken) {
  stage("a");
  auto st = env.ssh->exec_oneshot_staging("a", "eof-then-status 5");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(*st, 5u);
  stage("b");
  auto script = env.ssh->exec_script_staging("b", "eof-then-status 6", "ignored input", 5s);
  ASSERT_TRUE(script) << script.error().message;
  EXPECT_EQ(script->exit_status, 6u);
  EXPECT_EQ(script->output, "out\n");
}

TEST_F(OddServer, NoExitStatusIsNeverSuccess) {
  stage("sig");
  auto sig = env.ssh->exec_oneshot_staging("sig", "signal-only TERM");
  ASSERT_FALSE(sig);
  // Oneshot errors carry the staging call's own name, while the staged script run below reports as
  // plain exec_script.
  EXPECT_EQ(sig.error().message, "exec_oneshot_staging: remote command was killed by signal TERM");
  stage("none");
  auto none = env.ssh->exec_script_staging("none", "no-status", "", 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "exec_script: remote command ended without an exit status");
}

TEST_F(OddServer, ARefusedExecIsReportedAtOnce) {
  stage("r");
  auto start = std::chrono::steady_clock::now();
  auto r = env.ssh->exec_oneshot_staging("r", "refuse");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exec failed: refused by server");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  stage("r2");
  // The run has 30s to spare, so the refusal text shows that it did not end by timing out.
  auto s = env.ssh->exec_script_staging("r2", "refuse", "x", 30s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "exec failed: refused by server");
}

TEST_F(OddServer, AServerThatNeverReadsCannotHoldAScriptRun) {
  stage("n");
  auto start = std::chrono::steady_clock::now();
  // The input is 4 MiB (4 << 20 bytes), which the server leaves unread, so the one-second limit
  // has to cover sending input as well as waiting for the result.
  auto r = env.ssh->exec_script_staging("n", "never-read", std::string(4 << 20, 'x'), 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exec_script timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // A timed-out run uses up its staged connection too.
  EXPECT_FALSE(env.ssh->get_connect_params("n"));
}

TEST(OddShell, ASessionWhoseServerNeverClosesEndsAfterEof) {
  // Here the behaviour is given to the server itself and shows in the shell, not in an exec
  // command.
  SshTestServer server("eof-no-close");
  SshEnv env;
  SshConnectParams p{server.host(), server.port(), "anyone", std::string("pw"), {}, {}, {}, {}};
  ASSERT_TRUE(env.ssh->connect("e", p));
  ASSERT_TRUE(env.ssh->open_shell_notify("e", 80, 24, env.terminal()));
  EXPECT_EQ(env.wait_disconnected("e", 8s), "channel EOF");
  EXPECT_EQ(env.output("e"), "bye\n");
}

TEST(OddShell, AnExitStatusAfterEofNamesTheRemoteExit) {
  SshTestServer server("eof-then-status 9");
  SshEnv env;
  SshConnectParams p{server.host(), server.port(), "anyone", std::string("pw"), {}, {}, {}, {}};
  ASSERT_TRUE(env.ssh->connect("e", p));
  ASSERT_TRUE(env.ssh->open_shell_notify("e", 80, 24, env.terminal()));
  // With a status after EOF, the reason names that status instead of "channel EOF".
  EXPECT_EQ(env.wait_disconnected("e"), "remote exit status:9");
}

}  // namespace
}  // namespace kt

// The mesh SSH server against OpenSSH's own clients on loopback: exec and PTY sessions, refusal
// of unknown keys and of passwords, -W relays, live cut-off, the ends of children and SFTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kt/runtime/clock.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/mesh_ssh_fixture.hpp"

namespace kt::testing {
namespace {

using namespace std::chrono_literals;

// Each row is a separate ssh process against the same server. Stdout and stderr are compared
// apart, which works because a plain exec has no terminal to merge the two streams. The TERM row
// shows that the server's own TERM does not leak into such a command.
TEST(MeshSshExec, OutputStdinAndExitStatusReachTheClient) {
  MeshServerFixture f;
  struct Case {
    std::string command, input, out, err;
    int exit_code;
  };
  const Case cases[] = {
      {"echo hi; exit 3", "", "hi\n", "", 3},       {"echo oops >&2", "", "", "oops\n", 0},
      {"tr a-z A-Z", "abc\n", "ABC\n", "", 0},  // peer EOF closes the child's stdin
      {"echo ${TERM-unset}", "", "unset\n", "", 0}, {"pwd", "", f.home().string() + "\n", "", 0},
      {"kill -TERM $$", "", "", "", 143},  // 128 + SIGTERM, never a success
  };
  for (const auto& c : cases) {
    auto r = f.ssh({"peer@127.0.0.1", c.command}, c.input);
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
  }
}

TEST(MeshSshExec, LargeOutputArrivesWhole) {
  MeshServerFixture f;
  // The remote shell gets tr '\0' x, so every zero byte becomes an x. Three million bytes are far
  // more than a pipe buffer holds, so the output has to cross in many pieces while the child is
  // still writing.
  auto r = f.ssh({"peer@127.0.0.1", "head -c 3000000 /dev/zero | tr '\\0' x"});
  EXPECT_EQ(r.exit_code, 0);
  // The size catches lost or repeated bytes; the search for anything but x catches damaged ones.
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.out.find_first_not_of('x'), std::string::npos);
}

TEST(MeshSshPty, TtExecRunsOnATerminalInHomeWithTheClientsEnvironment) {
  MeshServerFixture f;
  LogCapture logs;
  // The client's environment says xterm-256color while SetEnv says vt100, so T=vt100 below proves
  // that the SetEnv value wins. The two SetEnv entries are also what env_vars:2 counts in the log.
  // The argv is built by hand here because run_program takes the client's environment.
  auto argv = f.ssh_argv({"-tt", "-o", "SetEnv=MESH_FOO=bar TERM=vt100", "peer@127.0.0.1",
                          "echo T=$TERM F=$MESH_FOO; tty; pwd; stty size"});
  auto r = run_program(argv, {}, {{"TERM", "xterm-256color"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The carriage return is added by the terminal's output processing, so matching \r\n is itself
  // evidence that the command ran on a PTY and not on a pipe.
  EXPECT_NE(r.out.find("T=vt100 F=bar\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(f.home().string() + "\r\n"), std::string::npos) << r.out;
  EXPECT_TRUE(logs.wait_for("[MeshSSH] exec_request channel:ChannelId(0) pty:true env_vars:2 cmd_bytes:"));
  EXPECT_TRUE(logs.wait_for("[MeshSSH] session closed channel:ChannelId(0) kind:pty reason:child-exit master_fd:"));
  // Counted after the session's closing line has been seen, so the search covers the request, the
  // run and the end of the session.
  EXPECT_EQ(logs.count("MESH_FOO=bar"), 0u) << "environment values are never logged";
}

TEST(MeshSshPty, ShellWithoutPtyRequestGetsADumbTerminalAsALoginShell) {
  MeshServerFixture f;
  LogCapture logs;
  // With -T and no command the client asks for a shell and no PTY, and the script arrives on
  // stdin. The server runs it on a terminal all the same, as the stty size answer of 24 80 shows.
  auto r = f.ssh({"-T", "peer@127.0.0.1"}, "echo \"$TERM $0\"; stty size; exit 7\n");
  EXPECT_EQ(r.exit_code, 7);
  // A leading dash in $0 is the convention for a login shell. The terminal may echo the typed
  // script into the output, but that copy still holds the literal $TERM, so only the expanded line
  // can match.
  EXPECT_NE(r.out.find("dumb -"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("24 80"), std::string::npos) << r.out;
  EXPECT_TRUE(logs.wait_for("[MeshSSH] shell_request channel:ChannelId(0) cols:80 rows:24 term:dumb env_vars:0"));
}

// A signal death on a terminal is reported as a plain 1, unlike the pipe exec above, where SIGTERM
// gives 128 + 15 = 143. Code that reads the status must not expect one rule for both kinds.
TEST(MeshSshPty, ChildKilledByASignalReportsOne) {
  MeshServerFixture f;
  auto r = f.ssh({"-tt", "peer@127.0.0.1", "kill -KILL $$"});
  EXPECT_EQ(r.exit_code, 1);
}

// Time moves only by advance(). The first refusal fires the hook at 0 s, the attempt at 5 s is
// suppressed, and the one at 5 + 15 = 20 s fires again, so the cooldown must be longer than 5 s
// and no longer than 20 s.
TEST(MeshSshAdmission, UnknownKeyIsRefusedAndFiresTheRefreshHookOncePerCooldown) {
  MeshServerFixture f;
  auto clock = std::make_shared<ManualClock>();
  set_clock(clock);
  // Atomic because the handler may run on a thread other than the test's.
  std::atomic<int> fired{0};
  f.server().set_unknown_key_handler([&] { ++fired; });
  LogCapture logs;
  auto stranger = f.make_key("stranger");
  auto r1 = f.ssh({"peer@127.0.0.1", "true"}, {}, &stranger);
  // 255 is the status ssh uses for its own failures, so it tells a refused login from a remote
  // command that ran and failed.
  EXPECT_EQ(r1.exit_code, 255);
  EXPECT_NE(r1.err.find("Permission denied (publickey)"), std::string::npos) << r1.err;
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(logs.count("[MeshSSH] unknown pubkey offered peer:127.0.0.1:"), 1u);
  clock->advance(5s);
  EXPECT_EQ(f.ssh({"peer@127.0.0.1", "true"}, {}, &stranger).exit_code, 255);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_GE(logs.count("[MeshSSH] unknown pubkey hook suppressed (cooldown)"), 1u);
  clock->advance(15s);
  EXPECT_EQ(f.ssh({"peer@127.0.0.1", "true"}, {}, &stranger).exit_code, 255);
  EXPECT_EQ(fired.load(), 2);
  // The clock is set for the whole process, so the real one goes back for the tests that follow.
  // The checks above are EXPECT and not ASSERT, so a failed one still reaches this line.
  set_clock(std::make_shared<SystemClock>());
}

TEST(MeshSshAdmission, PasswordIsNeverOfferedAndTheAllowListGatesKnownKeys) {
  MeshServerFixture f;
  // The client is limited to two methods the server does not offer. The list in the client's error
  // text is what the server does offer, and it names publickey alone.
  auto pw = f.ssh({"-o", "PreferredAuthentications=password,keyboard-interactive", "peer@127.0.0.1", "true"});
  EXPECT_EQ(pw.exit_code, 255);
  EXPECT_NE(pw.err.find("Permission denied (publickey)"), std::string::npos) << pw.err;

  // Restricted with an empty list: nobody gets in, no hook fires.
  std::atomic<int> fired{0};
  f.server().set_unknown_key_handler([&] { ++fired; });
  // An empty list is a restriction that admits nobody, not the absence of one. The returned number
  // counts the live sessions cut by the change, here 0 because nobody is connected.
  ASSERT_EQ(f.server().set_allowed_fingerprints(std::vector<mesh_ssh::KeyFingerprint>{}), 0u);
  EXPECT_EQ(f.ssh({"peer@127.0.0.1", "true"}).exit_code, 255);
  // The client's key is authorized but outside the list, so it is refused without counting as
  // unknown. Firing here would ask for a key refresh that could not help.
  EXPECT_EQ(fired.load(), 0);
  auto fp = mesh_ssh::line_fingerprint(f.client().public_line);
  ASSERT_TRUE(fp);
  ASSERT_EQ(f.server().set_allowed_fingerprints(std::vector{*fp}), 0u);
  EXPECT_EQ(f.ssh({"peer@127.0.0.1", "echo in"}).out, "in\n");
}

// The first pass removes the key from the authorized list, the second leaves it there and narrows
// the policy to another key. Both must end a session that was admitted before the change.
TEST(MeshSshAdmission, LiveSessionIsCutWhenItsKeyLeavesTheListOrThePolicy) {
  for (bool by_policy : {false, true}) {
    MeshServerFixture f;
    LogCapture logs;
    TempDir logdir;
    auto ssh = f.ssh_background({"peer@127.0.0.1", "sleep 30"}, logdir / "ssh.log");
    // The change has to come after authentication: only then is the connection tied to a key that
    // can be found missing from the new list.
    auto id = f.wait_authenticated();
    ASSERT_TRUE(id);
    EXPECT_EQ(f.server().active_connection_count(), 1u);
    auto other = f.make_key("other");
    if (by_policy) {
      auto fp = mesh_ssh::line_fingerprint(other.public_line);
      EXPECT_EQ(f.server().set_allowed_fingerprints(std::vector{*fp}), 1u);
      EXPECT_TRUE(
          logs.contains("INFO [MeshSSH] SSH access policy applied restricted:true allowed:1 revoked_sessions:1"));
    } else {
      f.server().update_authorized_pubkeys({other.public_line});
      EXPECT_TRUE(logs.contains("INFO [MeshSSH] authorized_pubkeys updated prev:1 now:1"));
    }
    // The count is already 0 when the call returns, with no waiting. The client's exit and the
    // child's end follow on their own time, so the checks below wait for them.
    EXPECT_EQ(f.server().active_connection_count(), 0u);
    auto status = ssh.wait_exit(5s);
    ASSERT_TRUE(status) << "the client was not cut off";
    EXPECT_EQ(*status, 255);
    EXPECT_TRUE(logs.wait_for("[MeshSSH] bridge dropped with exec child running — killing channel:ChannelId(0)"));
    EXPECT_TRUE(f.wait_no_connections());
  }
}

TEST(MeshSshAdmission, StopCutsEverySessionAndIdsAreNeverReused) {
  MeshServerFixture f;
  TempDir logdir;
  auto ssh = f.ssh_background({"peer@127.0.0.1", "sleep 30"}, logdir / "ssh.log");
  auto first = f.wait_authenticated();
  ASSERT_TRUE(first);
  ASSERT_TRUE(f.server().stop());
  EXPECT_EQ(f.server().active_connection_count(), 0u);
  EXPECT_TRUE(ssh.wait_exit(5s));
  EXPECT_TRUE(f.wait_no_connections());

  // start() takes the host key by move, so the restart needs another copy from the identity. The
  // port is the one used before, which also shows that stop() released it.
  auto key = f.identity().host_key();
  mesh_ssh::MeshSshServerConfig cfg;
  cfg.bind = {"127.0.0.1", f.port()};
  cfg.host_key = std::move(*key);
  ASSERT_TRUE(f.server().start(std::move(cfg)));
  auto ssh2 = f.ssh_background({"peer@127.0.0.1", "sleep 30"}, logdir / "ssh2.log");
  auto second = f.wait_authenticated();
  ASSERT_TRUE(second);
  // Ids go on rising across a stop and a start of the same server, so an id remembered from before
  // the restart cannot end somebody else's later session.
  EXPECT_GT(*second, *first);
  EXPECT_TRUE(f.server().end_session(*second));
  EXPECT_TRUE(ssh2.wait_exit(5s));
}

// A loopback echo server for -W: answers every byte until the client closes.
struct EchoServer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  std::thread t;
  EchoServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // The port in the address was left at 0, which lets the kernel choose a free one; getsockname
    // reads back which it was.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Listening has begun before the thread starts, so a client may connect before accept() is
    // reached. The thread serves a single connection and then ends.
    t = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) (void)!::write(c, buf, static_cast<std::size_t>(n));
      ::close(c);
    });
  }
  // The shutdown wakes an accept() that no client ever reached, so that join() can return. The
  // descriptor is closed after the join, since the thread may still be using it until then.
  ~EchoServer() {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
};

TEST(MeshSshForwarding, DashWRelaysBothWaysAndReportsARefusedTarget) {
  MeshServerFixture f;
  LogCapture logs;
  EchoServer echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  auto r = f.ssh({"-W", target, "peer@127.0.0.1"}, "ping through the mesh\n");
  EXPECT_EQ(r.out, "ping through the mesh\n") << r.err;
  EXPECT_TRUE(logs.wait_for("[MeshSSH] direct-tcpip open target:" + target + " origin:"));
  ASSERT_TRUE(logs.wait_for("[MeshSSH] direct-tcpip closed target:" + target + " c2s_bytes:"));
  // Bytes sent while the target was still connecting are not counted as copied.
  auto closed_line = logs.matching("direct-tcpip closed target:")[0];
  // The echoed line is 22 bytes with its newline. Matching the end of the log line keeps a longer
  // number such as 220 from passing.
  EXPECT_TRUE(closed_line.ends_with(" s2c_bytes:22")) << closed_line;

  // A port with no listener, so the connect fails at once and the relay ends without output.
  const std::string closed = "127.0.0.1:" + std::to_string(free_loopback_port());
  auto refused = f.ssh({"-W", closed, "peer@127.0.0.1"}, "x");
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(logs.wait_for("[MeshSSH] direct-tcpip connect failed target:" + closed + " error:Connection refused"));
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so a true
// result means that the child has been reaped as well as killed.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls for up to 300 x 10 ms = 3 s, because the shell creates the file before it has written the
// number. On failure it gives -1, which a caller must rule out before using it: kill() takes -1 as
// every process it may signal.
pid_t read_pid(const std::filesystem::path& p) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(p);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(MeshSshChildren, AChildIgnoringHangupIsKilledWhenTheClientGoes) {
  MeshServerFixture f;
  LogCapture logs;
  TempDir logdir;
  auto pidfile = f.home() / "child.pid";
  // An ignored signal stays ignored in the programs a shell starts, so sleep outlives the hangup
  // of the terminal too.
  auto ssh = f.ssh_background({"-tt", "peer@127.0.0.1", "trap '' HUP; echo $$ > " + pidfile.string() + "; sleep 30"},
                              logdir / "ssh.log");
  pid_t child = read_pid(pidfile);
  ASSERT_GT(child, 0);
  ssh.stop(0ms);
  EXPECT_TRUE(logs.wait_for("[MeshSSH] bridge dropped with exec-pty child running — reaping channel:ChannelId(0)"));
  EXPECT_TRUE(logs.wait_for("[MeshSSH] exec-pty forwarder ended with child alive — killed channel:ChannelId(0)"));
  // No polling here: the child has to be reaped by the time the "killed" line is logged.
  EXPECT_TRUE(process_gone(child));
  EXPECT_EQ(logs.count("kind:pty reason:"), 0u) << "the table went with the connection";
}

TEST(MeshSshChildren, APipeChildIsKilledWhenTheClientGoes) {
  MeshServerFixture f;
  LogCapture logs;
  TempDir logdir;
  auto pidfile = f.home() / "pipe.pid";
  // exec replaces the shell by sleep under the same pid, so the number in the file is that of the
  // process which must die.
  auto ssh =
      f.ssh_background({"peer@127.0.0.1", "echo $$ > " + pidfile.string() + "; exec sleep 30"}, logdir / "ssh.log");
  pid_t child = read_pid(pidfile);
  ASSERT_GT(child, 0);
  ssh.stop(0ms);
  EXPECT_TRUE(logs.wait_for("[MeshSSH] bridge dropped with exec child running — killing channel:ChannelId(0)"));
  // This log line announces the kill, so the death and the reaping may come a little later; the
  // loop allows 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && !process_gone(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(child));
}

TEST(MeshSftp, RealpathListingTransferAndUnsupportedSetstat) {
  MeshServerFixture f;
  std::filesystem::create_directory(f.home() / "many");
  for (int i = 0; i < 250; ++i) write_file(f.home() / "many" / ("f" + std::to_string(i)), "x");
  write_file(f.home() / "notes.txt", "mesh notes\n");
  // The dash before chmod tells sftp to carry on when that command fails, so the batch exits 0
  // while the refusal still appears on stderr.
  auto r = f.sftp("pwd\nls -1 many\nget notes.txt " + (f.home() / "copy.txt").string() + "\nput " +
                  (f.home() / "copy.txt").string() + " up.txt\n-chmod 600 notes.txt\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Remote working directory: " + f.home().string() + "\n"), std::string::npos) << r.out;
  std::size_t listed = 0;
  // Names are listed with their directory, so each entry holds one "many/f". A total of exactly
  // 250 rules out entries both dropped and repeated between directory replies.
  for (std::size_t pos = 0; (pos = r.out.find("many/f", pos)) != std::string::npos; ++pos) ++listed;
  EXPECT_EQ(listed, 250u);
  EXPECT_EQ(read_file(f.home() / "copy.txt"), "mesh notes\n");
  EXPECT_EQ(read_file(f.home() / "up.txt"), "mesh notes\n");
  EXPECT_NE(r.err.find("Operation unsupported"), std::string::npos) << r.err;
  // Mode 600 would have removed the group's read bit, so finding it still set shows that the
  // refused request changed nothing.
  EXPECT_EQ(std::filesystem::status(f.home() / "notes.txt").permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::group_read);
}

// scp in both of its modes: the SFTP subsystem (its default) must end with a status of 0, and
// the old protocol (-O) runs "scp -t" / "scp -f" without a terminal, in the home folder.
TEST(MeshSftp, ScpCopiesBothWaysAndExitsZeroInEitherMode) {
  MeshServerFixture f;
  write_file(f.home() / "remote.txt", "from the device\n");
  const auto local = f.home() / "local";
  std::filesystem::create_directory(local);
  write_file(local / "up.txt", "to the device\n");
  for (const auto& mode : {std::vector<std::string>{}, std::vector<std::string>{"-O"}}) {
    const std::string name = mode.empty() ? "sftp" : "legacy";
    // ssh's argument list is reused for scp, so these indexes rely on the order in which the
    // fixture builds it: 0 is the program and 3 the port flag. scp takes a lower-case -p as
    // "preserve times", not as a port.
    std::vector<std::string> base = f.ssh_argv({});
    base[0] = "scp";
    base[3] = "-P";  // scp's port option
    base.insert(base.end(), mode.begin(), mode.end());
    auto down = base;
    down.insert(down.end(), {"peer@127.0.0.1:remote.txt", (local / ("down-" + name)).string()});
    auto r = run_program(down, {}, {});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    EXPECT_EQ(read_file(local / ("down-" + name)), "from the device\n") << name;
    auto up = base;
    up.insert(up.end(), {(local / "up.txt").string(), "peer@127.0.0.1:up-" + name});
    r = run_program(up, {}, {});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    EXPECT_EQ(read_file(f.home() / ("up-" + name)), "to the device\n") << name;
  }
}

TEST(MeshSftp, SubsystemNamesAreExact) {
  MeshServerFixture f;
  LogCapture logs;
  // -s makes the last argument a subsystem name instead of a command. SFTP in capitals must not be
  // matched to sftp.
  auto r = f.ssh({"-s", "peer@127.0.0.1", "SFTP"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(logs.wait_for("[MeshSSH] unknown subsystem name:SFTP"));
}

}  // namespace
}  // namespace kt::testing

// Preparing a host for the editor, probing the tunnel and stopping the editor's server, against
// OpenSSH's sshd on loopback. The remote login gets a private HOME (sshd's SetEnv), so the
// authorized_keys the prepare script edits is the test's own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/services/vscode/vscode_service.hpp"
#include "testing/integration/ssh_env.hpp"
#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::SshdFixture;
using testing::SshdOptions;
using testing::SshEnv;
using testing::TempDir;

// Its constructor opens up the directory before VscodeRemote builds the sshd that hands this path
// to logins.
struct RemoteHome {
  TempDir home{"kt-vscode-remote-home"};
  RemoteHome() {
    // The remote user must be able to write its HOME (the fixture's user may not be root).
    ::chmod(home.path().c_str(), 0777);
  }
};

// Members are built in the order written and destroyed in reverse, and that order is needed: sshd
// reads the path in remote, ssh points into env, and service uses ssh and data.
struct VscodeRemote : ::testing::Test {
  RemoteHome remote;
  SshdFixture sshd{SshdOptions{.extra_config = {"SetEnv HOME=" + remote.home.path().string()}}};
  SshEnv env;
  TempDir data{"kt-vscode-data"};
  // The aliasing constructor with an empty owner gives a pointer that counts no references; env
  // must therefore outlive service, which the member order ensures.
  std::shared_ptr<SshService> ssh{std::shared_ptr<SshService>(), env.ssh.get()};  // not owned
  VscodeService service{ssh, data / "vscode-remote"};

  // An ASSERT that fails here leaves this helper but not the calling test, which then goes on
  // without the session.
  void live(const std::string& id) {
    ASSERT_TRUE(env.ssh->connect(id, env.key_params(sshd)));
    ASSERT_TRUE(env.ssh->open_shell_notify(id, 80, 24, env.terminal()));
  }
};

TEST_F(VscodeRemote, PreparingTwiceTrustsTheKeyOnceAndReportsTheHost) {
  live("term-1");
  testing::LogCapture logs;
  auto first = service.prepare_remote("term-1");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->prepared);
  // Equal to the temporary directory only if the SetEnv line reached the remote shell.
  EXPECT_EQ(first->home, remote.home.path().string());
  EXPECT_EQ(first->user, sshd.user());
  EXPECT_EQ(first->os_name, "Linux");
  EXPECT_GT(first->mem_total_kb.value_or(0), 0u);
  EXPECT_EQ(first->sshd_addr, "127.0.0.1");
  EXPECT_EQ(first->sshd_port, sshd.port());
  EXPECT_TRUE(logs.contains(
      fmt::format("INFO [VSCode] prepared session:term-1 user:{} mem_kb:{}", sshd.user(), *first->mem_total_kb)));

  const std::string pub = read_file(data / "vscode-remote/id_ed25519.pub");
  auto authorized = remote.home / ".ssh/authorized_keys";
  // The whole file is compared: the private HOME starts without an authorized_keys, so the public
  // key must be all it holds.
  EXPECT_EQ(read_file(authorized), pub);
  struct stat st {};
  ASSERT_EQ(::stat(authorized.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = service.prepare_remote("term-1");
  ASSERT_TRUE(second) << second.error().message;
  // Comparing the JSON forms checks the whole report at once.
  EXPECT_EQ(second->to_json(), first->to_json());
  EXPECT_EQ(read_file(authorized), pub) << "the key is appended once";

  auto gone = service.prepare_remote("no-such-session");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Session not found: no-such-session");
}

TEST_F(VscodeRemote, ProbeThroughToSshd) {
  auto banner = service.probe_tunnel(sshd.port());
  ASSERT_TRUE(banner) << banner.error().message;
  EXPECT_TRUE(banner->starts_with("SSH-2.0-OpenSSH_")) << *banner;
  // An SSH identification line ends in CR LF on the wire, so the line ending must have been cut
  // off.
  EXPECT_EQ(banner->find('\r'), std::string::npos);
}

TEST_F(VscodeRemote, StopEndsTheEditorServersOverTheLiveOrAFreshConnection) {
  live("term-2");
  // Starts two shells whose command lines contain the .vscode-server path. nohup and the
  // redirected streams let the script return while they run on, and the short sleep gives them
  // time to start.
  const std::string start =
      "mkdir -p \"$HOME/.vscode-server/bin\"; printf 'sleep 30\\n' > \"$HOME/.vscode-server/bin/server.sh\";"
      " for i in 1 2; do nohup sh \"$HOME/.vscode-server/bin/server.sh\" </dev/null >/dev/null 2>&1 & done; sleep "
      "0.3\n";
  ASSERT_TRUE(env.ssh->exec_script("term-2", "sh -s", start, 10s));
  testing::LogCapture logs;
  VscodeStopRequest live_req;
  live_req.live_session_id = "term-2";
  live_req.host = "203.0.113.1";  // ignored beside a live session
  live_req.username = "nobody";
  EXPECT_EQ(service.stop_remote(live_req), Result<std::uint32_t>(2u));
  EXPECT_TRUE(logs.contains("INFO [VSCode] stop live session:term-2 exit:Some(0) killed:Some(2)"));
  // Finding nothing to stop is a success with the count 0, not an error.
  EXPECT_EQ(service.stop_remote(live_req), Result<std::uint32_t>(0u)) << "none left";

  // The first stop ended both shells, so two more are needed for the stop over a fresh connection.
  ASSERT_TRUE(env.ssh->exec_script("term-2", "sh -s", start, 10s));
  VscodeStopRequest fresh;
  fresh.host = sshd.host();
  fresh.port = sshd.port();
  fresh.username = sshd.user();
  fresh.private_key = sshd.client_key().private_pem;
  EXPECT_EQ(service.stop_remote(fresh), Result<std::uint32_t>(2u));
  EXPECT_TRUE(logs.contains(fmt::format("INFO [VSCode] stop dial host:127.0.0.1:{} via:direct", sshd.port())));
  // The one session counted is term-2.
  EXPECT_EQ(env.ssh->live_session_count(), 1u) << "the fresh connection never becomes a session";

  // A host without a login name is treated like no host at all.
  VscodeStopRequest partial;
  partial.host = sshd.host();
  EXPECT_EQ(service.stop_remote(partial).error().message, "no live session and no host params");
  // A named session that is not live is an error.
  VscodeStopRequest closed;
  closed.live_session_id = "closed-one";
  EXPECT_EQ(service.stop_remote(closed).error().message, "Session not found: closed-one");
}

TEST_F(VscodeRemote, AStalledDialEndsAtTheOverallLimit) {
  // A listener that accepts and never speaks SSH.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // No accept call follows: the kernel completes the handshake from the backlog, so the dial
  // connects and then waits in vain for the SSH banner.
  ASSERT_EQ(::listen(l, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);

  VscodeOptions o;
  // One second against the 5 s bound below shows that this limit ended the dial.
  o.stop_dial_timeout = 1s;
  // Owned by the abandoned dial too, which may still be winding down when the test ends.
  auto own = std::make_shared<SshService>();
  own->with_known_hosts(env.known_hosts);
  VscodeService quick{own, data / "vscode-remote", o};
  VscodeStopRequest req;
  req.host = "127.0.0.1";
  req.port = ntohs(sa.sin_port);
  req.username = "u";
  req.password = "p";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quick.stop_remote(req).error().message, "vscode stop dial timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(l);
}

}  // namespace
}  // namespace kt

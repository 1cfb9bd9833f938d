// Interoperability with OpenSSH 9.2 across key exchanges, ciphers and host-key types, the RSA
// signature algorithm we use, and our keepalive against a peer that goes silent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/integration/ssh_env.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::SshdFixture;
using testing::SshdOptions;
using testing::SshEnv;

TEST(SshInterop, ConnectsAcrossOpenSshAlgorithms) {
  struct Case {
    std::string host_key;
    std::vector<std::string> config;
  };
  const std::vector<Case> cases = {
      {"ed25519", {"KexAlgorithms curve25519-sha256", "Ciphers chacha20-poly1305@openssh.com"}},
      {"ecdsa", {"KexAlgorithms ecdh-sha2-nistp256", "Ciphers aes256-gcm@openssh.com"}},
      {"rsa",
       {"KexAlgorithms diffie-hellman-group16-sha512", "Ciphers aes128-ctr", "MACs hmac-sha2-256-etm@openssh.com"}},
      {"ed25519", {"KexAlgorithms diffie-hellman-group-exchange-sha256", "Ciphers aes256-ctr", "MACs hmac-sha2-512"}},
      {"ed25519", {"KexAlgorithms diffie-hellman-group14-sha256"}},
      {"ed25519",
       {"KexAlgorithms diffie-hellman-group18-sha512", "Ciphers aes192-ctr", "MACs hmac-sha2-512-etm@openssh.com"}},
      {"rsa", {"HostKeyAlgorithms rsa-sha2-512"}},
      {"ed25519", {}},  // OpenSSH's own defaults (its first choice, sntrup761x25519, is not ours)
  };
  for (const auto& c : cases) {
    SshdFixture sshd(SshdOptions{.host_key_type = c.host_key, .extra_config = c.config});
    SshEnv env;
    auto r = env.ssh->connect("i", env.key_params(sshd));
    std::string what = c.config.empty() ? "defaults" : c.config.front();
    ASSERT_TRUE(r) << what << ": " << r.error().message;
    auto st = env.ssh->exec_oneshot_staging("i", "exit 0");
    EXPECT_TRUE(st) << what;
    auto store = nlohmann::json::parse(testing::read_file(env.store));
    EXPECT_EQ(store.begin().value()["alg"], sshd.host_key_alg()) << c.host_key;
    EXPECT_EQ(store.begin().value()["fingerprint"], sshd.host_key_fingerprint());
  }
}

// The key we record must not depend on what the user's own OpenSSH files say about the host:
// libssh would pick the host-key algorithm from them, so the key would change under us when
// they change and the next connection would look like a swapped key. libssh reads the
// known_hosts of the passwd home, so the check runs in a child of this binary whose mount
// namespace has a scratch directory over that home.
TEST(SshInterop, TheRecordedHostKeyIgnoresTheUsersOpenSshKnownHosts) {
  if (std::getenv("KT_SSH_PRIVATE_HOME")) {
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw);
    testing::TempDir keys("kt-ssh-hostkeys");
    auto rsa_key = keys / "host_rsa";
    testing::run_program({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa_key.string()});
    SshdFixture sshd(SshdOptions{.extra_config = {"HostKey " + rsa_key.string()}});
    // The user's OpenSSH knows this host by its RSA key; sshd also offers ed25519.
    testing::write_file(std::filesystem::path(pw->pw_dir) / ".ssh" / "known_hosts",
                        fmt::format("[127.0.0.1]:{} {}", sshd.port(), testing::read_file(rsa_key.string() + ".pub")));
    SshEnv env;
    ASSERT_TRUE(env.ssh->connect("h", env.key_params(sshd)));
    auto store = nlohmann::json::parse(testing::read_file(env.store));
    EXPECT_EQ(store.begin().value()["alg"], "ssh-ed25519");
    EXPECT_EQ(store.begin().value()["fingerprint"], sshd.host_key_fingerprint());
    return;
  }
  const passwd* pw = ::getpwuid(::geteuid());
  if (::geteuid() != 0 || !pw || !std::filesystem::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  testing::TempDir scratch("kt-ssh-home");
  auto log = scratch / "child.log";
  std::filesystem::create_directories(scratch / "home");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name());
  try {
    testing::run_program({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          "mount --bind \"$1\" \"$2\" && exec env KT_SSH_PRIVATE_HOME=1 \"$3\" \"$4\" >\"$5\" 2>&1",
                          "sh", (scratch / "home").string(), pw->pw_dir,
                          std::filesystem::read_symlink("/proc/self/exe").string(), filter, log.string()});
  } catch (const std::exception&) {
    ADD_FAILURE() << testing::read_file(log);
  }
}

TEST(SshInterop, RsaKeysSignWithSha256) {
  for (const char* alg : {"rsa-sha2-256", "rsa-sha2-512"}) {
    SshdFixture sshd(SshdOptions{.extra_config = {std::string("PubkeyAcceptedAlgorithms ") + alg}});
    SshEnv env;
    auto p = env.key_params(sshd);
    p.private_key_pem = sshd.add_client_key("rsa", "pem").private_pem;
    auto r = env.ssh->connect("rsa", p);
    if (std::string(alg) == "rsa-sha2-256") {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r) << "a server that only takes rsa-sha2-512 must refuse our signature";
      EXPECT_TRUE(r.error().message.starts_with("Key auth failed: ")) << r.error().message;
    }
  }
}

// A TCP relay to a target that can be frozen: it stops moving bytes both ways, as a dead link.
class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 4);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  void freeze() { frozen_ = true; }

 private:
  void run() {
    int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buf[16384];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          stop_ = true;
          break;
        }
        (void)!::write(i == 0 ? t : c, buf, static_cast<std::size_t>(n));
      }
    }
    ::close(c);
    ::close(t);
  }
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::thread thread_;
};

TEST(SshKeepalive, AnsweredKeepalivesKeepTheSessionAndASilentPeerEndsIt) {
  SshdFixture sshd;
  Relay relay(sshd.port());
  SshEnv env;
  auto lim = env.ssh->limits();
  lim.keepalive_unit = 100ms;  // an interval of 1 is 100 ms here
  env.ssh->set_limits(lim);
  auto p = env.key_params(sshd);
  p.port = relay.port();
  ASSERT_TRUE(env.ssh->connect("k", p, 1));
  ASSERT_TRUE(env.ssh->open_shell_notify("k", 80, 24, env.terminal()));
  // Idle for many intervals: the server answers our keepalives, so nothing ends.
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(env.ssh->has_live_session("k"));
  EXPECT_FALSE(env.disconnect_reason("k"));

  relay.freeze();
  EXPECT_EQ(env.wait_disconnected("k", 3s), "channel closed");
  EXPECT_FALSE(env.ssh->has_live_session("k"));
}

}  // namespace
}  // namespace kt

// SshService::connect against a real sshd: host keys trusted on first use, changed keys, the
// authentication methods and their texts, SOCKS5, staging.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing/integration/ssh_env.hpp"
#include "testing/support/test_process.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::SshdFixture;
using testing::SshEnv;

std::string prefix(const SshdFixture& sshd) { return fmt::format("SSH connect to 127.0.0.1:{} failed: ", sshd.port()); }

TEST(SshConnect, FirstKeyIsTrustedWithTheFingerprintSshKeygenShows) {
  SshdFixture sshd;
  SshEnv env;
  auto p = env.key_params(sshd);
  auto c = env.ssh->connect("s1", p);
  ASSERT_TRUE(c) << c.error().message << sshd.log();
  auto text = testing::read_file(env.store);
  auto store = nlohmann::json::parse(text);
  auto key = fmt::format("127.0.0.1:{}", sshd.port());
  ASSERT_TRUE(store.contains(key)) << text;
  EXPECT_EQ(store[key]["fingerprint"], sshd.host_key_fingerprint());
  EXPECT_EQ(store[key]["alg"], sshd.host_key_alg());
  EXPECT_EQ(env.ssh->get_connect_params("s1"), p);
  EXPECT_FALSE(env.ssh->has_live_session("s1"));
  EXPECT_EQ(env.ssh->live_session_count(), 0u);
}

// The TCP_NODELAY flag of every socket of this process connected to port on loopback.
std::vector<int> nodelay_of_sockets_to(std::uint16_t port) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
    int v = -1;
    socklen_t vl = sizeof v;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &vl) == 0) out.push_back(v);
  }
  ::closedir(d);
  return out;
}

// Keystrokes and channel opens are small packets: none may wait for the peer's delayed ACK.
TEST(SshConnect, TheConnectionSendsSmallPacketsAtOnce) {
  SshdFixture sshd;
  SshEnv env;
  ASSERT_TRUE(env.ssh->connect("s1", env.key_params(sshd))) << sshd.log();
  EXPECT_EQ(nodelay_of_sockets_to(sshd.port()), std::vector<int>{1});
}

TEST(SshConnect, SwappedHostKeyIsRefusedUntilTheUserTrustsIt) {
  SshdFixture sshd;
  SshEnv env;
  auto p = env.key_params(sshd);
  ASSERT_TRUE(env.ssh->connect("s1", p));
  std::string old_fp = sshd.host_key_fingerprint();
  sshd.swap_host_key();
  env.ssh->disconnect("s1");

  auto r = env.ssh->connect("s2", p);
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message;
  ASSERT_TRUE(msg.starts_with(prefix(sshd) + "HOST_KEY_CHANGED:")) << msg;
  auto change = HostKeyChange::from_error(msg);
  ASSERT_TRUE(change) << msg;
  EXPECT_EQ(change->host, "127.0.0.1");
  EXPECT_EQ(change->port, sshd.port());
  EXPECT_EQ(change->expected.fingerprint, old_fp);
  EXPECT_EQ(change->offered.fingerprint, sshd.host_key_fingerprint());
  EXPECT_FALSE(env.ssh->get_connect_params("s2")) << "nothing is staged";

  ASSERT_TRUE(env.known_hosts->replace(*change));
  ASSERT_TRUE(env.ssh->connect("s2", p));
  auto again = env.known_hosts->replace(*change);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, known_hosts_text::kChangedSinceConfirmation);
}

TEST(SshConnect, ConcurrentFirstConnectsLeaveOneRecord) {
  SshdFixture sshd;
  SshEnv env;
  auto p = env.key_params(sshd);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (env.ssh->connect(fmt::format("c{}", i), p)) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  auto store = nlohmann::json::parse(testing::read_file(env.store));
  EXPECT_EQ(store.size(), 1u);
}

TEST(SshConnect, KeyFormatsAndKeySources) {
  SshdFixture sshd;
  SshEnv env;
  struct Case {
    std::string name;
    testing::ClientKey key;
  };
  std::vector<Case> cases = {
      {"openssh ed25519", sshd.client_key()},
      {"pem rsa", sshd.add_client_key("rsa", "pem")},
      {"pkcs8 rsa", sshd.add_client_key("rsa", "pkcs8")},
      {"openssh ecdsa with passphrase", sshd.add_client_key("ecdsa", "openssh", "correct horse")},
  };
  int n = 0;
  for (auto& c : cases) {
    auto p = env.key_params(sshd);
    p.private_key_pem = c.key.private_pem;
    if (!c.key.passphrase.empty()) p.passphrase = c.key.passphrase;
    auto r = env.ssh->connect(fmt::format("k{}", n++), p);
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
  }
  // Leading white space before the PEM armour; a key file path; a "~/" path.
  auto p = env.key_params(sshd);
  p.private_key_pem = "\n  " + sshd.client_key().private_pem;
  EXPECT_TRUE(env.ssh->connect("lead", p));
  p.private_key_pem = sshd.client_key().private_path.string();
  EXPECT_TRUE(env.ssh->connect("path", p));
  {
    testing::ScopedEnv home("HOME", sshd.dir().string());
    p.private_key_pem = "~/keys/client";
    EXPECT_TRUE(env.ssh->connect("tilde", p));
    p.private_key_pem = " ~/keys/client";
    auto r = env.ssh->connect("space", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to read key file ' ~/keys/client': No such file or directory (os error 2)");
  }
  {
    testing::ScopedEnv home("HOME", std::nullopt);
    testing::ScopedEnv profile("USERPROFILE", std::nullopt);
    p.private_key_pem = "~/keys/client";
    auto r = env.ssh->connect("nohome", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, ssh_text::kNoHome);
  }
}

TEST(SshConnect, AuthenticationFailuresAreWordedByMethod) {
  SshdFixture sshd;
  SshEnv env;
  auto base = env.key_params(sshd);

  auto wrong_pass = base;
  auto enc = sshd.add_client_key("ed25519", "openssh", "right");
  wrong_pass.private_key_pem = enc.private_pem;
  wrong_pass.passphrase = "wrong";
  auto r1 = env.ssh->connect("a", wrong_pass);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().message.starts_with("Failed to parse private key: ")) << r1.error().message;

  auto garbage = base;
  garbage.private_key_pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n";
  auto r2 = env.ssh->connect("b", garbage);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().message.starts_with("Failed to parse private key: "));

  // A refused key with a password beside it: only the key is tried.
  auto stranger = base;
  stranger.private_key_pem = sshd.unauthorized_key().private_pem;
  stranger.password = "never-sent";
  auto r3 = env.ssh->connect("c", stranger);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().message.starts_with("Key auth failed: result=Failure { remaining_methods: [publickey"))
      << r3.error().message;
  EXPECT_EQ(sshd.log().find("Failed password"), std::string::npos);

  // Neither key nor password: the handshake still records the host key.
  auto none = base;
  none.private_key_pem.reset();
  std::filesystem::remove(env.store);
  auto r4 = env.ssh->connect("d", none);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().message, ssh_text::kNoAuthMethod);
  EXPECT_TRUE(std::filesystem::exists(env.store));

  auto sealed = base;
  sealed.password = "vault:v2:abc";
  sealed.private_key_pem.reset();
  auto r5 = env.ssh->connect("e", sealed);
  ASSERT_FALSE(r5);
  EXPECT_EQ(r5.error().message, ssh_text::kSealedCredential);
  EXPECT_FALSE(env.ssh->get_connect_params("a") || env.ssh->get_connect_params("e"));
}

TEST(SshConnect, PasswordAuthentication) {
  SshdFixture sshd;
  auto user = sshd.password_user();
  if (!user) GTEST_SKIP() << "the fixture needs root to make a password user";
  SshEnv env;
  SshConnectParams p;
  p.host = sshd.host();
  p.port = sshd.port();
  p.username = user->name;
  p.password = user->password;
  p.passphrase = "ignored without a key";
  ASSERT_TRUE(env.ssh->connect("pw", p)) << sshd.log();
  p.password = user->password + "x";
  auto r = env.ssh->connect("pw2", p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message.starts_with("Password auth failed: result=Failure { remaining_methods: [publickey, password]"))
      << r.error().message;
  p.password = "";
  auto empty = env.ssh->connect("pw3", p);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message.starts_with("Password auth failed: ")) << empty.error().message;
}

TEST(SshConnect, ThroughSocks5TheTargetIsVerified) {
  SshdFixture sshd;
  testing::MicrosocksFixture socks;
  SshEnv env;
  auto p = env.key_params(sshd);
  p.socks5_proxy = socks.address();
  ASSERT_TRUE(env.ssh->connect("m1", p));
  auto store = nlohmann::json::parse(testing::read_file(env.store));
  EXPECT_TRUE(store.contains(fmt::format("127.0.0.1:{}", sshd.port())));
  EXPECT_FALSE(store.contains(socks.address()));

  sshd.swap_host_key();
  auto changed = env.ssh->connect("m2", p);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().message.starts_with(
      fmt::format("SSH handshake (via {}) to 127.0.0.1:{} failed: HOST_KEY_CHANGED:", socks.address(), sshd.port())))
      << changed.error().message;

  p.host_key_identity = R"(vm:"box")";
  auto bypass = env.ssh->connect("m3", p);
  ASSERT_FALSE(bypass);
  EXPECT_EQ(bypass.error().message, known_hosts_text::kIdentityWithBypass);

  auto dead = env.key_params(sshd);
  dead.socks5_proxy = fmt::format("127.0.0.1:{}", testing::free_loopback_port());
  auto r = env.ssh->connect("m4", dead);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with(
      fmt::format("SOCKS5 dial via {} to 127.0.0.1:{} failed: ", *dead.socks5_proxy, sshd.port())))
      << r.error().message;
}

TEST(SshConnect, ArgumentsRefusedBeforeDialling) {
  SshEnv env;
  SshConnectParams p;
  p.host = R"(vm:"abc)";
  p.port = 22;
  p.username = "u";
  p.password = "pw";
  auto r = env.ssh->connect("x", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, known_hosts_text::kIdentityLikeHost);

  SshService bare;
  auto r2 = bare.connect("x", p);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, ssh_text::kKnownHostsUnavailable);

  p.host = "127.0.0.1";
  p.port = testing::free_loopback_port();
  auto r3 = env.ssh->connect("x", p);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message,
            fmt::format("SSH connect to 127.0.0.1:{} failed: Connection refused (os error 111)", p.port));
}

TEST(SshConnect, TimeLimitAndStopAbandonAHandshake) {
  // A listener that accepts and never speaks.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(l, 4);
  SshEnv env;
  auto lim = env.ssh->limits();
  lim.connect = 400ms;
  env.ssh->set_limits(lim);
  SshConnectParams p{"127.0.0.1", ntohs(a.sin_port), "u", std::string("pw"), {}, {}, {}, {}};
  auto start = std::chrono::steady_clock::now();
  auto r = env.ssh->connect("slow", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("SSH connect to 127.0.0.1:{} failed: timed out", p.port));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  lim.connect = 30s;
  env.ssh->set_limits(lim);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto c = env.ssh->connect("slow", p, std::nullopt, stop.get_token());
  stopper.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message.ends_with("cancelled")) << c.error().message;
  EXPECT_FALSE(env.ssh->get_connect_params("slow"));
  ::close(l);
}

TEST(SshConnect, ReconnectUnderTheSameIdReplacesTheStagedConnection) {
  SshdFixture sshd;
  SshEnv env;
  auto p = env.key_params(sshd);
  ASSERT_TRUE(env.ssh->connect("same", p));
  ASSERT_TRUE(env.ssh->connect("same", p));
  // The first connection closes once released; the second stays usable.
  auto status = env.ssh->exec_oneshot_staging("same", "exit 3");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 3u);
  EXPECT_FALSE(env.ssh->get_connect_params("same"));
  EXPECT_TRUE(SshConnection::wait_all_ended(5s)) << SshConnection::live_owner_threads();
}

}  // namespace
}  // namespace kt

#include "mesh_ssh/ssh_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mesh_ssh/identity.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace mesh_ssh {
namespace {

using kt::testing::LogCapture;
using kt::testing::TempDir;

MeshSshServerConfig config_for(const TempDir& dir, std::uint16_t port = 0, std::vector<std::string> keys = {}) {
  auto id = ensure_identity(dir.path());
  EXPECT_TRUE(id);
  MeshSshServerConfig cfg;
  cfg.bind = {"127.0.0.1", port};
  cfg.host_key = std::move(*id->host_key());
  cfg.authorized_pubkeys = std::move(keys);
  cfg.tolven_id = "owner-7";
  return cfg;
}

TEST(MeshSshServer, StartStopAndHealthAnswerInTheirOwnWords) {
  TempDir dir;
  LogCapture logs;
  MeshSshServer s;
  EXPECT_EQ(s.health().state, ListenerHealth::State::Stopped);
  auto stopped = s.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "server is not running");

  auto addr = s.start(config_for(dir, 0, {"ssh-ed25519 AAAA one"}));
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->ip, "127.0.0.1");
  EXPECT_NE(addr->port, 0);
  EXPECT_TRUE(logs.contains(
      fmt::format("INFO [MeshSSH] listening bind:127.0.0.1:{} tolven_id:owner-7 authorized_pubkeys:1", addr->port)));
  auto h = s.health();
  EXPECT_EQ(h.state, ListenerHealth::State::Serving);
  EXPECT_EQ(h.addr, *addr);

  auto again = s.start(config_for(dir));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), fmt::format("server already running on 127.0.0.1:{}", addr->port));
  EXPECT_EQ(s.health().state, ListenerHealth::State::Serving);

  ASSERT_TRUE(s.stop());
  EXPECT_TRUE(logs.contains(fmt::format("INFO [MeshSSH] stopping listener:127.0.0.1:{}", addr->port)));
  EXPECT_EQ(s.health().state, ListenerHealth::State::Stopped);
}

TEST(MeshSshServer, BindFailureNamesTheSystemError) {
  TempDir dir;
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(taken, 1);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  MeshSshServer s;
  auto r = s.start(config_for(dir, ntohs(a.sin_port), {"ssh-ed25519 AAAA seeded"}));
  ::close(taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "bind failed: Address already in use (os error 98)");
  EXPECT_EQ(s.health().state, ListenerHealth::State::Stopped);
}

TEST(MeshSshServer, PolicyChangesAreLoggedWithWhatTheyRevoked) {
  LogCapture logs;
  MeshSshServer s;
  EXPECT_EQ(s.set_allowed_fingerprints(std::nullopt), 0u);
  EXPECT_TRUE(logs.contains("INFO [MeshSSH] SSH access policy applied restricted:false allowed:0 revoked_sessions:0"));
  auto fp = KeyFingerprint::parse("SHA256:" + std::string(43, 'A'));
  ASSERT_TRUE(fp);
  EXPECT_EQ(s.set_allowed_fingerprints(std::vector{*fp, *fp}), 0u);
  EXPECT_TRUE(logs.contains("INFO [MeshSSH] SSH access policy applied restricted:true allowed:1 revoked_sessions:0"));
  s.update_authorized_pubkeys({"not a key", "ssh-ed25519 AAAA"});
  s.update_authorized_pubkeys({});
  EXPECT_TRUE(logs.contains("INFO [MeshSSH] authorized_pubkeys updated prev:2 now:0"));
}

TEST(KeyFingerprint, TextFormsRoundTripAndOrderByKindThenDigest) {
  auto a = KeyFingerprint::parse("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text(), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_FALSE(KeyFingerprint::parse("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="));
  EXPECT_FALSE(KeyFingerprint::parse("SHA256:AAAA"));
  EXPECT_FALSE(KeyFingerprint::parse("MD5:00"));
  auto b = KeyFingerprint::parse("SHA512:" + std::string(86, 'A'));
  ASSERT_TRUE(b);
  EXPECT_LT(*a, *b);
}

}  // namespace
}  // namespace mesh_ssh

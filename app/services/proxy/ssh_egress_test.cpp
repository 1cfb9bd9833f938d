/*
 * Checks the parts of the exit and proxy settings that need no network: the back-off table, the
 * JSON form of states and status, and the reader of the proxy configuration. No session is dialled
 * and the tests share no state. Expected texts are compared literally, so a renamed key or
 * reworded message fails here.
 */
#include "app/services/proxy/ssh_egress.hpp"

#include <gtest/gtest.h>

#include "app/services/proxy/proxy_config.hpp"

namespace kt {
namespace {

TEST(SshEgress, BackoffDoublesToThirtySeconds) {
  // 2^5 is 32, so attempt 5 is the first to meet the cap of 30. The counts from 63 up guard
  // against computing the power first, which would overflow a 64-bit value.
  std::vector<std::pair<std::uint32_t, long>> want{{0, 1},  {1, 2},  {2, 4},   {3, 8},   {4, 16},
                                                   {5, 30}, {6, 30}, {63, 30}, {64, 30}, {UINT32_MAX, 30}};
  for (auto [attempt, secs] : want) EXPECT_EQ(backoff_delay(attempt).count(), secs) << attempt;
}

TEST(SshEgress, StatesAndStatusAsJson) {
  EXPECT_EQ(EgressState{EgressState::Reconnecting{3}}.to_json().dump(), R"({"kind":"reconnecting","attempt":3})");
  EXPECT_EQ(EgressState{EgressState::Failed{"x"}}.to_json().dump(), R"({"kind":"failed","error":"x"})");
  HostKeyChange c;
  c.host = "h";
  c.port = 22;
  c.expected = {"ssh-ed25519", "SHA256:a", 1};
  c.offered = {"ssh-ed25519", "SHA256:b", 2};
  auto j = EgressState{EgressState::HostKeyChanged{c}}.to_json();
  // "change" sorts before "kind", so this holds only while the object keeps insertion order.
  EXPECT_EQ(j.begin().key(), "kind");
  EXPECT_EQ(j["change"]["offered"]["fingerprint"], "SHA256:b");
  EXPECT_EQ(VpnStatus::stopped().to_json().dump(),
            R"({"state":"stopped","mode":"proxyOnly","listenAddr":null,"egressType":"direct","egressHostId":null,)"
            R"("egressLabel":null,"egressState":{"kind":"direct"},"activeConnections":0,"bytesUp":0,"bytesDown":0,)"
            R"("authEnabled":false,"systemProxyApplied":false,"lastError":null})");
}

TEST(ProxyConfig, ReaderNamesTheFaultyKey) {
  auto parse = [](const char* text) { return ProxyConfig::from_json(nlohmann::json::parse(text)); };
  auto good = parse(R"({"listenHost":"127.0.0.1","port":41080,"auth":{"username":"u","password":""},
      "egress":{"type":"ssh","hostId":"h1","hostLabel":"Exit","params":{"host":"e","port":22,"username":"me"}},"ruleUrl":null})");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->auth->password, "");
  EXPECT_EQ(good->egress.params->host, "e");
  EXPECT_EQ(parse(R"({"port":1,"egress":{"type":"direct"}})").error().message, "missing field `listenHost`");
  EXPECT_EQ(parse(R"({"listenHost":"127.0.0.1","port":1,"egress":{"type":"ssh","hostId":"h"}})").error().message,
            "missing field `hostLabel`");
  // 70000 does not fit a 16-bit port and has to be refused rather than wrapped to 4464.
  EXPECT_FALSE(parse(R"({"listenHost":"127.0.0.1","port":70000,"egress":{"type":"direct"}})"));
  // The egress type is matched with its case.
  EXPECT_FALSE(parse(R"({"listenHost":"127.0.0.1","port":1,"egress":{"type":"Direct"}})"));
}

}  // namespace
}  // namespace kt

/*
 * Drives one service through rejected starts, a real direct run and its stop, over loopback
 * sockets. The run's status is checked in three forms: the reply to start, the answer of status()
 * and the events the sink recorded.
 */
#include "app/services/proxy/proxy_run.hpp"

#include <gtest/gtest.h>

#include "testing/support/loopback_peers.hpp"
#include "testing/support/recording_sink.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;

TEST(ProxyRun, ProxyOnlyRunWithItsStatusAndEvents) {
  ProxyRunService runs(nullptr, ProxyRunService::Options{.status_tick = 50ms});
  auto sink = std::make_shared<testing::RecordingSink>();
  runs.set_sink(sink);
  ProxyConfig c;
  c.listen_host = "127.0.0.1";
  c.port = 0;
  c.egress.type = "direct";
  EXPECT_EQ(runs.start(c, "tun").error().message, "VPN mode 'tun' is not implemented yet");
  c.listen_host = "localhost";
  EXPECT_EQ(runs.start(c, "proxyOnly").error().message, "listen host must be 127.0.0.1 or 0.0.0.0, got 'localhost'");
  // This host passes the service's own check; the refusal comes from LocalProxy::start, as no
  // credentials are set, and is handed on unchanged.
  c.listen_host = "0.0.0.0";
  EXPECT_TRUE(runs.start(c, "proxyOnly").error().message.starts_with("the proxy would be open to the network"));
  c.listen_host = "127.0.0.1";
  auto s = runs.start(c, "proxyOnly");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->state, "running");
  ASSERT_TRUE(s->listen_addr && s->listen_addr->starts_with("127.0.0.1:"));
  auto port = static_cast<std::uint16_t>(std::stoi(s->listen_addr->substr(10)));
  testing::EchoServer echo;
  {
    testing::Client cl(port);
    // Greeting and CONNECT go out together. The twelve bytes back are the two-byte method choice
    // and the ten-byte reply; bytesUp then counts just "abc", not the handshake.
    cl.send(testing::bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xff}));
    ASSERT_EQ(cl.recv(12).size(), 12u);
    cl.send("abc");
    ASSERT_EQ(cl.recv(3), "abc");
    auto now = runs.status().to_json();
    EXPECT_EQ(now["activeConnections"], 1);
    EXPECT_EQ(now["bytesUp"], 3);
    EXPECT_EQ(now["egressState"]["kind"], "direct");
  }
  // The tick pushes the counters.
  for (int i = 0; i < 100 && sink->events("vpn:status").size() < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(sink->events("vpn:status").size(), 3u);
  EXPECT_TRUE(runs.stop());
  EXPECT_EQ(sink->events("vpn:status").back()["state"], "stopped");
  EXPECT_FALSE(runs.stop());
  EXPECT_EQ(runs.status().state, "stopped");
}

}  // namespace
}  // namespace kt

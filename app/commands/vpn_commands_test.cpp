/*
 * Starts a VpnService in a temporary directory and compares the vpn_status text character for
 * character, first while the proxy runs and then after vpn_stop. Because text is compared and not
 * parsed JSON, a change in member order fails the test just as a change in value does.
 */
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/vpn/vpn_service.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/reply_text.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

// The status reply of a running proxy and of a stopped one, as the page reads them.
TEST(VpnCommands, StatusRepliesInTheRecordsOrder) {
  testing::TempDir dir;
  auto sink = std::make_shared<testing::RecordingSink>();
  HeadlessShell shell{sink};
  AppState state;
  state.vpn = std::make_shared<VpnService>(dir.path());
  Dispatcher d{state, shell};
  register_vpn_commands(d);

  ProxyConfig c;
  c.listen_host = "127.0.0.1";
  // Port 0 asks the system for any free port, so the test can't clash with one in use; the real
  // address is then read from started->listen_addr.
  c.port = 0;
  c.egress.type = "direct";
  auto started = state.vpn->start(c, "proxyOnly");
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(started->listen_addr);
  EXPECT_EQ(testing::reply_text_of(d, "vpn_status"),
            R"({"state":"running","mode":"proxyOnly","listenAddr":")" + *started->listen_addr +
                R"(","egressType":"direct","egressHostId":null,"egressLabel":null,"egressState":{"kind":"direct"},)"
                R"("activeConnections":0,"bytesUp":0,"bytesDown":0,"authEnabled":false,"systemProxyApplied":false,)"
                R"("lastError":null})");

  EXPECT_EQ(testing::reply_text_of(d, "vpn_stop"), "null");
  // After the stop the mode and egress members keep the values of the last start; state and
  // listenAddr are what change.
  EXPECT_EQ(testing::reply_text_of(d, "vpn_status"),
            R"({"state":"stopped","mode":"proxyOnly","listenAddr":null,"egressType":"direct","egressHostId":null,)"
            R"("egressLabel":null,"egressState":{"kind":"direct"},"activeConnections":0,"bytesUp":0,"bytesDown":0,)"
            R"("authEnabled":false,"systemProxyApplied":false,"lastError":null})");
}

}  // namespace
}  // namespace kt

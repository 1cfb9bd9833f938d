#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/core/app_state.hpp"
#include "app/core/shell_api.hpp"
#include "app/services/terminal_flow.hpp"
#include "app/services/terminal_stream.hpp"
#include "testing/support/recording_sink.hpp"

namespace kt {
namespace {

struct TerminalCommands : ::testing::Test {
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  HeadlessShell shell{sink};
  AppState state;
  Dispatcher d{state, shell};
  std::shared_ptr<TerminalStream> stream = std::make_shared<TerminalStream>();
  std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>();

  TerminalCommands() {
    register_terminal_commands(d);
    d.set_managed(stream, flow, nullptr);
  }
};

TEST_F(TerminalCommands, StreamRegisterTakesTheCallersWindow) {
  auto r = d.call_sync("terminal_stream_register", {{"channel", "__CHANNEL__:5"}}, "second");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, nullptr);
  stream->deliver(*sink, StreamEvent::pty_exit("p", 0));
  auto all = sink->all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].channel, 5u);
  EXPECT_EQ(all[0].window, "second");
}

TEST_F(TerminalCommands, FlowSetPausedPausesKnownSessionAndIgnoresUnknown) {
  FlowGate g = flow->register_gate("s1");
  auto r = d.call_sync("terminal_flow_set_paused", {{"sessionId", "s1"}, {"paused", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(g.paused());
  r = d.call_sync("terminal_flow_set_paused", {{"sessionId", "other"}, {"paused", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  r = d.call_sync("terminal_flow_set_paused", {{"sessionId", "s1"}});
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace kt

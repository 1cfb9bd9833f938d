/*
 * Checks the MCP commands against a real bridge and, in the last test, a real server. A relayed
 * call blocks on a second thread until the reply command answers it, and the recording sink in
 * between reveals the request id that the answer must carry. Expected values cover which answer
 * wins, late replies, and the server's information before and after it starts.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/mcp/mcp_bridge.hpp"
#include "app/services/mcp/mcp_server.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/reply_text.hpp"

namespace kt {
namespace {

// The sink is shared by the shell and the bridge's emit function. The shell, state and dispatcher
// depend on what is declared above them, so their order matters.
struct McpCommands : ::testing::Test {
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  HeadlessShell shell{sink};
  AppState state;
  Dispatcher d{state, shell};
  McpCommands() {
    state.mcp_bridge = std::make_shared<Bridge>();
    register_mcp_commands(d);
  }
  // Stands in for the channel to the renderer by recording the request as an event. The returned
  // function captures this and must not outlive the fixture.
  Bridge::Emit emit() {
    return [this](const Json& p) -> Status {
      sink->emit("mcp_request", p);
      return ok();
    };
  }
  // Runs one relayed call and answers it with the reply command's arguments.
  Result<Json> relay_answered_with(Json reply_args) {
    // Earlier events must go first, or the wait would end at once and index 0 would give the id of
    // a finished call.
    sink->clear();
    auto call =
        std::async(std::launch::async, [&] { return state.mcp_bridge->call(emit(), "list_hosts", Json::object()); });
    // The id exists only once the request has been emitted, so replying before this wait would
    // have nothing to answer.
    EXPECT_TRUE(sink->wait_for([](const auto& r) { return !r.empty(); }));
    reply_args["requestId"] = sink->events("mcp_request").at(0)["request_id"];
    EXPECT_EQ(*d.call_sync("mcp_tool_reply", reply_args), nullptr);
    return call.get();
  }
};

TEST_F(McpCommands, ToolReplyHandsTheAnswerToTheWaitingCall) {
  // With both fields given, the waiting call sees the error and the result is dropped.
  auto both = relay_answered_with({{"result", {{"x", 1}}}, {"error", "hosts IPC not available"}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "hosts IPC not available");
  auto neither = relay_answered_with(Json::object());
  ASSERT_TRUE(neither);
  EXPECT_EQ(*neither, nullptr);
  auto value = relay_answered_with({{"result", {{"hosts", Json::array()}}}});
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, Json({{"hosts", Json::array()}}));

  testing::LogCapture logs;
  // A reply that nobody waits for still answers null to the renderer, and the mismatch shows only
  // in the log.
  EXPECT_EQ(*d.call_sync("mcp_tool_reply", {{"requestId", "gone"}, {"result", true}}), nullptr);
  EXPECT_TRUE(logs.contains("WARN [McpBridge] reply for unknown request_id:gone (likely timed out)"));
  EXPECT_FALSE(d.call_sync("mcp_tool_reply", {{"result", true}})) << "requestId is required";
}

TEST_F(McpCommands, HeartbeatAndServerInfo) {
  auto hb = d.call_sync("mcp_bridge_heartbeat", {{"didRemount", false}});
  ASSERT_TRUE(hb);
  EXPECT_EQ(testing::reply_text_of(d, "mcp_bridge_heartbeat", {{"didRemount", false}}),
            R"({"remount":false,"consecutive_timeouts":0})");
  // The state holds a server slot from the start, but it is empty, so this is the answer before
  // any server runs.
  EXPECT_EQ(*d.call_sync("mcp_server_info", Json::object()), Json::parse(R"({"running":false})"));
  EXPECT_EQ(d.call_sync("mcp_server_regenerate_token", Json::object()).error(), "The MCP server is not running");

  auto tools = std::make_shared<McpToolState>();
  tools->bridge = state.mcp_bridge;
  auto handle = start_mcp_server(tools);
  ASSERT_TRUE(handle) << handle.error().message;
  state.mcp_server->set(std::make_shared<McpServerHandle>(*handle));
  auto info = d.call_sync("mcp_server_info", Json::object());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["url"], handle->url);
  EXPECT_EQ((*info)["token"], handle->token);
  auto renewed = d.call_sync("mcp_server_regenerate_token", Json::object());
  ASSERT_TRUE(renewed);
  // The handle keeps the token it started with, which makes it the old value to compare with.
  EXPECT_NE((*renewed)["token"], handle->token);
  EXPECT_EQ((*renewed)["token"].get<std::string>().size(), 43u);
  // The test started this server, so it also stops it.
  handle->server->stop();
}

}  // namespace
}  // namespace kt

/*
 * Connects the renderer and the settings panel to the MCP server and its bridge. A tool call
 * waiting in the bridge is completed by the reply command, matched by request id, while heartbeats
 * tell the renderer whether to remount. The server commands read the current handle from the state
 * on each call, so they follow a server that starts later.
 */
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/mcp/mcp_bridge.hpp"
#include "app/services/mcp/mcp_server.hpp"

namespace kt {
namespace {

// The token is read from the server and not from the handle, so a regenerated one shows at once. A
// missing handle or server answers just running:false.
Json server_info(const std::shared_ptr<McpServerHandle>& h) {
  if (!h || !h->server) return {{"running", false}};
  return {{"running", true},
          {"url", h->url},
          {"token", h->server->token()},
          {"sessions", h->sessions ? h->sessions->tracked_session_count() : 0}};
}

}  // namespace

void register_mcp_commands(Dispatcher& d) {
  d.add({"mcp_tool_reply",
         ReplyMode::Task,
         {{"requestId", ArgType::Text}, {"result", ArgType::JsonValue, true}, {"error", ArgType::Text, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // A reply with neither field counts as success with null. When both are present the
          // error wins, because it is tested first.
          RendererReply reply = RendererReply::ok(nullptr);
          if (auto err = a.opt<std::string>("error"))
            reply = RendererReply::failure(*err);
          else if (auto res = a.opt<Json>("result"))
            reply = RendererReply::ok(*res);
          if (ctx.state.mcp_bridge) ctx.state.mcp_bridge->reply(a.get<std::string>("requestId"), std::move(reply));
          return Json(nullptr);
        });

  d.add({"mcp_bridge_heartbeat", ReplyMode::Task, {{"didRemount", ArgType::Bool}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // Without a bridge the default-constructed values are sent, so the heartbeat itself does
          // not fail.
          McpBridgeHeartbeatReply r;
          if (ctx.state.mcp_bridge) r = ctx.state.mcp_bridge->heartbeat(a.get<bool>("didRemount"));
          return ordered_reply(
              nlohmann::ordered_json{{"remount", r.remount}, {"consecutive_timeouts", r.consecutive_timeouts}});
        });

  // The settings panel's view of the server: its address, token and tracked sessions.
  d.add({"mcp_server_info", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    return server_info(ctx.state.mcp_server ? ctx.state.mcp_server->get() : nullptr);
  });

  d.add({"mcp_server_regenerate_token", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    // This shared pointer keeps the handle alive while the token is replaced and then read back
    // for the reply.
    auto h = ctx.state.mcp_server ? ctx.state.mcp_server->get() : nullptr;
    if (!h || !h->server) return reply_error("The MCP server is not running");
    h->server->regenerate_token();
    return server_info(h);
  });
}

}  // namespace kt

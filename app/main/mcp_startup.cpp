/*
 * Connects the MCP tools to the shell's events, the bridge and the port forwards, then starts the
 * server on the executor.
 */
#include "app/main/mcp_startup.hpp"

#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/mcp/mcp_server.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {

void spawn_mcp_server_start(AppState& state, ShellApi& shell) {
  auto tools = std::make_shared<McpToolState>();
  ShellApi* app = &shell;
  // Captures just the shell's address, so the shell must outlive the tools' use of it.
  tools->emit = [app](const nlohmann::json& payload) -> Status {
    app->events().emit("mcp_request", payload);
    return ok();
  };
  tools->bridge = state.mcp_bridge;
  tools->list_forwards = [forwards = state.port_forward]() -> std::vector<PortForward> {
    return forwards ? forwards->list_forwards() : std::vector<PortForward>{};
  };
  // The task keeps its own copy of the slot, not a reference to state, since it may publish after
  // this function returns.
  auto slot = state.mcp_server;
  executor().spawn([tools, slot] {
    auto handle = start_mcp_server(tools);
    if (!handle) {
      LOG_WARN("[Main] MCP server failed to start: {}", handle.error().message);
      return;
    }
    LOG_INFO("[Main] MCP server ready url:{}", handle->url);
    if (slot) slot->set(std::make_shared<McpServerHandle>(std::move(*handle)));
  });
}

}  // namespace kt

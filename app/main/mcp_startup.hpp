// Setup step 4: the start of the local MCP server as one background task. The setup hook does
// not wait for it; on success the handle is published in AppState's slot, on failure the slot
// stays empty for the run (nothing retries).
#pragma once

namespace kt {

struct AppState;
class ShellApi;

void spawn_mcp_server_start(AppState& state, ShellApi& shell);

}  // namespace kt

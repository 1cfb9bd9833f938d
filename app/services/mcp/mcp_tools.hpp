// TerminalToolServer: the request handler of one MCP session. It answers initialize with the
// server identity and instructions, lists the 18 tools, and runs tools/call: the arguments are
// decoded strictly into the tool's record, then 17 tools are relayed to the interface through
// the Bridge and list_port_forwards is answered from the port-forward service. Stateless apart
// from the peer's initialize parameters; all sessions share one McpToolState.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/mcp/mcp_bridge.hpp"
#include "app/services/mcp/mcp_sessions.hpp"
#include "app/services/sftp/port_forward_service.hpp"

namespace kt {

inline constexpr std::string_view kMcpServerName = "kestrune-app";
inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";

struct McpToolState {
  Bridge::Emit emit;                                        // emits "mcp_request" to the interface
  std::shared_ptr<Bridge> bridge;                           // relays 17 of the tools
  std::function<std::vector<PortForward>()> list_forwards;  // PortForwardService::list_forwards
};

struct McpToolRecord {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  nlohmann::json to_json() const;
};

// A tool's failure as the client receives it: a JSON-RPC error.
struct McpError {
  int code = -32603;
  std::string message;
};
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

class TerminalToolServer final : public McpSessionHandler {
 public:
  explicit TerminalToolServer(std::shared_ptr<McpToolState> state);

  std::optional<nlohmann::json> handle(const nlohmann::json& message, const json::RepeatedKeys* repeats) override;

  nlohmann::json initialize(const nlohmann::json& params);
  // The records sorted by name, as tools/list answers them.
  static std::vector<McpToolRecord> list_tools();
  static std::optional<McpToolRecord> get_tool(std::string_view name);
  // A tool result ({"content": [...], "isError": false}) or the JSON-RPC error.
  std::expected<nlohmann::json, McpError> call_tool(const nlohmann::json& params, const json::RepeatedKeys* repeats);

 private:
  std::expected<nlohmann::json, McpError> run(std::string_view tool, const nlohmann::json& record);
  std::expected<nlohmann::json, McpError> relay(std::string_view tool, nlohmann::json args);
  std::expected<nlohmann::json, McpError> list_port_forwards();

  std::shared_ptr<McpToolState> state_;
  std::mutex mu_;
  std::optional<nlohmann::json> peer_;
};

}  // namespace kt

// Bridge: relays tool calls of the local MCP server to the interface and their answers back.
// A call emits "mcp_request" and waits, bounded by its tool's time-out, for the interface's
// "mcp_tool_reply"; consecutive time-outs tell the heartbeat to ask the page to re-subscribe.
// One per process; thread-safe (any number of calls may wait at once).
// McpServerHandle: address and bearer token of the running server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kt/result.hpp"
#include "kt/runtime/clock.hpp"

namespace kt {

class CappedSessionManager;
class McpHttpServer;

// A reply from the interface: a result value, or its failure text.
struct RendererReply {
  bool is_error = false;
  nlohmann::json result;
  std::string error;
  static RendererReply ok(nlohmann::json v) { return {false, std::move(v), {}}; }
  static RendererReply failure(std::string text) { return {true, nullptr, std::move(text)}; }
};

struct McpBridgeHeartbeatReply {
  bool remount = false;
  std::uint32_t consecutive_timeouts = 0;
  nlohmann::ordered_json to_json() const {
    return {{"remount", remount}, {"consecutive_timeouts", consecutive_timeouts}};
  }
};

class Bridge {
 public:
  // Emits "mcp_request" with the payload to the interface; an error is the event system's text.
  using Emit = std::function<Status(const nlohmann::json& payload)>;

  explicit Bridge(Clock* clock = nullptr);

  // The wait of one tool: the tools that ask the user's approval wait 120 s, others 25 s.
  static std::chrono::seconds timeout_for(std::string_view tool);

  // Relays one call and waits. The error texts are those the MCP client reads:
  // the interface's own text, "emit mcp_request failed: …", "renderer did not reply within Ns",
  // "renderer dropped reply channel".
  Result<nlohmann::json> call(const Emit& emit, std::string_view tool, nlohmann::json args);

  // Hands the reply to the waiting call; a reply for an id that no call waits for is dropped.
  void reply(const std::string& request_id, RendererReply reply);

  McpBridgeHeartbeatReply heartbeat(bool did_remount);
  std::uint32_t consecutive_timeouts() const { return consecutive_timeouts_.load(); }
  std::size_t pending_count() const;

 private:
  struct Waiter;
  Clock& clock() const;

  Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> pending_;
  std::atomic<std::uint32_t> consecutive_timeouts_{0};
};

struct McpServerHandle {
  std::string url;
  std::uint16_t port = 0;
  std::string token;
  std::shared_ptr<CappedSessionManager> sessions;
  std::shared_ptr<McpHttpServer> server;  // keeps the listener alive with the handle
};

}  // namespace kt

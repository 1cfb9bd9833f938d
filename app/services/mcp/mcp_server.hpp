// The local MCP server: the streamable-HTTP transport of MCP on 127.0.0.1 at "/mcp", behind a
// bearer token made afresh at each start. POST carries client messages (answers come as an
// event stream), GET opens the standalone event stream, DELETE ends a session; streams resume
// with Last-Event-ID and carry a keep-alive comment every 15 s. The HTTP front (mcp_http.hpp)
// judges each request head before any body is read; admitted requests run on its workers
// (each open stream holds one) and tool calls on the executor. The server runs until stop() or
// the end of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <atomic>

#include "app/services/mcp/mcp_bridge.hpp"
#include "app/services/mcp/mcp_http.hpp"
#include "app/services/mcp/mcp_sessions.hpp"
#include "app/services/mcp/mcp_tools.hpp"
#include "kt/result.hpp"

namespace kt {

inline constexpr std::string_view kMcpPath = "/mcp";

// 32 random bytes as unpadded base64url: 43 characters.
std::string generate_bearer_token();

struct AuthState {
  std::string expected;  // "Bearer " + token
};

// The access check on the first "Authorization" header's value (nothing when there is none).
// A value with a byte other than tab or visible ASCII counts as missing. Constant-time over the
// expected length; the scheme is compared case-sensitively with the token.
bool require_bearer(const AuthState& auth, std::optional<std::string_view> first_authorization);

// The Host allow-list: the whole value is localhost, 127.0.0.1 or the IPv6 loopback, alone or
// with this server's port (the name compared without regard to case).
bool host_allowed(std::string_view host_header, std::uint16_t port);

struct McpServerOptions {
  std::size_t session_cap = CappedSessionManager::kDefaultCap;
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds retry_hint{3000};
  McpHttpOptions http;  // deadlines and budgets of the connections
  std::string token;    // empty: a new token
};

class McpHttpServer {
 public:
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  // Binds 127.0.0.1 on a port the system picks and starts serving.
  static Result<std::shared_ptr<McpHttpServer>> start(std::shared_ptr<McpToolState> tools,
                                                      McpServerOptions options = {});

  std::uint16_t port() const { return port_.load(); }
  const std::string& url() const { return url_; }
  std::string token() const;
  // Replaces the token and ends every session: clients holding the old token are refused from
  // the next request on, and their open streams end now.
  std::string regenerate_token();
  const std::shared_ptr<CappedSessionManager>& sessions() const { return sessions_; }
  // Connections open now, and those of them not yet past the access check.
  std::size_t connections() const { return http_ ? http_->connections() : 0; }
  std::size_t waiting_connections() const { return http_ ? http_->waiting() : 0; }
  // Ends every session and stream and stops listening (tests; the app never stops it).
  void stop();

 private:
  McpHttpServer() = default;
  std::optional<McpHttpResponse> check_head(const McpHttpRequest& req) const;
  void handle(const McpHttpRequest& req, McpHttpResponse& res);
  void post(const McpHttpRequest& req, McpHttpResponse& res);
  void get(const McpHttpRequest& req, McpHttpResponse& res);
  void del(const McpHttpRequest& req, McpHttpResponse& res);

  std::unique_ptr<McpHttpFront> http_;
  std::shared_ptr<CappedSessionManager> sessions_;
  mutable std::mutex auth_mu_;
  AuthState auth_;
  McpServerOptions options_;
  std::atomic<std::uint16_t> port_{0};  // read by the front's loop, which starts before it is known
  std::string url_;
  std::string token_;
  std::atomic<bool> stopping_{false};
};

// The start of the app's server: the handle published in AppState.
Result<McpServerHandle> start_mcp_server(std::shared_ptr<McpToolState> tools, McpServerOptions options = {});

}  // namespace kt

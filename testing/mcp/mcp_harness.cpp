// A local MCP server for the client tests: the real server and bridge, with a scripted stand-in
// for the interface. Prints {"url","token"} on one line, then serves until stdin closes. An
// argument, when given, is the deadline in milliseconds for a new connection's request head.
//   list_hosts -> {"hosts":[{"id":"h1","label":"web"}]}
//   send_keys with text "fail" -> the interface's error text
//   list_terminals with no answer is never used here (time-outs are tested in C++)
//   any other tool -> {"tool": its name, "args": what was relayed}
#include <chrono>
#include <iostream>
#include <string>

#include "app/services/mcp/mcp_server.hpp"
#include "testing/support/mcp_renderer.hpp"

int main(int argc, char** argv) {
  using nlohmann::json;
  auto bridge = std::make_shared<kt::Bridge>();
  kt::testing::ScriptedRenderer renderer(bridge, [](const json& req) -> std::optional<kt::RendererReply> {
    const std::string tool = req["tool"];
    if (tool == "list_hosts") return kt::RendererReply::ok(json::parse(R"({"hosts":[{"id":"h1","label":"web"}]})"));
    if (tool == "send_keys" && req["args"]["text"] == "fail")
      return kt::RendererReply::failure("no terminal session with id \"nope\"");
    return kt::RendererReply::ok({{"tool", tool}, {"args", req["args"]}});
  });
  auto tools = std::make_shared<kt::McpToolState>();
  tools->bridge = bridge;
  tools->emit = renderer.emit();
  tools->list_forwards = [] {
    return std::vector<kt::PortForward>{{"pf-1", "s1", "local", 8080, "db", 5432, "active"},
                                        {"pf-2", "s1", "local", 8081, "db", 5433, "error"},
                                        {"pf-3", "s1", "local", 8082, "db", 5434, "stopped"},
                                        {"pf-4", "s2", "local", 8083, "db", 5435, "disconnected"}};
  };
  kt::McpServerOptions options;
  if (argc > 1) options.http.head_timeout = std::chrono::milliseconds(std::stol(argv[1]));
  auto handle = kt::start_mcp_server(tools, options);
  if (!handle) {
    std::cerr << "start failed: " << handle.error().message << "\n";
    return 1;
  }
  std::cout << json{{"url", handle->url}, {"token", handle->token}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  handle->server->stop();
  return 0;
}

// Bridge: relays tool calls of the local MCP server to the interface and their answers back.
// McpServerHandle: address and bearer token of the running server.
#pragma once

#include <cstdint>
#include <string>

namespace kt {

class Bridge {};

struct McpServerHandle {
  std::string address;
  std::uint16_t port = 0;
  std::string token;
};

}  // namespace kt

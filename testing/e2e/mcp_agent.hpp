// An agent's tool calls as the MCP SDK client (node) makes them against the app's server, for
// the window tests of the page's tools. The client's packages are those the client tests install.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kt::e2e {

struct McpCall {
  std::string tool;
  nlohmann::json args = nlohmann::json::object();
};

// Installs the client's packages when they are missing.
inline void ensure_mcp_client() {
  const std::filesystem::path dir = KT_MCP_CLIENT_DIR;
  if (std::filesystem::exists(dir / "node_modules/.package-lock.json")) return;
  ASSERT_EQ(std::system(("cd '" + dir.string() + "' && npm ci --no-audit --no-fund >/dev/null 2>&1").c_str()), 0);
}

// Each call's {"ok": answer} or {"err": {"code", "message"}}, as the SDK client saw it, the calls
// made in order on one client session (one node start for them all).
inline std::vector<nlohmann::json> mcp_agent_calls(int port, const std::string& token,
                                                   const std::vector<McpCall>& calls) {
  auto quote = [](const std::string& v) {
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : calls) list.push_back(nlohmann::json::array({c.tool, c.args}));
  const std::string cmd = "cd " + quote(KT_MCP_CLIENT_DIR) + " && " + quote(KT_NODE) + " page_tools_client.mjs " +
                          quote("http://127.0.0.1:" + std::to_string(port) + "/mcp") + " " + quote(token) + " " +
                          quote(list.dump());
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  EXPECT_TRUE(parsed.is_array() && parsed.size() == calls.size()) << list << ": " << out;
  if (!parsed.is_array()) return std::vector<nlohmann::json>(calls.size());
  auto answers = parsed.get<std::vector<nlohmann::json>>();
  answers.resize(calls.size());
  return answers;
}

}  // namespace kt::e2e

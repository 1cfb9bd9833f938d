// An agent's tool calls as the MCP SDK client (node) makes them against the app's server, for
// the window tests of the page's tools, and the window fixture that finds the server and answers
// the page's approval dialogs. The client's packages come from scripts/setup --tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_fixture.hpp"

namespace kt::e2e {

struct McpCall {
  std::string tool;
  nlohmann::json args = nlohmann::json::object();
};

// Why the client cannot run (its packages missing or older than their lock file), or empty.
// Checked, never installed here: tests running at once would race an npm ci that rewrites the
// folder under each other.
inline std::string mcp_client_missing() {
  const std::filesystem::path dir = KT_MCP_CLIENT_DIR;
  const auto marker = dir / "node_modules/.package-lock.json";
  std::error_code ec;
  const auto installed = std::filesystem::last_write_time(marker, ec);
  if (ec || installed < std::filesystem::last_write_time(dir / "package-lock.json", ec))
    return "the MCP client's node packages in " + dir.string() +
           " are missing or older than its package-lock.json: run scripts/setup --tests";
  return {};
}

// Each call's {"ok": answer} or {"err": {"code", "message"}}, as the SDK client saw it, the calls
// made in order on one client session (one node start for them all).
inline std::vector<nlohmann::json> mcp_agent_calls(int port, const std::string& token,
                                                   const std::vector<McpCall>& calls) {
  if (const std::string why = mcp_client_missing(); !why.empty()) {
    ADD_FAILURE() << why;
    return std::vector<nlohmann::json>(calls.size());
  }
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

struct McpServer {
  int port = 0;
  std::string token;
};

// A window fixture (AppWindow or one derived from it) with the agent's side.
template <class Window>
class McpAgentWindow : public Window {
 protected:
  // The app's MCP server once it runs.
  McpServer server() {
    nlohmann::json info = this->wait_for(R"(
      (() => { window.__mcpInfo = window.__mcpInfo || null;
        window.__KT__.invoke("mcp_server_info", {}).then((v) => (window.__mcpInfo = v));
        return window.__mcpInfo && window.__mcpInfo.running ? window.__mcpInfo : null; })()
    )",
                                         20000);
    EXPECT_TRUE(info.is_object()) << "the MCP server did not come up";
    if (!info.is_object()) return {};
    std::string url = info["url"];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    return {std::stoi(url.substr(17)), info["token"]};
  }

  static std::vector<nlohmann::json> agent_calls(const McpServer& s, const std::vector<McpCall>& calls) {
    return mcp_agent_calls(s.port, s.token, calls);
  }
  static nlohmann::json agent(const McpServer& s, const std::string& tool,
                              const nlohmann::json& args = nlohmann::json::object()) {
    return agent_calls(s, {{tool, args}})[0];
  }

  void answer_dialog(const std::string& expect_in_body, const std::string& button) {
    nlohmann::json dialog = this->wait_for(
        "(() => { const d = document.querySelector('[data-mcp-approval]'); return d ? d.textContent : null; })()",
        20000);
    ASSERT_TRUE(dialog.is_string()) << "no approval dialog";
    EXPECT_NE(dialog.get<std::string>().find(expect_in_body), std::string::npos) << dialog;
    this->session_->execute("document.querySelector('[data-mcp-answer=" + button + "]').click(); return null;");
  }
};

}  // namespace kt::e2e

// The agent's road through the real window: the settings panel shows the MCP server, a client
// posting to it reaches the page's bridge, the page asks the user's approval in its dialog and
// answers; a regenerated token locks the old one out.
#include <httplib.h>

#include <future>

#include "app_fixture.hpp"

namespace kt::e2e {
namespace {

using nlohmann::json;

class Mcp : public AppWindow {
 protected:
  struct Server {
    int port = 0;
    std::string token;
  };

  Server server() {
    auto info = wait_for(R"(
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

  // One JSON-RPC request on the session; the last event of the answer stream.
  static json rpc(const Server& s, const std::string& session, const json& body, std::string* new_session = nullptr,
                  int* status = nullptr) {
    httplib::Client c("127.0.0.1", s.port);
    c.set_read_timeout(130, 0);
    httplib::Headers h{{"Authorization", "Bearer " + s.token}, {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) h.emplace("Mcp-Session-Id", session);
    auto r = c.Post("/mcp", h, body.dump(), "application/json");
    if (status) *status = r ? r->status : -1;
    if (!r || r->status != 200) return json();
    if (new_session) *new_session = r->get_header_value("Mcp-Session-Id");
    json last;
    std::size_t at = 0;
    while ((at = r->body.find("data: ", at)) != std::string::npos) {
      auto end = r->body.find('\n', at);
      last = json::parse(r->body.substr(at + 6, end - at - 6));
      at = end;
    }
    return last;
  }

  static std::string open_session(const Server& s) {
    std::string sid;
    rpc(s, "",
        {{"jsonrpc", "2.0"},
         {"id", 1},
         {"method", "initialize"},
         {"params",
          {{"protocolVersion", "2025-06-18"},
           {"capabilities", json::object()},
           {"clientInfo", {{"name", "e2e-agent"}, {"version", "1"}}}}}},
        &sid);
    return sid;
  }

  static json call(const Server& s, const std::string& sid, const std::string& tool, const json& args) {
    return rpc(
        s, sid,
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}});
  }

  static json text_of(const json& answer) {
    if (!answer.contains("result")) return answer;
    return json::parse(answer["result"]["content"][0]["text"].get<std::string>());
  }
};

TEST_F(Mcp, SettingsShowTheServerAndANewTokenLocksOutTheOld) {
  Server s = server();
  ASSERT_GT(s.port, 0);
  session_->execute(R"JS(document.querySelector('[data-section="settings"]').click(); return null;)JS");
  auto shown = wait_for("document.querySelector('[data-mcp-url]') && document.querySelector('[data-mcp-url]').value");
  shot("mcp-settings");
  EXPECT_EQ(shown, "http://127.0.0.1:" + std::to_string(s.port) + "/mcp");
  auto masked = session_->execute("return document.querySelector('[data-mcp-token]').textContent;");
  EXPECT_EQ(masked.get<std::string>().find(s.token), std::string::npos) << "the token is not shown in full";

  std::string sid = open_session(s);
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(text_of(call(s, sid, "list_terminals", json::object())), json::parse(R"({"terminals":[]})"));

  session_->execute("document.querySelector('[data-mcp-regenerate]').click(); return null;");
  auto fresh = wait_for(R"(
    (() => { window.__KT__.invoke("mcp_server_info", {}).then((v) => (window.__mcpFresh = v));
      return window.__mcpFresh && window.__mcpFresh.token !== )" +
                        json(s.token).dump() + R"( ? window.__mcpFresh.token : null; })()
  )");
  ASSERT_TRUE(fresh.is_string());
  int status = 0;
  rpc(s, sid, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}}, nullptr, &status);
  EXPECT_EQ(status, 401);
  Server renewed{s.port, fresh.get<std::string>()};
  EXPECT_FALSE(open_session(renewed).empty());
}

TEST_F(Mcp, SendKeysAsksTheUserThenTypesIntoTheTab) {
  auto signed_in = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__KT__.invoke("auth_set_session", { sessionId: "e2e-mcp" })
      .then(() => window.__KT__.invoke("auth_is_authenticated", {}))
      .then((v) => done(v), (e) => done(String(e)));
  )JS");
  ASSERT_EQ(signed_in, true) << signed_in;
  key("T", true, true);
  auto started = wait_for(
      "(() => { const t = window.__KT_APP__.activeTerminal(); return t && t.bufferText().trim() ? t.sessionId : null; "
      "})()",
      20000);
  if (!started.is_string()) GTEST_SKIP() << "no local shell in this environment";
  const std::string tab = started;

  Server s = server();
  std::string sid = open_session(s);
  auto listed = text_of(call(s, sid, "list_terminals", json::object()));
  ASSERT_EQ(listed["terminals"].size(), 1u) << listed;
  EXPECT_EQ(listed["terminals"][0]["session_id"], tab);
  EXPECT_EQ(listed["terminals"][0]["kind"], "local");

  // Denied: nothing is typed, and the agent reads the denial as a result.
  auto denied = std::async(std::launch::async, [&] {
    return call(s, sid, "send_keys", {{"session_id", tab}, {"text", "echo nope"}, {"append_newline", true}});
  });
  auto dialog = wait_for(
      "(() => { const d = document.querySelector('[data-mcp-approval]'); return d ? d.textContent : null; })()");
  shot("mcp-approval");
  ASSERT_TRUE(dialog.is_string());
  EXPECT_NE(dialog.get<std::string>().find("KesCode → terminal"), std::string::npos) << dialog;
  EXPECT_NE(dialog.get<std::string>().find("Send 9 chars to \"Local 1\":"), std::string::npos) << dialog;
  EXPECT_NE(dialog.get<std::string>().find("[+Enter]"), std::string::npos) << dialog;
  session_->execute("document.querySelector('[data-mcp-answer=deny]').click(); return null;");
  EXPECT_EQ(text_of(denied.get()), json::parse(R"({"reason":"user denied","sent":false})"));

  auto allowed = std::async(std::launch::async, [&] {
    return call(s, sid, "send_keys", {{"session_id", tab}, {"text", "echo mc''p-ok"}, {"append_newline", true}});
  });
  ASSERT_TRUE(wait_for("!!document.querySelector('[data-mcp-answer=allow]')").is_boolean());
  session_->execute("document.querySelector('[data-mcp-answer=allow]').click(); return null;");
  EXPECT_EQ(text_of(allowed.get()), json::parse(R"({"sent":true})"));
  EXPECT_EQ(wait_for("/(^|[$#] )mcp-ok$/m.test(window.__KT_APP__.activeTerminal().bufferText())", 15000), true);

  auto read = text_of(call(s, sid, "read_terminal_buffer", {{"session_id", tab}, {"lines", 50}}));
  EXPECT_NE(read["text"].get<std::string>().find("mcp-ok"), std::string::npos) << read;
  EXPECT_EQ(read["text"].get<std::string>().find('\x1b'), std::string::npos) << "escape sequences are stripped";

  auto unknown = call(s, sid, "read_terminal_buffer", {{"session_id", "tab-none"}});
  EXPECT_EQ(unknown["error"], json::parse(R"({"code":-32603,"message":"no terminal session with id \"tab-none\""})"));
  auto relabel = text_of(call(s, sid, "update_terminal_label", {{"session_id", tab}, {"label", "agent"}}));
  EXPECT_EQ(relabel, json::parse(R"({"updated":true})"));
  EXPECT_EQ(wait_for("document.querySelector('[data-tab-id=\"" + tab + "\"]').textContent.startsWith('agent')"), true);
  auto forwards = text_of(call(s, sid, "list_port_forwards", json::object()));
  EXPECT_EQ(forwards, json::array());
}

}  // namespace
}  // namespace kt::e2e

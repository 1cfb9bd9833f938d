// The agent's road through the real window: the settings panel shows the MCP server, a client
// posting to it reaches the page's bridge, the page asks the user's approval in its dialog and
// answers; a regenerated token locks the old one out.
#include <httplib.h>

#include <future>

#include "app_fixture.hpp"
#include "mcp_agent.hpp"

namespace kt::e2e {
namespace {

using nlohmann::json;

// Speaks JSON-RPC over plain HTTP instead of through the SDK client, so a test can look at the
// status code, the session header and the whole envelope. open_session gives the id that call
// passes on, and text_of unpacks the answer.
class Mcp : public McpAgentWindow<AppWindow> {
 protected:
  using Server = McpServer;

  // One JSON-RPC request on the session; the last event of the answer stream.
  static json rpc(const Server& s, const std::string& session, const json& body, std::string* new_session = nullptr,
                  int* status = nullptr) {
    // A new client for each request: what ties requests into one session is the header below, not
    // the connection.
    httplib::Client c("127.0.0.1", s.port);
    // The wait is long, 130 seconds, because a call that needs approval is answered once the
    // dialog in the window has been settled.
    c.set_read_timeout(130, 0);
    httplib::Headers h{{"Authorization", "Bearer " + s.token}, {"Accept", "application/json, text/event-stream"}};
    // The initialize request has no session id yet, so the header is left out for it.
    if (!session.empty()) h.emplace("Mcp-Session-Id", session);
    auto r = c.Post("/mcp", h, body.dump(), "application/json");
    // -1 stands for no HTTP answer at all, which keeps a dead connection apart from a refusal such
    // as 401.
    if (status) *status = r ? r->status : -1;
    // Leaves before new_session is written, so a refused initialize gives open_session an empty
    // id, and that is what the tests check for.
    if (!r || r->status != 200) return json();
    if (new_session) *new_session = r->get_header_value("Mcp-Session-Id");
    json last;
    std::size_t at = 0;
    // Takes the text between "data: " (6 characters) and the end of the line: for "data: {}" and a
    // newline, at is 0, end is 8 and the cut is 2 characters from 6. Later events overwrite
    // earlier ones. A last line without a newline is read to the end of the body, and the next
    // search then finds nothing.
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

  // Returns the whole envelope, so a test can read "error" from it. The fixed id 2 does no harm
  // here, as rpc takes the reply from the request's own HTTP response and does not match ids.
  static json call(const Server& s, const std::string& sid, const std::string& tool, const json& args) {
    return rpc(
        s, sid,
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}});
  }

  // A tool's result is JSON written as text inside the first content item, so it is parsed a
  // second time. An answer without a result is handed back as it is, and a failed comparison then
  // prints the error itself.
  static json text_of(const json& answer) {
    if (!answer.contains("result")) return answer;
    return json::parse(answer["result"]["content"][0]["text"].get<std::string>());
  }
};

TEST_F(Mcp, SettingsShowTheServerAndANewTokenLocksOutTheOld) {
  Server s = server();
  ASSERT_GT(s.port, 0);
  session_->execute(R"JS(document.querySelector('[data-section="settings"]').click(); return null;)JS");
  // Gives null until the field is on the page, and its value from then on.
  auto shown = wait_for("document.querySelector('[data-mcp-url]') && document.querySelector('[data-mcp-url]').value");
  shot("mcp-settings");
  EXPECT_EQ(shown, "http://127.0.0.1:" + std::to_string(s.port) + "/mcp");
  auto masked = session_->execute("return document.querySelector('[data-mcp-token]').textContent;");
  // Looks for the whole token, so a shortened or masked form of it may be shown.
  EXPECT_EQ(masked.get<std::string>().find(s.token), std::string::npos) << "the token is not shown in full";

  // Kept as a piece of script, not as a value, so that each use below reads the panel afresh and
  // can build it into a longer condition.
  const std::string sessions = "document.querySelector('[data-mcp-sessions]').textContent";
  EXPECT_EQ(wait_for(sessions), "No agent is connected.");

  std::string sid = open_session(s);
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(text_of(call(s, sid, "list_terminals", json::object())), json::parse(R"({"terminals":[]})"));
  // The panel stays shown: its count follows the agent that came.
  EXPECT_EQ(wait_for(sessions + " === '1 agent session connected.' && " + sessions), "1 agent session connected.")
      << session_->execute("return " + sessions + ";");
  {
    httplib::Client c("127.0.0.1", s.port);
    auto gone = c.Delete("/mcp", {{"Authorization", "Bearer " + s.token}, {"Mcp-Session-Id", sid}});
    // Tells just that an HTTP answer came, whatever its status; that the session really ended
    // shows in the panel's count below.
    ASSERT_TRUE(gone) << "the agent could not end its session";
  }
  // The condition is false until the text has changed and then gives the text itself. Waiting for
  // the text alone would be content with the old count, which is not empty either.
  EXPECT_EQ(wait_for(sessions + " === 'No agent is connected.' && " + sessions), "No agent is connected.")
      << session_->execute("return " + sessions + ";");
  // A second session is opened under the old token, so that the change of token meets a session
  // that is still open.
  sid = open_session(s);
  ASSERT_FALSE(sid.empty());

  session_->execute("document.querySelector('[data-mcp-regenerate]').click(); return null;");
  // The invoke answers later than the script returns, so one look starts the request and a later
  // one finds its result in window.__mcpFresh. While the token there equals the old one the script
  // gives null. Dumping the old token as JSON makes it a quoted script literal.
  auto fresh = wait_for(R"(
    (() => { window.__KT__.invoke("mcp_server_info", {}).then((v) => (window.__mcpFresh = v));
      return window.__mcpFresh && window.__mcpFresh.token !== )" +
                        json(s.token).dump() + R"( ? window.__mcpFresh.token : null; })()
  )");
  ASSERT_TRUE(fresh.is_string());
  int status = 0;
  // rpc returns null for a refusal, so the status comes out through the pointer. The session id is
  // one that worked before the change: having a session open does not spare the old token.
  rpc(s, sid, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}}, nullptr, &status);
  EXPECT_EQ(status, 401);
  // The port is carried over: the same server must take the new token without moving.
  Server renewed{s.port, fresh.get<std::string>()};
  EXPECT_FALSE(open_session(renewed).empty());
}

TEST_F(Mcp, SendKeysAsksTheUserThenTypesIntoTheTab) {
  // Success and failure both call done, so a failed sign-in comes back as its error text instead
  // of running into a script timeout.
  auto signed_in = session_->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__KT__.invoke("auth_set_session", { sessionId: "e2e-mcp" })
      .then(() => window.__KT__.invoke("auth_is_authenticated", {}))
      .then((v) => done(v), (e) => done(String(e)));
  )JS");
  ASSERT_EQ(signed_in, true) << signed_in;
  key("T", true, true);
  // The id is given out once the terminal holds some text, so the keys sent later go to a shell
  // that has already printed something.
  auto started = wait_for(
      "(() => { const t = window.__KT_APP__.activeTerminal(); return t && t.bufferText().trim() ? t.sessionId : null; "
      "})()",
      20000);
  ASSERT_TRUE(started.is_string()) << "the local shell tab showed no prompt";
  const std::string tab = started;

  Server s = server();
  std::string sid = open_session(s);
  auto listed = text_of(call(s, sid, "list_terminals", json::object()));
  ASSERT_EQ(listed["terminals"].size(), 1u) << listed;
  EXPECT_EQ(listed["terminals"][0]["session_id"], tab);
  EXPECT_EQ(listed["terminals"][0]["kind"], "local");

  // Denied: nothing is typed, and the agent reads the denial as a result.
  auto denied = std::async(std::launch::async, [&] {
    // The call does not return until the dialog is answered, so it runs on a thread of its own
    // while the test thread works the window. Made directly, it would wait for a click that could
    // not come.
    return call(s, sid, "send_keys", {{"session_id", tab}, {"text", "echo nope"}, {"append_newline", true}});
  });
  auto dialog = wait_for(
      "(() => { const d = document.querySelector('[data-mcp-approval]'); return d ? d.textContent : null; })()");
  shot("mcp-approval");
  ASSERT_TRUE(dialog.is_string());
  EXPECT_NE(dialog.get<std::string>().find("KesCode → terminal"), std::string::npos) << dialog;
  // "echo nope" is 9 characters: 4, a space, and 4 more. The appended Enter is not counted but
  // shown apart, as the next check expects.
  EXPECT_NE(dialog.get<std::string>().find("Send 9 chars to \"Local 1\":"), std::string::npos) << dialog;
  EXPECT_NE(dialog.get<std::string>().find("[+Enter]"), std::string::npos) << dialog;
  session_->execute("document.querySelector('[data-mcp-answer=deny]').click(); return null;");
  // The click has to come before get(), which waits for the call to end. A denial is a normal
  // result, so text_of can unpack it like a success.
  EXPECT_EQ(text_of(denied.get()), json::parse(R"({"reason":"user denied","sent":false})"));

  auto allowed = std::async(std::launch::async, [&] {
    // The shell drops the empty quotes and prints mcp-ok, while the typed line still reads
    // mc''p-ok. Finding mcp-ok therefore proves that the command ran, not just that its keys were
    // echoed.
    return call(s, sid, "send_keys", {{"session_id", tab}, {"text", "echo mc''p-ok"}, {"append_newline", true}});
  });
  ASSERT_TRUE(wait_for("!!document.querySelector('[data-mcp-answer=allow]')").is_boolean());
  session_->execute("document.querySelector('[data-mcp-answer=allow]').click(); return null;");
  EXPECT_EQ(text_of(allowed.get()), json::parse(R"({"sent":true})"));
  // With the m flag, ^ and $ match at line ends: the output may fill a line of its own or follow a
  // prompt ending in "$ " or "# ".
  EXPECT_EQ(wait_for("/(^|[$#] )mcp-ok$/m.test(window.__KT_APP__.activeTerminal().bufferText())", 15000), true);

  auto read = text_of(call(s, sid, "read_terminal_buffer", {{"session_id", tab}, {"lines", 50}}));
  EXPECT_NE(read["text"].get<std::string>().find("mcp-ok"), std::string::npos) << read;
  EXPECT_EQ(read["text"].get<std::string>().find('\x1b'), std::string::npos) << "escape sequences are stripped";

  // An unknown tab is a JSON-RPC error and not a result like the denial above, so the envelope is
  // read directly. -32603 is the protocol's code for an internal error.
  auto unknown = call(s, sid, "read_terminal_buffer", {{"session_id", "tab-none"}});
  EXPECT_EQ(unknown["error"], json::parse(R"({"code":-32603,"message":"no terminal session with id \"tab-none\""})"));
  auto relabel = text_of(call(s, sid, "update_terminal_label", {{"session_id", tab}, {"label", "agent"}}));
  EXPECT_EQ(relabel, json::parse(R"({"updated":true})"));
  // Compares the start, since the tab's element may hold more text than its label.
  EXPECT_EQ(wait_for("document.querySelector('[data-tab-id=\"" + tab + "\"]').textContent.startsWith('agent')"), true);
  auto forwards = text_of(call(s, sid, "list_port_forwards", json::object()));
  EXPECT_EQ(forwards, json::array());
}

// The page's own tools, called as an agent calls them: the MCP SDK client (node) through the
// app's server into the real window, which asks in its dialog and changes the registry.
class PageTools : public Mcp {
 protected:
  using Call = McpCall;

  // Signed in, with the setting that lets the agent's edits through without a dialog.
  void sign_in_approving() {
    auto signed_in = session_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      window.__KT__.invoke("auth_set_session", { sessionId: "e2e-mcp-tools" })
        .then(() => window.__KT__.invoke("settings_set", { key: "opencode:auto-approve-input", value: "true" }))
        .then(() => done(true), (e) => done(String(e)));
    )JS");
    // A failed ASSERT leaves just this helper, not the test that called it; the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(signed_in, true) << signed_in;
  }
};

TEST_F(PageTools, HostToolsThroughTheSdkClientChangeTheRegistryAsTheUserAllows) {
  ASSERT_NO_FATAL_FAILURE(sign_in_approving());
  Server s = server();
  ASSERT_GT(s.port, 0);

  // The label has spaces around it, and port and user name are left out. The checks below expect
  // "lab box", port 22 and "root" in their place.
  auto added = agent(s, "add_host", {{"label", " lab box "}, {"address", "192.0.2.7"}, {"tags", {"lab"}}});
  ASSERT_TRUE(added.contains("ok")) << added;
  EXPECT_EQ(added["ok"]["created"], true);
  const std::string id = added["ok"]["host_id"];
  // Read through the app's own command and not the agent's tools, so the add is confirmed by what
  // was stored and not by the tool's word.
  auto stored = invoke("hosts_get_all");
  ASSERT_TRUE(stored.contains("ok")) << stored;
  ASSERT_EQ(stored["ok"].size(), 1u) << stored;
  EXPECT_EQ(stored["ok"][0]["label"], "lab box");
  EXPECT_EQ(stored["ok"][0]["sshConfig"]["username"], "root");

  auto listed = agent(s, "list_hosts");
  EXPECT_EQ(listed["ok"]["hosts"],
            json::parse(R"([{"id":")" + id +
                        R"(","label":"lab box","address":"192.0.2.7","port":22,"kind":"ssh","tags":["lab"],)"
                        R"("startup_commands":[]}])"));

  EXPECT_EQ(agent(s, "update_host", {{"host_id", id}, {"notes", "rack 4"}})["ok"], json::parse(R"({"updated":true})"));
  EXPECT_EQ(invoke("hosts_get_all")["ok"][0]["notes"], "rack 4");

  // Refusals reach the agent as the page words them.
  struct Case {
    std::string tool;
    json args;
    std::string message;
  };
  // In order: an edit with nothing to change, an id that is not saved, an id that ends after its
  // "cloud-vm-" prefix, and port 0, one below the lowest allowed.
  const std::vector<Case> cases = {
      {"update_host", {{"host_id", id}}, "update_host: no fields supplied — nothing to change"},
      {"delete_host", {{"host_id", "cloud-vm-box"}}, "no saved host with id \"cloud-vm-box\""},
      {"open_terminal_tab", {{"host_id", "cloud-vm-"}}, "no host with id \"cloud-vm-\""},
      {"add_host", {{"label", "x"}, {"address", "y"}, {"port", 0}}, "port must be an integer between 1 and 65535 (got 0)"},
  };
  std::vector<Call> calls;
  for (const auto& c : cases) calls.push_back({c.tool, c.args});
  const auto answers = agent_calls(s, calls);
  // Answers come back in the order of the calls, so one index serves both lists. An answer that
  // did not arrive is null and fails the check for "err".
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& r = answers[i];
    ASSERT_TRUE(r.contains("err")) << cases[i].tool << ": " << r;
    EXPECT_EQ(r["err"]["code"], -32603) << cases[i].tool;
    EXPECT_NE(r["err"]["message"].get<std::string>().find(cases[i].message), std::string::npos) << r;
  }

  // A delete asks even with auto-approve on; kept, then deleted.
  auto kept = std::async(std::launch::async, [&] { return agent(s, "delete_host", {{"host_id", id}}); });
  // The delete waits on its own thread while this finds the dialog, checks its wording and clicks.
  answer_dialog("Delete saved host \"lab box\" (192.0.2.7:22)?", "deny");
  shot("mcp-page-tools-delete");
  // Waiting for the first answer here also makes sure that call is over before a second delete
  // opens its own dialog.
  EXPECT_EQ(kept.get()["ok"], json::parse(R"({"deleted":false,"reason":"user denied"})"));
  auto gone = std::async(std::launch::async, [&] { return agent(s, "delete_host", {{"host_id", id}}); });
  answer_dialog("This removes it from this device AND syncs the deletion", "allow");
  EXPECT_EQ(gone.get()["ok"], json::parse(R"({"deleted":true})"));
  EXPECT_EQ(invoke("hosts_get_all")["ok"], json::array());
  EXPECT_EQ(agent(s, "list_terminals")["ok"], json::parse(R"({"terminals":[]})"));
}

// The tmux records and the tabs they open: created, listed, renamed and attached through the
// agent's tools; the tab opened for a record is reused, named after it and listed; a delete asks.
TEST_F(PageTools, TmuxRecordsOpenTheirTabAndTheAgentSeesIt) {
  ASSERT_NO_FATAL_FAILURE(sign_in_approving());
  Server s = server();
  ASSERT_GT(s.port, 0);
  // A closed loopback port: the tab opens and its connection fails, nothing leaves the machine.
  auto added = agent(s, "add_host", {{"label", "build"}, {"address", "127.0.0.1"}, {"port", 1}});
  ASSERT_TRUE(added.contains("ok")) << added;
  const std::string host = added["ok"]["host_id"];

  // No tool name is needed, as these cases all go to create_tmux_session.
  struct Case {
    json args;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {{{"name", "x"}, {"host_id", "nope"}}, "no host with id \"nope\""},
      {{{"name", " "}, {"host_id", host}}, "a non-empty name is required"},
      {{{"name", "x"}, {"host_id", host}, {"launch_claude", true}, {"launch_pi", true}},
       "launch_claude, launch_opencode, launch_kescode, launch_codex and launch_pi are mutually exclusive"},
      {{{"name", "x"}, {"host_id", host}, {"launch_codex", true}, {"startup_command", "top"}},
       "startup_command is mutually exclusive with the launch flags"},
  };
  std::vector<Call> calls;
  for (const auto& c : refusals) calls.push_back({"create_tmux_session", c.args});
  const auto answers = agent_calls(s, calls);
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    const auto& r = answers[i];
    ASSERT_TRUE(r.contains("err")) << refusals[i].args << ": " << r;
    EXPECT_NE(r["err"]["message"].get<std::string>().find(refusals[i].message), std::string::npos) << r;
  }
  // Null means the setting was not written at all; after a record has come and gone it is "[]", as
  // the end of this test shows.
  EXPECT_EQ(invoke("settings_get", {{"key", "tmux_sessions_v1"}})["ok"], nullptr) << "a refusal writes nothing";

  auto created = agent(s, "create_tmux_session", {{"name", "api"}, {"host_id", host}, {"cwd", "/srv/api"}});
  ASSERT_TRUE(created.contains("ok")) << created;
  EXPECT_EQ(created["ok"]["created"], true);
  const std::string record = created["ok"]["record_id"];
  // The app picks this name itself. It is kept to show below that a rename changes the record's
  // name and leaves the tmux name alone.
  const std::string tmux = created["ok"]["tmux_name"];
  // Both calls share one session and run in order, so the list already shows the new name.
  auto renamed = agent_calls(s, {{"rename_tmux_session", {{"record_id", record}, {"name", "api server"}}},
                                 {"list_tmux_sessions"}});
  EXPECT_EQ(renamed[0]["ok"], json::parse(R"({"renamed":true})"));
  auto listed = renamed[1]["ok"]["tmux_sessions"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["record_id"], record);
  EXPECT_EQ(listed[0]["name"], "api server");
  EXPECT_EQ(listed[0]["tmux_name"], tmux);
  EXPECT_EQ(listed[0]["host_label"], "build");
  EXPECT_EQ(listed[0]["host_kind"], "ssh");
  EXPECT_EQ(listed[0]["cwd"], "/srv/api");
  // No tab has been opened for the record yet, so the field is absent and not empty.
  EXPECT_FALSE(listed[0].contains("attached_session_id")) << listed;

  // The same record is attached twice: the first call opens a tab, the second must find that tab
  // again. The two lists after them then show one terminal, tied to the record.
  auto attach = agent_calls(s, {{"attach_tmux_session", {{"record_id", record}}},
                               {"attach_tmux_session", {{"record_id", record}}},
                               {"list_tmux_sessions"},
                               {"list_terminals"}});
  const auto& attached = attach[0];
  ASSERT_TRUE(attached.contains("ok")) << attached;
  EXPECT_EQ(attached["ok"]["reused"], false);
  EXPECT_EQ(attached["ok"]["tmux_name"], tmux);
  const std::string tab = attached["ok"]["session_id"];
  EXPECT_EQ(attach[1]["ok"], json({{"session_id", tab}, {"reused", true}, {"tmux_name", tmux}}));
  EXPECT_EQ(attach[2]["ok"]["tmux_sessions"][0]["attached_session_id"], tab);
  auto terminals = attach[3]["ok"]["terminals"];
  ASSERT_EQ(terminals.size(), 1u) << terminals;
  EXPECT_EQ(terminals[0]["session_id"], tab);
  EXPECT_EQ(terminals[0]["kind"], "ssh");
  EXPECT_EQ(terminals[0]["is_opencode"], false);
  // The record was already called "api server" when the tab opened, yet the tab shows the host's
  // label; the rename below, made while the tab is open, is what changes it.
  EXPECT_EQ(terminals[0]["label"], "build") << "no label of its own yet: the host's";
  EXPECT_EQ(terminals[0]["host_address"], "127.0.0.1");
  EXPECT_EQ(terminals[0]["host_port"], 1);
  shot("mcp-tmux-tab");

  // A renamed record gives its open tab that label.
  EXPECT_EQ(agent(s, "rename_tmux_session", {{"record_id", record}, {"name", "api 2"}})["ok"]["renamed"], true);
  EXPECT_EQ(wait_for("document.querySelector('[data-tab-id=\"" + tab + "\"]').textContent.startsWith('api 2')"), true);
  EXPECT_EQ(agent(s, "list_terminals")["ok"]["terminals"][0]["label"], "api 2");

  auto opened = agent_calls(s, {{"open_terminal_tab", {{"host_id", host}}}, {"list_terminals"}});
  ASSERT_TRUE(opened[0].contains("ok")) << opened[0];
  EXPECT_EQ(opened[0]["ok"]["host_label"], "build");
  // Opening by host gives a new tab even though the record's tab is on the same host, which makes
  // two in the list.
  EXPECT_NE(opened[0]["ok"]["session_id"], tab);
  EXPECT_EQ(opened[1]["ok"]["terminals"].size(), 2u) << opened[1];

  auto gone = std::async(std::launch::async, [&] { return agent(s, "delete_tmux_session", {{"record_id", record}}); });
  // The expected text holds the latest name and the unchanged tmux name, so it also shows that the
  // dialog speaks of the renamed record.
  answer_dialog("Delete remote session record \"api 2\" (tmux \"" + tmux + "\")?", "allow");
  EXPECT_EQ(gone.get()["ok"], json::parse(R"({"deleted":true})"));
  EXPECT_EQ(invoke("settings_get", {{"key", "tmux_sessions_v1"}})["ok"], "[]");
  // The id was valid until the delete, so this refusal shows that the tools see the record gone,
  // and not just the stored setting.
  auto unknown = agent(s, "attach_tmux_session", {{"record_id", record}});
  EXPECT_NE(unknown["err"]["message"].get<std::string>().find("no tmux session record with id \"" + record + "\""),
            std::string::npos)
      << unknown;
}

}  // namespace
}  // namespace kt::e2e

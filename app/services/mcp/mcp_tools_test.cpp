/*
 * Drives one TerminalToolServer against a scripted renderer that stands in for the interface. A
 * call's JSON text goes through call_tool, which decodes it and, for a relayed tool, passes it
 * over the Bridge to the renderer; the scripted answer comes back as the tool result. The tests
 * look at both ends, the arguments the renderer received and the value or error the caller got,
 * and at the log lines in between. Texts are compared literally, so a changed message, log format
 * or instruction text has to be changed here as well.
 */
#include "app/services/mcp/mcp_tools.hpp"

#include <gtest/gtest.h>

#include "testing/support/log_capture.hpp"
#include "testing/support/mcp_renderer.hpp"

namespace kt {
namespace {

using nlohmann::json;

// Members are built in declaration order: renderer needs bridge, and server needs state. The
// constructor fills state after server already holds it, which works because both share the one
// McpToolState.
struct Fixture {
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
  testing::ScriptedRenderer renderer{bridge};
  std::vector<PortForward> forwards;
  std::shared_ptr<McpToolState> state = std::make_shared<McpToolState>();
  TerminalToolServer server{state};
  Fixture() {
    state->bridge = bridge;
    state->emit = renderer.emit();
    // Captures the fixture itself and reads forwards at call time, so a test may replace the list
    // between calls. The fixture must therefore stay where it was built.
    state->list_forwards = [this] { return forwards; };
  }
  std::expected<json, McpError> call(const std::string& params_text) {
    // The null stands for the repeated-key record, so these calls carry no information about
    // repeated members.
    return server.call_tool(json::parse(params_text), nullptr);
  }
  // Needs at least one relayed request; back() on an empty list is undefined.
  json last_args() { return renderer.requests().back()["args"]; }
};

// Counts the UTF-8 bytes that are not continuation bytes (10xxxxxx), so a three-byte character
// adds one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A known protocol version is echoed back, while 1999-01-01 is answered with the server's own
// version, 2025-11-25.
TEST(McpTools, InitializeAnnouncesTheServer) {
  Fixture f;
  json r = f.server.initialize(json::parse(R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"c"}})"));
  EXPECT_EQ(r["serverInfo"]["name"], "kestrune-app");
  EXPECT_EQ(r["serverInfo"]["version"], "0.4.1412");
  EXPECT_EQ(r["capabilities"], json::parse(R"({"tools":{}})"));
  EXPECT_EQ(r["protocolVersion"], "2025-06-18");
  std::string text = r["instructions"];
  // Both lengths pin the instructions: 5281 bytes less 5259 code points leaves 22 continuation
  // bytes. An edit to the text has to update both numbers.
  EXPECT_EQ(code_points(text), 5259u);
  EXPECT_EQ(text.size(), 5281u);
  EXPECT_EQ(text.substr(0, 54), "Tools for inspecting and driving the KesTerminal app. ");
  EXPECT_EQ(f.server.initialize(json::parse(R"({"protocolVersion":"1999-01-01"})"))["protocolVersion"], "2025-11-25");
}

TEST(McpTools, ListsEighteenToolsSortedByName) {
  auto tools = TerminalToolServer::list_tools();
  ASSERT_EQ(tools.size(), 18u);
  EXPECT_EQ(tools.front().name, "add_host");
  EXPECT_EQ(tools.back().name, "update_terminal_label");
  // Strictly less, so a duplicate name fails as well as a wrong order.
  for (std::size_t i = 1; i < tools.size(); ++i) EXPECT_LT(tools[i - 1].name, tools[i].name);
  for (const auto& t : tools) {
    json j = t.to_json();
    EXPECT_EQ(j.size(), 3u) << t.name;
    EXPECT_EQ(j["inputSchema"]["type"], "object") << t.name;
  }
  auto send = TerminalToolServer::get_tool("send_keys");
  ASSERT_TRUE(send);
  EXPECT_EQ(send->description.substr(0, 32), "Send keystrokes to a terminal ta");
  EXPECT_EQ(send->input_schema["title"], "SendKeysInput");
  // Lookup is by exact name; a hyphen in place of the underscore finds nothing.
  EXPECT_FALSE(TerminalToolServer::get_tool("send-keys"));
}

// Each case pairs the call with the record relayed and the line logged. Omitted optional fields
// are relayed as null, not dropped, while an empty notes stays "" and so remains distinct from
// null. A lines value defaults to 200 and is clamped to 1..5000: 0 becomes 1 and 100000 becomes
// 5000. The unknown kvt_auth does not reach the interface. The log shows port 22 for a host whose
// relayed port is null, and counts the text of send_keys in bytes, 2 for U+00E9.
TEST(McpTools, RelaysEachToolWithItsArguments) {
  Fixture f;
  f.renderer.set_answer([](const json&) { return RendererReply::ok({{"ok", true}}); });
  testing::LogCapture logs;
  struct Case {
    const char* params;
    const char* relayed;
    const char* log;
  } cases[] = {
      {R"({"name":"list_hosts"})", R"({})", "[OpencodeMcp] tool:list_hosts"},
      {R"({"name":"add_host","arguments":{"label":"web","address":"10.0.0.5"}})",
       R"({"label":"web","address":"10.0.0.5","port":null,"username":null,"tags":null,"notes":null,"os":null,
           "startup_commands":null})",
       "[OpencodeMcp] tool:add_host label:web address:10.0.0.5:22"},
      {R"({"name":"update_host","arguments":{"host_id":"h","notes":"","startup_commands":[{"command":"htop"}]}})",
       R"({"host_id":"h","label":null,"address":null,"port":null,"username":null,"tags":null,"notes":"","os":null,
           "startup_commands":[{"name":"","command":"htop"}]})",
       "[OpencodeMcp] tool:update_host host_id:h"},
      {R"({"name":"read_terminal_buffer","arguments":{"session_id":"s"}})", R"({"session_id":"s","lines":200})",
       "[OpencodeMcp] tool:read_terminal_buffer session_id:s lines:200"},
      {R"({"name":"read_terminal_buffer","arguments":{"session_id":"s","lines":0}})", R"({"session_id":"s","lines":1})",
       "[OpencodeMcp] tool:read_terminal_buffer session_id:s lines:1"},
      {R"({"name":"read_terminal_buffer","arguments":{"session_id":"s","lines":100000}})",
       R"({"session_id":"s","lines":5000})", "[OpencodeMcp] tool:read_terminal_buffer session_id:s lines:5000"},
      {R"({"name":"send_keys","arguments":{"session_id":"s","text":"\u00e9"}})",
       R"({"session_id":"s","text":"\u00e9","append_newline":false})",
       "[OpencodeMcp] tool:send_keys session_id:s bytes:2 append_newline:false"},
      {R"({"name":"update_port_forward","arguments":{"forward_id":"pf-1"}})",
       R"({"forward_id":"pf-1","local_port":null,"remote_host":null,"remote_port":null})",
       "[OpencodeMcp] tool:update_port_forward forward_id:pf-1"},
      {R"({"name":"create_port_forward","arguments":{"session_id":"s","local_port":8080,"remote_host":"db","remote_port":5432}})",
       R"({"session_id":"s","local_port":8080,"remote_host":"db","remote_port":5432})",
       "[OpencodeMcp] tool:create_port_forward session_id:s local_port:8080 remote:db:5432"},
      {R"({"name":"create_tmux_session","arguments":{"name":"n","host_id":"h","kvt_auth":true,"attach":true}})",
       R"({"name":"n","host_id":"h","cwd":null,"startup_command":null,"launch_claude":null,"launch_opencode":null,
           "opencode_major":null,"launch_kescode":null,"launch_codex":null,"launch_pi":null,"attach":true,
           "background_subagents":null,"auto_approve_permissions":null,"kescode_beta":null,"kescode_alpha":null,
           "kescode_pure_async":null})",
       "[OpencodeMcp] tool:create_tmux_session name:n host_id:h"},
      {R"({"name":"rename_tmux_session","arguments":{"record_id":"r","name":"x"}})", R"({"record_id":"r","name":"x"})",
       "[OpencodeMcp] tool:rename_tmux_session record_id:r"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.params);
    // The message is evaluated only when the assertion fails, which matters because error() may
    // not be read from a result that holds a value.
    ASSERT_TRUE(r) << c.params << ": " << r.error().message;
    // Compared as parsed JSON, so member order and the line breaks in the literals do not count.
    EXPECT_EQ(f.last_args(), json::parse(c.relayed)) << c.params;
    EXPECT_TRUE(logs.contains(std::string("INFO ") + c.log)) << c.log;
  }
}

// An answer of the interface becomes one text item holding its JSON with the members sorted by
// name and U+00E9 unescaped. "created":false is still a successful call with isError false; only a
// failure reply turns into an error.
TEST(McpTools, ShapesAnswersAndFailures) {
  Fixture f;
  f.renderer.set_answer([](const json& req) -> std::optional<RendererReply> {
    if (req["tool"] == "send_keys") return RendererReply::failure("no terminal session with id \"x\"");
    return RendererReply::ok(json::parse(R"({"reason":"user denied","created":false,"note":"caf\u00e9"})"));
  });
  auto ok = f.call(R"({"name":"add_host","arguments":{"label":"a","address":"b"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(
      *ok,
      json::parse(
          R"({"content":[{"type":"text","text":"{\"created\":false,\"note\":\"caf\u00e9\",\"reason\":\"user denied\"}"}],"isError":false})"));

  // The renderer's failure keeps its message under -32603. The -32602 cases stop earlier: names
  // are case-sensitive, absent arguments count as lacking the required field, and the string "22"
  // is not converted to a port.
  struct Case {
    const char* params;
    int code;
    const char* message;
  } cases[] = {
      {R"({"name":"send_keys","arguments":{"session_id":"x","text":"ls"}})", -32603,
       "no terminal session with id \"x\""},
      {R"({"name":"List_hosts"})", -32602, "tool not found"},
      {R"({"name":"delete_host"})", -32602, "failed to deserialize parameters: missing field `host_id`"},
      {R"({"name":"add_host","arguments":{"label":"a","address":"b","port":"22"}})", -32602,
       "failed to deserialize parameters: invalid type: string \"22\", expected u16"},
  };
  // Taken after the add_host call, so the final check counts only what the loop relays.
  std::size_t relayed = f.renderer.requests().size();
  for (const auto& c : cases) {
    auto r = f.call(c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().code, c.code) << c.params;
    EXPECT_EQ(r.error().message, c.message) << c.params;
  }
  EXPECT_EQ(f.renderer.requests().size(), relayed + 1) << "only send_keys reaches the interface";
}

// Of the four forwards only the active and error ones are listed; stopped and disconnected are
// left out. The unknown argument x does not fail the call.
TEST(McpTools, ListsLivePortForwardsWithoutTheInterface) {
  Fixture f;
  testing::LogCapture logs;
  auto empty = f.call(R"({"name":"list_port_forwards"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["content"][0]["text"], "[]");
  f.forwards = {{"pf-1", "s1", "local", 8080, "db", 5432, "active"},
                {"pf-2", "s1", "local", 8081, "db", 5433, "error"},
                {"pf-3", "s1", "local", 8082, "db", 5434, "stopped"},
                {"pf-4", "s2", "local", 8083, "db", 5435, "disconnected"}};
  auto r = f.call(R"({"name":"list_port_forwards","arguments":{"x":1}})");
  ASSERT_TRUE(r);
  // Here the result is a string, so member order and spacing count too.
  EXPECT_EQ(
      (*r)["content"][0]["text"],
      R"([{"id":"pf-1","ssh_id":"s1","forward_type":"local","local_port":8080,"remote_host":"db","remote_port":5432,"status":"active"},)"
      R"({"id":"pf-2","ssh_id":"s1","forward_type":"local","local_port":8081,"remote_host":"db","remote_port":5433,"status":"error"}])");
  // The count is taken after filtering: 2, not 4.
  EXPECT_TRUE(logs.contains("INFO [OpencodeMcp] tool:list_port_forwards count:2"));
  EXPECT_TRUE(f.renderer.requests().empty());
}

}  // namespace
}  // namespace kt

/*
 * Answers the JSON-RPC messages of an MCP client and turns tool calls into requests to a bridge. A
 * message enters at handle, which answers initialize, ping and tools/list directly and sends
 * tools/call through call_tool, where the arguments are decoded against the tool's record. The
 * decoded record goes to run, which logs the call, shapes the arguments and passes them to relay;
 * list_port_forwards alone is answered from the shared state without the bridge. Both paths end in
 * text_result, so a client receives the data as JSON text inside a content item. Failures travel
 * back as McpError and become JSON-RPC errors in handle.
 */
#include "app/services/mcp/mcp_tools.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/env/app_identity.hpp"
#include "app/services/mcp/mcp_params.hpp"
#include "app/services/mcp/mcp_texts.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using Json = nlohmann::json;

// A client asking for one of these gets the same version back from initialize; with anything else
// it gets kMcpProtocolVersion.
constexpr std::string_view kKnownProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// A missing or non-string value gives an empty string, so log lines can ask for a field without
// checking it first.
std::string text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every field of the record, null where the call gave none, in the record's decoded form.
Json all_fields(std::string_view tool, const Json& record) {
  Json out = Json::object();
  // The lookup result is dereferenced unchecked, so the tool must have a record; call_tool makes
  // sure of that before run gets here. Keys outside the record's fields are dropped.
  for (const auto& f : mcp::record_for_tool(tool)->fields) {
    auto it = record.find(std::string(f.name));
    out[std::string(f.name)] = it == record.end() ? Json(nullptr) : *it;
  }
  return out;
}

// With the strict handler, dump throws on invalid UTF-8 instead of replacing or skipping bytes;
// the catch turns that into an ordinary failure.
Result<std::string> compact(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Json text_result(std::string text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", false}};
}

Json rpc_result(const Json& id, Json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

Json rpc_error(const Json& id, int code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

}  // namespace

Json McpToolRecord::to_json() const {
  return {{"name", name}, {"description", description}, {"inputSchema", input_schema}};
}

TerminalToolServer::TerminalToolServer(std::shared_ptr<McpToolState> state) : state_(std::move(state)) {}

Json TerminalToolServer::initialize(const Json& params) {
  {
    std::lock_guard lk(mu_);
    // The first initialize wins: later ones are still answered in full but leave the stored params
    // alone.
    if (!peer_) peer_ = params;
  }
  std::string version(kMcpProtocolVersion);
  if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
    for (auto v : kKnownProtocolVersions)
      if (v == it->get<std::string>()) version = std::string(v);
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", Json::object()}}},
          {"serverInfo", {{"name", std::string(kMcpServerName)}, {"version", std::string(kAppVersion)}}},
          {"instructions", mcp::kInstructions}};
}

// Sorted by name, so the order of kToolTexts doesn't reach the client. Every entry there needs a
// record of the same name, as the lookup is dereferenced unchecked.
std::vector<McpToolRecord> TerminalToolServer::list_tools() {
  std::vector<McpToolRecord> out;
  for (const auto& t : mcp::kToolTexts)
    out.push_back({std::string(t.name), std::string(t.description), mcp::input_schema(*mcp::record_for_tool(t.name))});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::optional<McpToolRecord> TerminalToolServer::get_tool(std::string_view name) {
  for (const auto& t : mcp::kToolTexts)
    if (t.name == name)
      return McpToolRecord{std::string(t.name), std::string(t.description),
                           mcp::input_schema(*mcp::record_for_tool(t.name))};
  return std::nullopt;
}

std::expected<Json, McpError> TerminalToolServer::call_tool(const Json& params, const json::RepeatedKeys* repeats) {
  // Params that aren't an object, or a name that isn't a string, leave the name empty instead of
  // throwing, and the record lookup then decides.
  std::string name = params.is_object() && params.contains("name") && params["name"].is_string()
                         ? params["name"].get<std::string>()
                         : std::string();
  const mcp::RecordSpec* record = mcp::record_for_tool(name);
  if (!record) return std::unexpected(McpError{kInvalidParams, "tool not found"});
  const Json* args = nullptr;
  // An explicit null for arguments counts as none given: args stays a null pointer in both cases.
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) args = &*it;
  auto decoded = mcp::decode_record(*record, args, repeats);
  if (!decoded)
    return std::unexpected(McpError{kInvalidParams, "failed to deserialize parameters: " + decoded.error().message});
  return run(name, *decoded);
}

// Expects r as decode_record left it. Optional fields are tested with contains and then read with
// get, which would throw on a null, and the ports of create_port_forward are read with no test at
// all.
std::expected<Json, McpError> TerminalToolServer::run(std::string_view tool, const Json& r) {
  constexpr const char* kTag = "[OpencodeMcp] tool:";
  if (tool == "list_port_forwards") return list_port_forwards();
  if (tool == "list_hosts" || tool == "list_terminals" || tool == "list_tmux_sessions") {
    LOG_INFO("{}{}", kTag, tool);
    return relay(tool, Json::object());
  }
  if (tool == "add_host" || tool == "update_host") {
    if (tool == "add_host") {
      // The 22 is for the log line only. A call without a port logs 22, while all_fields relays
      // null for the absent field.
      auto port = r.contains("port") ? r["port"].get<std::uint32_t>() : 22u;
      LOG_INFO("{}add_host label:{} address:{}:{}", kTag, text_of(r, "label"), text_of(r, "address"), port);
    } else {
      LOG_INFO("{}update_host host_id:{}", kTag, text_of(r, "host_id"));
    }
    Json args = all_fields(tool, r);
    // The text is thrown away; this is a trial run that rejects arguments which can't be
    // serialized before the bridge sees them.
    if (auto text = compact(args); !text)
      return std::unexpected(
          McpError{kInternalError, fmt::format("serialize {} args: {}", tool, text.error().message)});
    return relay(tool, std::move(args));
  }
  if (tool == "read_terminal_buffer") {
    std::uint32_t lines = r.contains("lines") ? r["lines"].get<std::uint32_t>() : 200u;
    // Absent gives 200, 0 becomes 1 and 9000 becomes 5000. The bridge receives the clamped number,
    // not the one the client sent.
    lines = std::clamp<std::uint32_t>(lines, 1, 5000);
    LOG_INFO("{}read_terminal_buffer session_id:{} lines:{}", kTag, text_of(r, "session_id"), lines);
    return relay(tool, {{"session_id", text_of(r, "session_id")}, {"lines", lines}});
  }
  if (tool == "send_keys") {
    // Absent means false, and the relayed arguments carry a definite flag instead of null.
    bool newline = r.contains("append_newline") && r["append_newline"].get<bool>();
    std::string text = text_of(r, "text");
    // Only the size of the text is logged, which keeps the typed content out of the log.
    LOG_INFO("{}send_keys session_id:{} bytes:{} append_newline:{}", kTag, text_of(r, "session_id"), text.size(),
             newline);
    return relay(tool, {{"session_id", text_of(r, "session_id")}, {"text", text}, {"append_newline", newline}});
  }
  Json args = all_fields(tool, r);
  if (tool == "delete_host" || tool == "open_terminal_tab") {
    LOG_INFO("{}{} host_id:{}", kTag, tool, text_of(r, "host_id"));
  } else if (tool == "update_terminal_label") {
    LOG_INFO("{}update_terminal_label session_id:{} label:{}", kTag, text_of(r, "session_id"), text_of(r, "label"));
  } else if (tool == "create_port_forward") {
    LOG_INFO("{}create_port_forward session_id:{} local_port:{} remote:{}:{}", kTag, text_of(r, "session_id"),
             r["local_port"].get<std::uint32_t>(), text_of(r, "remote_host"), r["remote_port"].get<std::uint32_t>());
  } else if (tool == "update_port_forward" || tool == "delete_port_forward") {
    LOG_INFO("{}{} forward_id:{}", kTag, tool, text_of(r, "forward_id"));
  } else if (tool == "create_tmux_session") {
    LOG_INFO("{}create_tmux_session name:{} host_id:{}", kTag, text_of(r, "name"), text_of(r, "host_id"));
  } else {
    // Any tool without a branch of its own ends up here; if its record has no record_id, the log
    // shows an empty one.
    LOG_INFO("{}{} record_id:{}", kTag, tool, text_of(r, "record_id"));
  }
  return relay(tool, std::move(args));
}

// A missing bridge, a failed bridge call and a reply that can't be serialized all come back as
// kInternalError, told apart by their message.
std::expected<Json, McpError> TerminalToolServer::relay(std::string_view tool, Json args) {
  if (!state_ || !state_->bridge) return std::unexpected(McpError{kInternalError, "renderer bridge not available"});
  auto answer = state_->bridge->call(state_->emit, tool, std::move(args));
  if (!answer) return std::unexpected(McpError{kInternalError, answer.error().message});
  auto text = compact(*answer);
  if (!text)
    return std::unexpected(McpError{kInternalError, fmt::format("serialize {} reply: {}", tool, text.error().message)});
  return text_result(std::move(*text));
}

std::expected<Json, McpError> TerminalToolServer::list_port_forwards() {
  // Without a state or a list_forwards callback the list is empty and the client gets "[]", not an
  // error as in relay.
  std::vector<PortForward> all = state_ && state_->list_forwards ? state_->list_forwards() : std::vector<PortForward>{};
  // ordered_json keeps the keys in the order written below, starting with id; plain Json would
  // sort them by name.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& f : all) {
    // Ended forwards are left out, so the count logged below covers the listed rows only.
    if (f.status == "stopped" || f.status == "disconnected") continue;
    rows.push_back({{"id", f.id},
                    {"ssh_id", f.ssh_id},
                    {"forward_type", f.forward_type},
                    {"local_port", f.local_port},
                    {"remote_host", f.remote_host},
                    {"remote_port", f.remote_port},
                    {"status", f.status}});
  }
  std::string text;
  try {
    text = rows.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(McpError{kInternalError, fmt::format("serialize port forward list: {}", e.what())});
  }
  LOG_INFO("[OpencodeMcp] tool:list_port_forwards count:{}", rows.size());
  return text_result(std::move(text));
}

std::optional<Json> TerminalToolServer::handle(const Json& message, const json::RepeatedKeys* repeats) {
  if (!message.is_object() || !message.contains("method")) return std::nullopt;  // a response: nothing waits for one
  const Json id = message.value("id", Json());
  // Only the presence of the key counts: a message with "id": null passes and is answered with a
  // null id.
  if (!message.contains("id")) return std::nullopt;  // notifications need no answer
  const std::string method = message["method"].is_string() ? message["method"].get<std::string>() : std::string();
  static const Json empty = Json::object();
  // Both branches are const Json lvalues, so params refers to the message or to the static object
  // without a copy. Params of another kind, such as an array, are treated as empty.
  const Json& params = message.contains("params") && message["params"].is_object() ? message["params"] : empty;
  if (method == "initialize") return rpc_result(id, initialize(params));
  if (method == "ping") return rpc_result(id, Json::object());
  if (method == "tools/list") {
    Json tools = Json::array();
    for (const auto& t : list_tools()) tools.push_back(t.to_json());
    return rpc_result(id, {{"tools", std::move(tools)}});
  }
  if (method == "tools/call") {
    auto r = call_tool(params, repeats);
    // A failed tool call is sent as a JSON-RPC error, not as a result with isError set;
    // text_result writes false there every time.
    if (!r) return rpc_error(id, r.error().code, r.error().message);
    return rpc_result(id, std::move(*r));
  }
  return rpc_error(id, -32601, "Method not found");
}

}  // namespace kt

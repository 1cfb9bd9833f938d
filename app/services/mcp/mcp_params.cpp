#include "app/services/mcp/mcp_params.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace kt::mcp {
namespace {

constexpr std::string_view kStartupCommand = "McpStartupCommand";

struct ToolRecord {
  std::string_view tool;
  RecordSpec record;
};

const ToolRecord kToolRecords[] = {
    {"list_hosts", {"ListHostsInput", {}}},
    {"list_terminals", {"ListTerminalsInput", {}}},
    {"open_terminal_tab", {"OpenTerminalTabInput", kOpenTerminalTabInputFields}},
    {"read_terminal_buffer", {"ReadTerminalBufferInput", kReadTerminalBufferInputFields}},
    {"send_keys", {"SendKeysInput", kSendKeysInputFields}},
    {"update_terminal_label", {"UpdateTerminalLabelInput", kUpdateTerminalLabelInputFields}},
    {"list_port_forwards", {"ListPortForwardsInput", {}}},
    {"create_port_forward", {"CreatePortForwardInput", kCreatePortForwardInputFields}},
    {"update_port_forward", {"UpdatePortForwardInput", kUpdatePortForwardInputFields}},
    {"delete_port_forward", {"DeletePortForwardInput", kDeletePortForwardInputFields}},
    {"add_host", {"AddHostInput", kAddHostInputFields}},
    {"update_host", {"UpdateHostInput", kUpdateHostInputFields}},
    {"delete_host", {"DeleteHostInput", kDeleteHostInputFields}},
    {"list_tmux_sessions", {"ListTmuxSessionsInput", {}}},
    {"attach_tmux_session", {"AttachTmuxSessionInput", kAttachTmuxSessionInputFields}},
    {"create_tmux_session", {"CreateTmuxSessionInput", kCreateTmuxSessionInputFields}},
    {"rename_tmux_session", {"RenameTmuxSessionInput", kRenameTmuxSessionInputFields}},
    {"delete_tmux_session", {"DeleteTmuxSessionInput", kDeleteTmuxSessionInputFields}},
};

const RecordSpec kStartupCommandRecord{kStartupCommand, kMcpStartupCommandFields};

bool optional(const FieldSpec& f) { return f.presence != Presence::Required; }

Json type_of(std::string_view base, bool nullable) {
  if (!nullable) return std::string(base);
  return Json::array({std::string(base), "null"});
}

Json field_schema(const FieldSpec& f) {
  // A startup command's name is optional but decodes to "" when absent, so it stays a plain string.
  bool nullable = optional(f) && f.presence != Presence::OptionalEmptyDefault;
  Json s = Json::object();
  switch (f.type) {
    case FieldType::Text: s["type"] = type_of("string", nullable); break;
    case FieldType::Flag: s["type"] = type_of("boolean", nullable); break;
    case FieldType::U8:
      s = {{"type", type_of("integer", nullable)}, {"format", "uint8"}, {"minimum", 0}, {"maximum", 255}};
      break;
    case FieldType::U16:
      s = {{"type", type_of("integer", nullable)}, {"format", "uint16"}, {"minimum", 0}, {"maximum", 65535}};
      break;
    case FieldType::U32: s = {{"type", type_of("integer", nullable)}, {"format", "uint32"}, {"minimum", 0}}; break;
    case FieldType::TextList: s = {{"type", type_of("array", nullable)}, {"items", {{"type", "string"}}}}; break;
    case FieldType::StartupCommands:
      s = {{"type", type_of("array", nullable)}, {"items", {{"$ref", "#/$defs/McpStartupCommand"}}}};
      break;
  }
  s["description"] = std::string(f.description);
  if (f.presence == Presence::OptionalNullDefault) s["default"] = nullptr;
  if (f.presence == Presence::OptionalEmptyDefault) s["default"] = "";
  return s;
}

// "type", "properties" and "required" of a record; the last two only when they have members.
Json object_schema(const RecordSpec& r, bool* refers_to_startup) {
  Json s = {{"type", "object"}};
  for (const auto& f : r.fields) {
    s["properties"][std::string(f.name)] = field_schema(f);
    if (!optional(f)) s["required"].push_back(std::string(f.name));
    if (f.type == FieldType::StartupCommands && refers_to_startup) *refers_to_startup = true;
  }
  return s;
}

Json build_schema(const RecordSpec& r) {
  bool refers = false;
  Json s = object_schema(r, &refers);
  s["title"] = std::string(r.name);
  s["$schema"] = std::string(kSchemaDialect);
  if (refers) {
    Json def = object_schema(kStartupCommandRecord, nullptr);
    def["description"] = kStartupCommandDescription;
    s["$defs"][std::string(kStartupCommand)] = std::move(def);
  }
  return s;
}

Result<Json> decode_value(const FieldSpec& f, const Json& v, const json::RepeatedKeys* repeats);

Status refuse_repeats(const RecordSpec& r, const Json& object, const json::RepeatedKeys* repeats) {
  if (!repeats) return ok();
  if (const auto* keys = repeats->of(object)) {
    for (const auto& k : *keys)
      for (const auto& f : r.fields)
        if (f.name == k) return fail(json::duplicate_field(k));
  }
  return ok();
}

// Object form: members are read in key order (a wrong type is reported before a missing key);
// then the required fields are checked in declaration order.
Result<Json> decode_object(const RecordSpec& r, const Json& object, const json::RepeatedKeys* repeats) {
  if (auto st = refuse_repeats(r, object, repeats); !st) return std::unexpected(st.error());
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const FieldSpec* f = nullptr;
    for (const auto& c : r.fields)
      if (c.name == it.key()) f = &c;
    if (!f) continue;
    if (it.value().is_null() && optional(*f)) continue;
    auto v = decode_value(*f, it.value(), repeats);
    if (!v) return std::unexpected(v.error());
    out[it.key()] = std::move(*v);
  }
  for (const auto& f : r.fields) {
    if (out.contains(std::string(f.name))) continue;
    if (!optional(f)) return fail(json::Record::missing_field(f.name));
    if (f.presence == Presence::OptionalEmptyDefault) out[std::string(f.name)] = "";
  }
  return out;
}

std::string startup_length(std::size_t n) {
  return fmt::format("invalid length {}, expected struct {} with 2 or 3 elements", n, kStartupCommand);
}

// One startup command: an object, or [name, command] / [name, command, singleton].
Result<Json> decode_startup_command(const Json& v, const json::RepeatedKeys* repeats) {
  if (v.is_object()) return decode_object(kStartupCommandRecord, v, repeats);
  if (!v.is_array()) return fail(json::invalid_type(v, fmt::format("struct {}", kStartupCommand)));
  if (v.size() < 2 || v.size() > 3) return fail(startup_length(v.size()));
  auto name = json::decode<std::string>(v[0]);
  if (!name) return std::unexpected(name.error());
  auto command = json::decode<std::string>(v[1]);
  if (!command) return std::unexpected(command.error());
  Json out = {{"name", *name}, {"command", *command}};
  if (v.size() == 3) {
    auto singleton = json::decode<std::optional<bool>>(v[2]);
    if (!singleton) return std::unexpected(singleton.error());
    if (*singleton) out["singleton"] = **singleton;
  }
  return out;
}

template <typename T>
Result<Json> as_json(const Json& v) {
  auto r = json::decode<T>(v);
  if (!r) return std::unexpected(r.error());
  return Json(*r);
}

Result<Json> decode_value(const FieldSpec& f, const Json& v, const json::RepeatedKeys* repeats) {
  switch (f.type) {
    case FieldType::Text: return as_json<std::string>(v);
    case FieldType::Flag: return as_json<bool>(v);
    case FieldType::U8: return as_json<std::uint8_t>(v);
    case FieldType::U16: return as_json<std::uint16_t>(v);
    case FieldType::U32: return as_json<std::uint32_t>(v);
    case FieldType::TextList: return as_json<std::vector<std::string>>(v);
    case FieldType::StartupCommands: {
      if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
      Json out = Json::array();
      for (const auto& e : v) {
        auto c = decode_startup_command(e, repeats);
        if (!c) return std::unexpected(c.error());
        out.push_back(std::move(*c));
      }
      return out;
    }
  }
  return fail("unsupported field type");
}

}  // namespace

const RecordSpec* record_for_tool(std::string_view tool) {
  for (const auto& t : kToolRecords)
    if (t.tool == tool) return &t.record;
  return nullptr;
}

const Json& input_schema(const RecordSpec& record) {
  static std::mutex mu;
  static std::map<std::string, Json, std::less<>> cache;
  std::lock_guard lk(mu);
  auto it = cache.find(record.name);
  if (it == cache.end()) it = cache.emplace(std::string(record.name), build_schema(record)).first;
  return it->second;
}

Result<Json> decode_record(const RecordSpec& record, const Json* arguments, const json::RepeatedKeys* repeats) {
  static const Json empty = Json::object();
  const Json& args = arguments ? *arguments : empty;
  if (!args.is_object()) return fail(json::invalid_type(args, fmt::format("struct {}", record.name)));
  return decode_object(record, args, repeats);
}

}  // namespace kt::mcp

/*
 * Pins the input schemas and the decoding of call arguments to literal JSON and exact error
 * messages. The schema test reads cached schemas directly, while the table-driven tests send
 * request text through decode_text, so parsing, repeat tracking and decoding run together as they
 * do for a call. Each table row holds either the decoded record or the error text, and a flag says
 * which. A change of wording in a decoder message therefore fails here just as a change of
 * behaviour does.
 */
#include "app/services/mcp/mcp_params.hpp"

#include <gtest/gtest.h>

namespace kt::mcp {
namespace {

// Throws on malformed text, so a typing slip in an expected literal fails the test instead of
// comparing as some other value. Object comparison ignores the order of keys, but the order within
// arrays such as "required" counts.
Json parse(std::string_view text) { return Json::parse(text); }

// Decodes like the server does: from the request text, noting repeated keys.
Result<Json> decode_text(std::string_view tool, std::string_view args_text) {
  // A parsed object holds a key once, so a repeat can be seen only through this record. The parser
  // fills it and decode_record reads it, hence one object for both.
  json::RepeatedKeys repeats;
  json::ParseOptions po;
  po.note_repeats = &repeats;
  auto v = json::parse(args_text, po);
  if (!v) return std::unexpected(v.error());
  // The record is dereferenced unchecked: a row must name a real tool, since an unknown name gives
  // nullptr.
  return decode_record(*record_for_tool(tool), &*v, &repeats);
}

TEST(McpParams, SchemasMatchTheirRecords) {
  // Whole schemas are compared, so an extra keyword fails as surely as a missing one.
  EXPECT_EQ(input_schema(*record_for_tool("delete_host")),
            parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"DeleteHostInput",
                      "type":"object","required":["host_id"],
                      "properties":{"host_id":{"type":"string","description":"Host id to delete (from `list_hosts`)."}}})"));
  // A record without fields leaves out both "properties" and "required" instead of giving them
  // empty.
  EXPECT_EQ(
      input_schema(*record_for_tool("list_hosts")),
      parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"ListHostsInput","type":"object"})"));

  const Json& add = input_schema(*record_for_tool("add_host"));
  EXPECT_EQ(add["required"], parse(R"(["label","address"])"));
  // The count keeps the loop from passing without having checked anything: exactly six properties
  // of add_host must carry a default, and each of those must be null.
  int defaults = 0;
  for (auto& [k, p] : add["properties"].items())
    if (p.contains("default")) {
      EXPECT_TRUE(p["default"].is_null()) << k;
      ++defaults;
    }
  EXPECT_EQ(defaults, 6);
  // The type pair admits null, and the bounds are those of an unsigned 16-bit number, matching the
  // decoder's refusal of 70000 and -1 in the next test.
  EXPECT_EQ(add["properties"]["port"],
            parse(R"({"type":["integer","null"],"format":"uint16","minimum":0,"maximum":65535,
                      "default":null,"description":"SSH port. Defaults to 22."})"));
  EXPECT_EQ(add["properties"]["startup_commands"]["items"], parse(R"({"$ref":"#/$defs/McpStartupCommand"})"));
  const Json& def = add["$defs"]["McpStartupCommand"];
  EXPECT_EQ(def["required"], parse(R"(["command"])"));
  EXPECT_EQ(def["properties"]["name"]["type"], "string");
  // An omitted name has the default "", not null, which agrees with the decoder filling in an
  // empty name for {"command":"htop"}.
  EXPECT_EQ(def["properties"]["name"]["default"], "");
  EXPECT_EQ(def["properties"]["singleton"]["type"], parse(R"(["boolean","null"])"));
  EXPECT_FALSE(def.contains("title"));

  const Json& tmux = input_schema(*record_for_tool("create_tmux_session"));
  EXPECT_EQ(tmux["required"], parse(R"(["name","host_id"])"));
  // Unlike add_host, this record shows no default on its optional fields; they are optional only
  // by being absent from "required".
  for (auto& [k, p] : tmux["properties"].items()) EXPECT_FALSE(p.contains("default")) << k;
  EXPECT_EQ(tmux["properties"]["opencode_major"]["maximum"], 255);
  // A 32-bit field shows no upper bound, whereas the 8-bit opencode_major above stops at 255.
  EXPECT_FALSE(input_schema(*record_for_tool("read_terminal_buffer"))["properties"]["lines"].contains("maximum"));
  // Tool names are matched with regard to case.
  EXPECT_EQ(record_for_tool("list_Hosts"), nullptr);
}

TEST(McpParams, DecodesStrictlyByJsonType) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;  // the decoded record, or the error message
    bool ok;
  } cases[] = {
      {"list_hosts", R"({})", R"({})", true},
      {"list_hosts", R"({"verbose":true})", R"({})", true},
      {"delete_host", R"({"hostId":"h1"})", "missing field `host_id`", false},
      {"delete_host", R"({"host_id":null})", "invalid type: null, expected a string", false},
      {"add_host", R"({"label":"a","address":"b","port":null})", R"({"label":"a","address":"b"})", true},
      {"add_host", R"({"label":"a","address":"b","port":0})", R"({"label":"a","address":"b","port":0})", true},
      {"add_host", R"({"label":"a","address":"b","port":70000})", "invalid value: integer `70000`, expected u16",
       false},
      {"add_host", R"({"label":"a","address":"b","port":-1})", "invalid value: integer `-1`, expected u16", false},
      {"add_host", R"({"label":"a","address":"b","port":22.5})", "invalid type: floating point `22.5`, expected u16",
       false},
      {"add_host", R"({"label":"a","address":"b","port":22.0})", "invalid type: floating point `22.0`, expected u16",
       false},
      {"add_host", R"({"label":"a","address":"b","port":"22"})", "invalid type: string \"22\", expected u16", false},
      // A wrong type is reported before a missing field.
      {"add_host", R"({"port":"22"})", "invalid type: string \"22\", expected u16", false},
      {"add_host", R"({"address":"b"})", "missing field `label`", false},
      {"update_host", R"({"host_id":"h","notes":"","tags":[]})", R"({"host_id":"h","notes":"","tags":[]})", true},
      {"update_host", R"({"host_id":"h","tags":["a",1]})", "invalid type: integer `1`, expected a string", false},
      {"create_tmux_session", R"({"name":"n","host_id":"h","opencode_major":300})",
       "invalid value: integer `300`, expected u8", false},
      {"create_tmux_session", R"({"name":"n","host_id":"h","opencode_major":3,"kvt_auth":true})",
       R"({"name":"n","host_id":"h","opencode_major":3})", true},
      {"read_terminal_buffer", R"({"session_id":"s","lines":100000})", R"({"session_id":"s","lines":100000})", true},
      {"read_terminal_buffer", R"({"session_id":"s","lines":-5})", "invalid value: integer `-5`, expected u32", false},
      {"send_keys", R"({"session_id":"s","text":"","append_newline":"true"})",
       "invalid type: string \"true\", expected a boolean", false},
      {"send_keys", R"({"session_id":"s","text":""})", R"({"session_id":"s","text":""})", true},
      // A declared key given twice is refused; an unknown one is skipped.
      {"delete_host", R"({"host_id":"a","host_id":"b"})", "duplicate field `host_id`", false},
      {"delete_host", R"({"host_id":"a","x":1,"x":2})", R"({"host_id":"a"})", true},
  };
  // ASSERT stops the whole test when success and failure are mixed up, because the next line would
  // read a value or an error that is not there. A mere difference in content uses EXPECT, so the
  // remaining rows still run.
  for (const auto& c : cases) {
    auto r = decode_text(c.tool, c.args);
    if (c.ok) {
      ASSERT_TRUE(r) << c.tool << " " << c.args << ": " << r.error().message;
      EXPECT_EQ(*r, parse(c.want)) << c.tool << " " << c.args;
    } else {
      ASSERT_FALSE(r) << c.tool << " " << c.args << " decoded as " << r->dump();
      EXPECT_EQ(r.error().message, c.want) << c.tool << " " << c.args;
    }
  }
  // Absent arguments decode like an empty object: fine for a tool without required fields, a
  // missing field for delete_host.
  auto none = decode_record(*record_for_tool("list_hosts"), nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::object());
  auto missing = decode_record(*record_for_tool("delete_host"), nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `host_id`");
}

TEST(McpParams, StartupCommandsDecodeFromObjectsAndArrays) {
  // A command may come as an object or as a positional array of name, command and optional
  // singleton. Both forms end as the same object, and a null singleton is dropped:
  // ["dev","c",null] gives only name and command.
  struct Case {
    const char* list;
    const char* want;
    bool ok;
  } cases[] = {
      {R"([{"command":"htop"}])", R"([{"name":"","command":"htop"}])", true},
      {R"([{"name":"x","command":"htop","singleton":false}])", R"([{"name":"x","command":"htop","singleton":false}])",
       true},
      {R"([{"command":"htop","singleton":null}])", R"([{"name":"","command":"htop"}])", true},
      {R"([["dev","tmux attach -t dev"]])", R"([{"name":"dev","command":"tmux attach -t dev"}])", true},
      {R"([["dev","c",true]])", R"([{"name":"dev","command":"c","singleton":true}])", true},
      {R"([["dev","c",null]])", R"([{"name":"dev","command":"c"}])", true},
      {R"([[]])", "invalid length 0, expected struct McpStartupCommand with 2 or 3 elements", false},
      {R"([["dev"]])", "invalid length 1, expected struct McpStartupCommand with 2 or 3 elements", false},
      {R"([["a","b",true,1]])", "invalid length 4, expected struct McpStartupCommand with 2 or 3 elements", false},
      {R"([{"name":"x"}])", "missing field `command`", false},
      {R"(["htop"])", "invalid type: string \"htop\", expected struct McpStartupCommand", false},
  };
  for (const auto& c : cases) {
    // The required label and address are supplied, so an error can come only from the list under
    // test.
    std::string args = std::string(R"({"label":"l","address":"a","startup_commands":)") + c.list + "}";
    auto r = decode_text("add_host", args);
    if (c.ok) {
      ASSERT_TRUE(r) << c.list << ": " << r.error().message;
      // If the decoder dropped the list, this lookup would insert null, which differs from the
      // expected array and fails the row.
      EXPECT_EQ((*r)["startup_commands"], parse(c.want)) << c.list;
    } else {
      ASSERT_FALSE(r) << c.list;
      EXPECT_EQ(r.error().message, c.want) << c.list;
    }
  }
}

}  // namespace
}  // namespace kt::mcp

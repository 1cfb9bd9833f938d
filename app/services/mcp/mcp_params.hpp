// The parameter records of the MCP tools: each tool's record (its fields from mcp_texts), the
// JSON Schema (draft 2020-12) shown as the tool's "inputSchema", and the strict decoding of a
// call's "arguments" before the tool's body runs. Pure; schemas are built once and cached.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/services/mcp/mcp_texts.hpp"
#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt::mcp {

using Json = nlohmann::json;

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

struct RecordSpec {
  std::string_view name;  // e.g. "AddHostInput"
  std::span<const FieldSpec> fields;
};

// The record a tool takes, or nullptr for a name that is not a tool.
const RecordSpec* record_for_tool(std::string_view tool);

// The record's input schema; the same object on every call.
const Json& input_schema(const RecordSpec& record);

// Decodes a call's arguments (nullptr when the call had none) into an object holding the given
// fields only, each in its decoded form; a startup command becomes {"name", "command"} plus
// "singleton" when it was given. Unknown keys are skipped unchecked. `repeats` (may be null)
// holds the keys that repeated in the request text; a declared key that repeated is refused.
// The error is the decoder's message ("missing field `host_id`", "invalid type: ...").
Result<Json> decode_record(const RecordSpec& record, const Json* arguments, const json::RepeatedKeys* repeats);

}  // namespace kt::mcp

// The fixed texts of the local MCP server: the instructions every client receives, the 18 tool
// descriptions (in tool-table order) and the parameter records' fields with their description
// texts (in declaration order). Constants; no state.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kt::mcp {

enum class FieldType { Text, U8, U16, U32, Flag, TextList, StartupCommands };

enum class Presence {
  Required,
  Optional,              // no "default" in the schema
  OptionalNullDefault,   // "default": null
  OptionalEmptyDefault,  // "default": "" (a startup command's name: absent decodes as "")
};

struct FieldSpec {
  std::string_view name;
  FieldType type;
  Presence presence;
  std::string_view description;
};

struct ToolText {
  std::string_view name;
  std::string_view description;
};

extern const char* const kInstructions;
extern const ToolText kToolTexts[18];
extern const char* const kStartupCommandDescription;

extern const FieldSpec kOpenTerminalTabInputFields[1];
extern const FieldSpec kReadTerminalBufferInputFields[2];
extern const FieldSpec kSendKeysInputFields[3];
extern const FieldSpec kUpdateTerminalLabelInputFields[2];
extern const FieldSpec kCreatePortForwardInputFields[4];
extern const FieldSpec kUpdatePortForwardInputFields[4];
extern const FieldSpec kDeletePortForwardInputFields[1];
extern const FieldSpec kAddHostInputFields[8];
extern const FieldSpec kUpdateHostInputFields[9];
extern const FieldSpec kDeleteHostInputFields[1];
extern const FieldSpec kAttachTmuxSessionInputFields[1];
extern const FieldSpec kCreateTmuxSessionInputFields[16];
extern const FieldSpec kRenameTmuxSessionInputFields[2];
extern const FieldSpec kDeleteTmuxSessionInputFields[1];
extern const FieldSpec kMcpStartupCommandFields[3];

}  // namespace kt::mcp

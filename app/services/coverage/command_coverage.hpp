// Command coverage: the pure functions over command documents (the snake_case wire JSON of a
// host or a snippet) that decide which members hold command text, how a stored command value
// reads back, how a document is projected for display, sealed before it is stored, and how an
// edit of the projected form is laid back over the stored document. No I/O, locks or state;
// any thread. The key is only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt::command_coverage {

using json::Json;
using Path = std::vector<PathSegment>;

inline constexpr std::string_view kUnavailable = "vault:unavailable";
inline constexpr std::string_view kCommandBodyUnavailable = "COMMAND_BODY_UNAVAILABLE";
inline constexpr std::string_view kInvalidShape = "COVERAGE_INVALID_SHAPE";
inline constexpr std::string_view kDuplicateId = "COVERAGE_DUPLICATE_ID";
inline constexpr std::string_view kScalarConflict = "COVERAGE_SCALAR_CONFLICT";
inline constexpr std::string_view kCapacityExceeded = "COVERAGE_CAPACITY_EXCEEDED";

enum class CommandState { Plaintext, Opened, Locked, Unsupported, AuthenticationFailed };
std::string_view to_string(CommandState s);

struct CommandBody {
  std::string raw;
  CommandState state = CommandState::Plaintext;
  std::optional<std::string> plaintext;

  static CommandBody read(std::string_view stored, const VaultKey* key, const Coord& coord);
  Json to_json() const;
};

// After leading Unicode white space, begins with "vault:". (`executable`, its refusal as a
// command, lives with the terminal's startup-command path.)
bool reserved(std::string_view text);

Result<std::vector<Path>> command_paths(std::string_view store, const Json& doc);
const Json* leaf(const Json& doc, const Path& path);
Status set_leaf(Json& doc, const Path& path, Json value);
// "[\"extra\",\"startup_commands\",0,\"command\"]"
std::string path_text(const Path& path);

Result<Json> project(std::string_view store, const Json& doc, const VaultKey* key);
// The same projection done on `doc` itself; on failure `doc` may be partly projected.
Status project_in_place(std::string_view store, Json& doc, const VaultKey* key);
Result<Json> preserve_startup_scalar(const Json& host_doc, const VaultKey* key);
Result<Json> seal_document(std::string_view store, const Json& doc, const VaultKey& key, bool active);
Result<Json> overlay_edit(std::string_view store, const Json& stored, const Json& edit, const VaultKey* key);
void preserve_foreign_fields(std::string_view store, const Json& source, Json& target);

}  // namespace kt::command_coverage

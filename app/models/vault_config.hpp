// VaultConfig: the local vault configuration, as stored in the vault_config row, written to
// the public sidecar file beside the database, and returned by `vault_create`. snake_case
// keys. `meta()` is its shareable VaultMeta view. Plain value; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/models/sync/vault_meta.hpp"
#include "kt/result.hpp"

namespace kt {

struct VaultConfig {
  std::string verifier;  // legacy verifier body; may be empty for format 2
  std::uint32_t timeout_minutes = 15;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::optional<std::string> vault_id;
  std::uint32_t format = 0;  // 0 or 1 legacy, 2 generation
  std::optional<KdfParams> kdf;
  std::optional<std::string> wrapped_dek;

  // Nothing without a vault id; legacy metadata for format 0/1, generation metadata otherwise.
  std::optional<VaultMeta> meta() const;
  bool operator==(const VaultConfig&) const = default;
};

// Compact, declaration order, absent options as null.
std::string to_json_text(const VaultConfig& c);
nlohmann::ordered_json to_ordered_json(const VaultConfig& c);
// From JSON text: object or positional array (at least 3 elements); duplicates refused.
Result<VaultConfig> read_vault_config_text(std::string_view text);
Result<VaultConfig> read_vault_config(const nlohmann::json& v);

}  // namespace kt

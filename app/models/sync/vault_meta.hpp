// VaultMeta and KdfParams under the names the vault code uses. The records and their one JSON
// form live with the sync wire model (app/models/wire/vault_meta.hpp); this header only maps
// the vault's names onto them, so that there is a single implementation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/models/wire/vault_meta.hpp"
#include "kt/result.hpp"

namespace kt {

using wire::extract_vault_meta;
using wire::inject_vault_meta;
using wire::KdfParams;
using wire::VaultMeta;

inline std::string to_json_text(const VaultMeta& m) { return wire::dump(wire::to_ordered_json(m)); }
inline nlohmann::json to_json_value(const VaultMeta& m) { return wire::to_json(m); }
inline nlohmann::json kdf_to_value(const std::optional<KdfParams>& k) { return wire::kdf_to_json(k); }
inline Result<KdfParams> read_kdf_params(const nlohmann::json& v) { return json::decode<KdfParams>(v); }
inline Result<VaultMeta> read_vault_meta(const nlohmann::json& v) { return json::decode<VaultMeta>(v); }

}  // namespace kt

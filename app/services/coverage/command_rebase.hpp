// Three-way rebase and fork of command documents, for coverage conflict recovery: merges base,
// mine and theirs on their opened (plain) contents and seals the result; copies a document
// under a new id with every sealed value moved to the new coordinate. Pure functions; any
// thread. The key is only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt::command_coverage {

using json::Json;
using OptJson = std::optional<Json>;

inline constexpr std::string_view kRecoveryRequired = "COVERAGE_RECOVERY_REQUIRED";

// Absent result: the record is to be deleted. `keep_mine` decides a conflict; absent, a
// conflict fails with "COVERAGE_RECOVERY_REQUIRED".
Result<OptJson> rebase_with_choice(const OptJson& base, const OptJson& mine, const OptJson& theirs,
                                   std::optional<bool> keep_mine);
Result<OptJson> rebase_document(std::string_view store, const OptJson& base, const OptJson& mine, const OptJson& theirs,
                                const VaultKey& key, std::optional<bool> keep_mine);
Result<Json> fork_document(std::string_view store, const Json& doc, const std::string& fork_id, const VaultKey& key);

}  // namespace kt::command_coverage

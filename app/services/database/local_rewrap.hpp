// Re-encryption of the vault values kept in local database text: the coordinate under which a
// column's values are sealed, and the re-wrap of one stored text (a sealed value, or JSON with
// sealed strings anywhere inside, nested JSON text included) from the old key to the new one.
// Pure functions of their inputs and the two keys; any thread.
#pragma once

#include <string>
#include <string_view>

#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/result.hpp"

namespace kt {

inline constexpr std::string_view kUntransformableText =
    "Untransformable local vault text; rotation cannot safely continue";

Coord local_coord(std::string_view table, std::string_view column, std::string_view entity_id);
// Unchanged when the text holds no sealed value, or is one value that already opens with the
// new key; JSON holding sealed values comes back compact with sorted keys.
Result<std::string> rewrap_local_text(std::string_view text, const Coord& coord, const VaultKey& old_key,
                                      const VaultKey& new_key);
Result<std::string> transform_leaf(std::string_view value, const Coord& coord, const VaultKey& old_key,
                                   const VaultKey& new_key);

}  // namespace kt

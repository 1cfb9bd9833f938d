// The vault format floor: a one-digit file beside the per-user database ("<db>.vault-floor")
// holding the lowest vault format this device still accepts. It starts at 1 (no file), is
// raised to 2 the first time generation metadata is accepted, and is never lowered, so a
// server can never talk a device back into the legacy format. No lock; blocking file I/O,
// so callers run it on an executor worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "app/models/sync/vault_meta.hpp"
#include "kt/result.hpp"

namespace kt::vault_format_floor {

// The sync error codes this check reports with (kt::Error::code); the message is the
// display text.
inline constexpr const char* kCodeDowngradeRejected = "VaultDowngradeRejected";
inline constexpr const char* kCodeServerError = "ServerError";
inline constexpr const char* kDowngradeText = "The server offered an older vault format; refusing to downgrade";

// 1 or 2; a missing file is 1.
Result<std::uint32_t> read(const std::filesystem::path& path);
// The larger of `format` and `verifier_v`, 1 when both are 0.
std::uint32_t offered_format(const VaultMeta& meta);
// Refuses metadata below the floor; raises the floor to 2 for metadata of format 2 or more.
Status accept(const std::filesystem::path& path, const VaultMeta& meta);

namespace detail {
using RenameFn = std::function<int(const char* from, const char* to)>;
// Writes "2" through a private temporary file renamed over `path`.
Status raise_to_2(const std::filesystem::path& path, const RenameFn& rename_fn);
}  // namespace detail

}  // namespace kt::vault_format_floor

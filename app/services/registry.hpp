// The host registry's command bodies: hosts, groups, identities and snippets listed with their
// sealed values opened or projected for display, written through DatabaseService under the
// sync service's local-transition lock, and each change pushed to the cloud at once. A failed
// push is only logged; the row stays pending for the sync engine. Blocking; runs on executor
// workers. No state of its own.
#pragma once

#include <optional>
#include <string>

#include "app/models/host.hpp"
#include "app/models/registry_records.hpp"
#include "app/models/wire/sync_action.hpp"
#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt {

struct AppState;

inline constexpr std::string_view kHostIdMismatch = "Host ID mismatch";
inline constexpr std::string_view kPlatformHostRefused = "Platform-granted host records cannot be saved locally";

// Pushes one action and settles what a successful push makes obsolete. Never fails.
void push_action(AppState& state, wire::SyncAction action, const std::string& op,
                 const std::optional<std::string>& host_id, bool pending_delete);

// Seals the host's command fields while the coverage policy asks for it.
Status protect_host_commands(AppState& state, Host& host);

Result<json::Json> hosts_get_all(AppState& state);
Status hosts_create(AppState& state, const Host& host);
Status hosts_update(AppState& state, const std::string& id, const Host& host);
Status hosts_delete(AppState& state, const std::string& id);
Result<std::uint32_t> hosts_purge_invalid_mesh_rows(AppState& state);

Result<json::Json> groups_get_all(AppState& state);
Status groups_create(AppState& state, const Group& group);
Status groups_delete(AppState& state, const std::string& id);
Result<json::Json> identities_get_all(AppState& state);
Status identities_create(AppState& state, const Identity& identity);
Status identities_delete(AppState& state, const std::string& id);
Result<json::Json> snippets_get_all(AppState& state);
Status snippets_create(AppState& state, const Snippet& snippet);
Status snippets_delete(AppState& state, const std::string& id);

}  // namespace kt

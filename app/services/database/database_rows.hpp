// Row mapping shared by the row modules of DatabaseService: the column lists, the readers
// that turn one result row into a record (a read failure fails the row), the list walk that
// skips unreadable rows and fails on an engine error, and the stored JSON helpers.
// Internal to app/services/database_*.cpp; callers hold the connection lock.
#pragma once

#include <string_view>
#include <vector>

#include "app/services/database/database.hpp"
#include "logger_qm.hpp"

namespace kt::db {

inline constexpr std::string_view kHostColumns =
    "id, label, address, port, group_id, identity_id, ssh_username, ssh_password, ssh_private_key, "
    "ssh_passphrase, ssh_keepalive, tags, notes, created_at, updated_at, startup_snippet_id, vault_protected, "
    "host_type, sync_status, startup_command, extra, os";

// Deletes the refusal counts of records that no longer wait on this device: a host's count
// stays while its row is pending, another's while its queued change stays. "coverage_refusal:"
// is 17 characters, then "{type}:{id}".
inline constexpr std::string_view kPruneRefusals =
    "DELETE FROM settings WHERE key GLOB 'coverage_refusal:*' AND NOT ("
    "(key GLOB 'coverage_refusal:host:*' AND substr(key, 23) IN (SELECT id FROM hosts WHERE sync_status != 0))"
    " OR ('coverage_entity_pending:' || substr(key, 18)) IN "
    "(SELECT key FROM settings WHERE key GLOB 'coverage_entity_pending:*')"
    " OR (key GLOB 'coverage_refusal:snippet:*' AND ('coverage_snippet_pending:' || substr(key, 26)) IN "
    "(SELECT key FROM settings WHERE key GLOB 'coverage_snippet_pending:*')))";

Result<HostRowView> row_to_host_view(const Stmt& st);
Result<Host> row_to_host(const Stmt& st);
Result<Group> row_to_group(const Stmt& st);
Result<Identity> row_to_identity(const Stmt& st);
Result<Snippet> row_to_snippet(const Stmt& st);

// A JSON list of strings; anything else (NULL, not JSON, another shape) gives an empty list.
std::vector<std::string> parse_text_list(const std::optional<std::string>& text);
// A JSON object; anything else gives an empty map.
ExtraMap parse_extra(const std::optional<std::string>& text);
// Compact JSON array text of a list of strings.
std::string text_list_json(const std::vector<std::string>& list);

// Walks every row; rows whose columns do not read are left out with a warning, while an error
// of the engine itself fails the call instead of passing a partial list off as complete.
template <typename T, typename Map>
Result<std::vector<T>> collect_rows(Stmt& st, Map&& map, std::string_view what) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto r = map(st);
    if (!r) {
      LOG_WARN("[DB] {} skipped unreadable row error:{}", what, r.error().message);
      continue;
    }
    out.push_back(std::move(*r));
  }
}

}  // namespace kt::db

// The schema of the per-user database and its column migration. There is no version number:
// tables are created "IF NOT EXISTS" and each later column is added only when missing, so the
// same migration runs on a new, an old and a current file, in one transaction.
#include "app/services/database/database.hpp"

#include <array>

namespace kt {

namespace {

// Tables without their later columns (snippets already has package_id and target_host_ids).
constexpr std::string_view kCreateTables = R"SQL(
CREATE TABLE IF NOT EXISTS groups (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  parent_id TEXT,
  color TEXT,
  icon TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS identities (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  username TEXT NOT NULL,
  password TEXT,
  private_key TEXT,
  passphrase TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS hosts (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  address TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 22,
  group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,
  identity_id TEXT REFERENCES identities(id) ON DELETE SET NULL,
  ssh_username TEXT NOT NULL DEFAULT '',
  ssh_password TEXT,
  ssh_private_key TEXT,
  ssh_passphrase TEXT,
  ssh_keepalive INTEGER,
  tags TEXT,
  notes TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS snippets (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  command TEXT NOT NULL,
  description TEXT,
  group_id TEXT REFERENCES groups(id) ON DELETE SET NULL,
  package_id TEXT REFERENCES snippet_packages(id) ON DELETE SET NULL,
  target_host_ids TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS snippet_packages (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vault_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  salt TEXT NOT NULL,
  verifier TEXT NOT NULL,
  timeout_minutes INTEGER NOT NULL DEFAULT 15,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS closed_tabs (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  label TEXT NOT NULL,
  cwd TEXT,
  host_id TEXT REFERENCES hosts(id) ON DELETE SET NULL,
  host_address TEXT,
  host_port INTEGER,
  tab_color TEXT,
  closed_at INTEGER NOT NULL,
  extra TEXT
);
CREATE TABLE IF NOT EXISTS opencode_workspaces (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  settings_json TEXT,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER
);
CREATE TABLE IF NOT EXISTS command_notes (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  command_id TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  color TEXT,
  sort_key TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0,
  sync_status INTEGER NOT NULL DEFAULT 0,
  base_updated_at INTEGER NOT NULL DEFAULT 0,
  extra TEXT
);
CREATE INDEX IF NOT EXISTS idx_command_notes_host_cmd ON command_notes(host_id, command_id);
CREATE TABLE IF NOT EXISTS command_note_conflicts (
  id TEXT PRIMARY KEY,
  code TEXT NOT NULL,
  theirs TEXT,
  message TEXT
);
)SQL";

struct AddedColumn {
  std::string_view table, column, definition;
};

constexpr std::array<AddedColumn, 17> kAddedColumns{{
    {"hosts", "startup_snippet_id", "TEXT"},
    {"hosts", "startup_command", "TEXT"},
    {"hosts", "os", "TEXT"},
    {"hosts", "vault_protected", "INTEGER NOT NULL DEFAULT 0"},
    {"hosts", "host_type", "TEXT NOT NULL DEFAULT 'ssh'"},
    {"snippets", "package_id", "TEXT"},
    {"snippets", "target_host_ids", "TEXT"},
    {"hosts", "sync_status", "INTEGER NOT NULL DEFAULT 0"},
    {"identities", "sync_status", "INTEGER NOT NULL DEFAULT 0"},
    {"groups", "sync_status", "INTEGER NOT NULL DEFAULT 0"},
    {"snippets", "sync_status", "INTEGER NOT NULL DEFAULT 0"},
    {"hosts", "extra", "TEXT"},
    {"identities", "extra", "TEXT"},
    {"groups", "extra", "TEXT"},
    {"snippets", "extra", "TEXT"},
    {"vault_config", "vault_id", "TEXT"},
    {"vault_config", "v2_meta", "TEXT"},
}};

}  // namespace

// One transaction: a failed write or a crash leaves the schema the file had or the new one
// whole, never tables with only some of their later columns.
Status DatabaseService::migrate() {
  std::lock_guard lock(conn_mu_);
  auto tx = TRY(db::Transaction::begin(conn_));
  if (auto r = conn_.exec(kCreateTables); !r) return failf("Failed to create tables: {}", r.error().message);
  for (const auto& c : kAddedColumns) TRY(add_column_if_not_exists(conn_, c.table, c.column, c.definition));
  if (auto r = tx.commit(); !r) return failf("Failed to migrate the schema: {}", r.error().message);
  return ok();
}

// Table and column names come only from the fixed list above, never from input.
Status DatabaseService::add_column_if_not_exists(const db::Conn& conn, std::string_view table, std::string_view column,
                                                 std::string_view definition) {
  auto st = TRY(db::Stmt::prepare(conn, fmt::format("PRAGMA table_info({})", table)));
  for (;;) {
    bool row = TRY(st.step());
    if (!row) break;
    auto name = TRY(st.text(1));
    if (name == column) return ok();
  }
  if (auto r = conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition)); !r)
    return failf("Failed to add column {}.{}: {}", table, column, r.error().message);
  return ok();
}

}  // namespace kt

// The schema and its column migration on new, old and current files.
#include <gtest/gtest.h>

#include "testing/support/database_test_util.hpp"

namespace kt {
namespace {

using namespace dbtest;
using Names = std::vector<std::string>;

// Physical column order after a migration: the CREATE TABLE columns first, then the added ones in
// the order the migration lists them. Reordering that list, or putting a new column into CREATE
// TABLE, changes what a fresh file shows and fails the tests that compare with this.
const Names kHostColumns{"id",
                         "label",
                         "address",
                         "port",
                         "group_id",
                         "identity_id",
                         "ssh_username",
                         "ssh_password",
                         "ssh_private_key",
                         "ssh_passphrase",
                         "ssh_keepalive",
                         "tags",
                         "notes",
                         "created_at",
                         "updated_at",
                         "startup_snippet_id",
                         "startup_command",
                         "os",
                         "vault_protected",
                         "host_type",
                         "sync_status",
                         "extra"};

// Pins the exact layout of a new file, so a table, index or column added to the schema must be
// added here too.
TEST(DatabaseSchema, FreshFileHasEveryTableIndexAndColumnInOrder) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  EXPECT_EQ(*column(*db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (Names{"closed_tabs", "command_note_conflicts", "command_notes", "groups", "hosts", "identities",
                   "opencode_workspaces", "settings", "snippet_packages", "snippets", "vault_config"}));
  // The filter drops the indexes SQLite makes itself for primary keys and UNIQUE columns, which
  // are named sqlite_autoindex_ and so on.
  EXPECT_EQ(*column(*db, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"),
            Names{"idx_command_notes_host_cmd"});
  EXPECT_EQ(table_columns(*db, "hosts"), kHostColumns);
  EXPECT_EQ(table_columns(*db, "settings"), (Names{"key", "value"}));
  // package_id and target_host_ids stand before created_at because CREATE TABLE already has them;
  // only sync_status and extra are appended by the migration.
  EXPECT_EQ(table_columns(*db, "snippets"),
            (Names{"id", "label", "command", "description", "group_id", "package_id", "target_host_ids", "created_at",
                   "updated_at", "sync_status", "extra"}));
  EXPECT_EQ(table_columns(*db, "groups"),
            (Names{"id", "label", "parent_id", "color", "icon", "created_at", "updated_at", "sync_status", "extra"}));
  EXPECT_EQ(table_columns(*db, "vault_config"),
            (Names{"id", "salt", "verifier", "timeout_minutes", "created_at", "vault_id", "v2_meta"}));

  // Repeated migration must succeed and add nothing: each listed column is found and skipped.
  ASSERT_TRUE(db->migrate());
  ASSERT_TRUE(db->migrate());
  EXPECT_EQ(table_columns(*db, "hosts"), kHostColumns);
}

// Checks rules the engine enforces by itself. The cascades work only while foreign keys are
// switched on for the connection, since SQLite leaves them off by default.
TEST(DatabaseSchema, ConstraintsAndForeignKeysHold) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(exec(*db, "INSERT INTO vault_config(id,salt,verifier,created_at) VALUES(1,'','v',1)"));
  // The CHECK (id = 1) limits vault_config to a single row.
  EXPECT_FALSE(exec(*db, "INSERT INTO vault_config(id,salt,verifier,created_at) VALUES(2,'','v',1)"));
  ASSERT_TRUE(exec(*db, "INSERT INTO opencode_workspaces(id,label,path,created_at) VALUES('w1','a','/p',1)"));
  // A different id does not help: path is UNIQUE on its own.
  EXPECT_FALSE(exec(*db, "INSERT INTO opencode_workspaces(id,label,path,created_at) VALUES('w2','b','/p',1)"));
  // The host starts with sync_status 1 and updated_at 5, so a later change to either would show.
  // Deleting the group at the end fires ON DELETE SET NULL on the host and the snippet.
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO groups(id,label,created_at,updated_at) VALUES('g','G',1,1);"
                   "INSERT INTO hosts(id,label,address,created_at,updated_at,group_id,sync_status) "
                   "VALUES('h','H','a',1,5,'g',1);"
                   "INSERT INTO snippets(id,label,command,created_at,updated_at,group_id) VALUES('s','S','ls',1,1,'g');"
                   "INSERT INTO closed_tabs(id,type,label,closed_at,host_id) VALUES('t','ssh','L',1,'h');"
                   "DELETE FROM groups WHERE id='g';"));
  // In SQL, joining text with NULL gives NULL, so the whole expression is null once group_id is
  // cleared.
  EXPECT_EQ(*column(*db, "SELECT group_id || '/' || sync_status || '/' || updated_at FROM hosts"), Names{"<null>"});
  // The cascade touches group_id alone: the row keeps its status and time, so losing a group does
  // not by itself mark the host as edited.
  EXPECT_EQ(*column(*db, "SELECT sync_status || '/' || updated_at FROM hosts"), Names{"1/5"});
  EXPECT_EQ(*column(*db, "SELECT group_id FROM snippets"), Names{"<null>"});
  ASSERT_TRUE(exec(*db, "DELETE FROM hosts"));
  EXPECT_EQ(*column(*db, "SELECT host_id FROM closed_tabs"), Names{"<null>"});
  // Migration does not create this table; quarantine_rotation_queues does, on its first run.
  EXPECT_TRUE(column(*db, "SELECT name FROM sqlite_master WHERE name='vault_rotation_local_settings'")->empty());
}

// Builds a file by hand with an early layout, one row each in hosts and snippets, and lets opening
// it bring the columns up to date. hosts already has startup_snippet_id, so that one must be
// skipped and the others added after it.
TEST(DatabaseSchema, OldLayoutGainsNewerColumnsWithTheirDefaults) {
  DbDir dir;
  const auto path = dir / "data.db";
  ASSERT_EQ(sqlite_cli(path,
                       "CREATE TABLE groups (id TEXT PRIMARY KEY, label TEXT NOT NULL, parent_id TEXT, color TEXT, "
                       "icon TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                       "CREATE TABLE hosts (id TEXT PRIMARY KEY, label TEXT NOT NULL, address TEXT NOT NULL, port "
                       "INTEGER NOT NULL DEFAULT 22, group_id TEXT, identity_id TEXT, ssh_username TEXT NOT NULL "
                       "DEFAULT '', ssh_password TEXT, ssh_private_key TEXT, ssh_passphrase TEXT, ssh_keepalive "
                       "INTEGER, tags TEXT, notes TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                       "startup_snippet_id TEXT);"
                       "CREATE TABLE snippets (id TEXT PRIMARY KEY, label TEXT NOT NULL, command TEXT NOT NULL, "
                       "description TEXT, group_id TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                       "INSERT INTO hosts(id,label,address,created_at,updated_at) VALUES('old','Old','10.0.0.1',1,2);"
                       "INSERT INTO snippets VALUES('s','S','uptime',NULL,NULL,1,2);"),
            0);
  auto db = open_db(path);
  EXPECT_EQ(table_columns(*db, "hosts"), kHostColumns);
  // The existing row takes the defaults of the added NOT NULL columns. ALTER TABLE could not add
  // such columns without a default.
  EXPECT_EQ(*column(*db, "SELECT host_type || '/' || vault_protected || '/' || sync_status FROM hosts"),
            Names{"ssh/0/0"});
  // Here package_id and target_host_ids come after updated_at, unlike in a fresh file, because
  // ALTER TABLE can only append. Queries on snippets must therefore name their columns instead of
  // relying on position.
  EXPECT_EQ(table_columns(*db, "snippets"),
            (Names{"id", "label", "command", "description", "group_id", "created_at", "updated_at", "package_id",
                   "target_host_ids", "sync_status", "extra"}));
  // The count also proves that the table exists, as the old file had none.
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM command_note_conflicts"), Names{"0"});
}

// A file missing one whole table gets it back through CREATE TABLE IF NOT EXISTS, while stored
// settings and the other tables stay as they were.
TEST(DatabaseSchema, MissingConflictTableIsAddedAndNothingElseChanges) {
  DbDir dir;
  const auto path = dir / "data.db";
  {
    // The inner scope closes this connection before the file is opened again below.
    auto db = open_db(path);
    ASSERT_TRUE(exec(*db,
                     "DROP TABLE command_note_conflicts;"
                     "INSERT INTO settings VALUES('k','v');"));
  }
  auto db = open_db(path);
  EXPECT_EQ(table_columns(*db, "command_note_conflicts"), (Names{"id", "code", "theirs", "message"}));
  EXPECT_EQ(db->get_setting("k")->value_or(""), "v");
  EXPECT_EQ(table_columns(*db, "hosts"), kHostColumns);
}

// Covers two ways out of the helper: an ALTER TABLE refused by the engine, and a column that is
// already there.
TEST(DatabaseSchema, AddColumnReportsEngineFailure) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  auto r = db->with_conn([](const db::Conn& c) {
    // SQLite cannot add a PRIMARY KEY column to an existing table, which makes this a dependable
    // failure.
    return DatabaseService::add_column_if_not_exists(c, "hosts", "broken", "INTEGER PRIMARY KEY");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to add column hosts.broken: Cannot add a PRIMARY KEY column");
  // label is found by name, so no ALTER runs. The definition is not compared: the real column is
  // TEXT NOT NULL, yet plain TEXT succeeds.
  EXPECT_TRUE(db->with_conn(
      [](const db::Conn& c) { return DatabaseService::add_column_if_not_exists(c, "hosts", "label", "TEXT"); }));
}

}  // namespace
}  // namespace kt

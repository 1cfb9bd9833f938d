// The conversion of the per-user database to SQLCipher, its re-key and its schema migration
// with each of their file steps failed, and with the process ended at each of them, on real
// files: afterwards the database is the old one or the new one, under a key that opens it and
// with every row it had, never missing, empty or half migrated. The conversion's own file
// operations go through kt::file_ops; the engine's writes through the fault-injecting VFS.
#include <gtest/gtest.h>

#include <optional>

#include "app/services/database/database.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/fault_injection.hpp"
#include "testing/support/sqlite_fault_vfs.hpp"

namespace kt {
namespace {

using namespace dbtest;
using testing::FaultInjector;
namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kRows = {{"a", "1"}, {"b", std::string(5000, 'x')}, {"c", "3"}};

struct Fixture {
  DbDir dir;
  fs::path path = dir / "data.db";
  Key key = key_of(7);
  Fixture() {
    auto db = open_db(path);
    for (const auto& [k, v] : kRows) EXPECT_TRUE(db->set_setting(k, v));
  }
};

// What the database holds as the next start finds it: read without a key, else with it.
std::string state_after_restart(const fs::path& path, const Key& key) {
  auto db = open_db(path);
  if (!db) return "<no service>";
  std::string how = "plaintext";
  if (!db->is_accessible()) {
    if (auto r = db->apply_key(key); !r) return "<unreadable: " + r.error().message + ">";
    how = "encrypted";
  }
  for (const auto& [k, v] : kRows) {
    auto got = db->get_setting(k);
    if (!got || *got != v) return how + " without row " + k;
  }
  return how;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DatabaseCrash, ConversionWithAFailedStepKeepsThePlaintextDatabaseInService) {
  std::vector<std::string> steps;
  {
    Fixture f;
    steps = testing::file_steps([&] { ASSERT_TRUE(open_db(f.path)->migrate_to_encrypted(f.key)); });
  }
  // The temporary file synced, the old name kept beside until the new file is in, the directory.
  ASSERT_GE(steps.size(), 6u);
  const std::size_t renamed = testing::rename_step(steps);
  ASSERT_GT(renamed, 0u);
  EXPECT_EQ(steps[renamed - 2], "link");
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    Fixture f;
    auto db = open_db(f.path);
    FaultInjector inject(at, FaultInjector::Kind::Fail);
    Status r;
    {
      file_ops::ScopedOps scope(inject);
      r = db->migrate_to_encrypted(f.key);
    }
    const std::string step = std::to_string(at) + " (" + inject.steps()[at - 1] + ")";
    ASSERT_TRUE(inject.fired()) << step;
    // Past the rename only the directory sync is left: the encrypted file stands and is in use.
    EXPECT_EQ(r.has_value(), at > renamed) << step;
    for (const auto& [k, v] : kRows) EXPECT_EQ(db->get_setting(k).value_or(std::nullopt), v) << step;
    ASSERT_TRUE(db->set_setting("later", "kept")) << step;
    db.reset();
    EXPECT_EQ(state_after_restart(f.path, f.key), at > renamed ? "encrypted" : "plaintext") << step;
    // A plaintext copy left beside the encrypted file goes with the next keyed open at the latest.
    for (const auto& n : names_in(f.dir.path()))
      EXPECT_TRUE(n == "data.db" || n == "data.db-wal" || n == "data.db-shm" || n == "data.db.unsent")
          << step << " left " << n;
  }
}

TEST(DatabaseCrash, ConversionEndedAtAnyStepLeavesOneWholeDatabase) {
  std::size_t steps = 0;
  {
    Fixture f;
    steps = testing::file_steps([&] { ASSERT_TRUE(open_db(f.path)->migrate_to_encrypted(f.key)); }).size();
  }
  for (std::size_t at = 1; at <= steps; ++at) {
    Fixture f;
    ASSERT_TRUE(testing::crash_at(at, [&] { (void)open_db(f.path)->migrate_to_encrypted(f.key); })) << at;
    const std::string state = state_after_restart(f.path, f.key);
    EXPECT_TRUE(state == "plaintext" || state == "encrypted") << "step " << at << ": " << state;
    // The next conversion goes through from whatever the crash left.
    auto db = open_db(f.path);
    if (db->is_accessible()) {
      ASSERT_TRUE(db->migrate_to_encrypted(f.key)) << at;
    } else {
      ASSERT_TRUE(db->apply_key(f.key)) << at;
    }
    db.reset();
    EXPECT_EQ(state_after_restart(f.path, f.key), "encrypted") << at;
    EXPECT_FALSE(fs::exists(f.dir / "data.db.preencrypted.bak")) << at;
  }
}

// ---- the engine's own writes ----

using testing::SqliteFaults;

// Enough rows for more pages than the small page cache below holds.
constexpr int kBulkRows = 50;

void add_bulk_rows(DatabaseService& db, int n = kBulkRows) {
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(db.set_setting("bulk" + std::to_string(i), std::string(1000, static_cast<char>('a' + i % 26))));
}

bool has_every_row(DatabaseService& db, int bulk = kBulkRows) {
  for (const auto& [k, v] : kRows)
    if (db.get_setting(k).value_or(std::nullopt) != v) return false;
  for (int i = 0; i < bulk; ++i)
    if (db.get_setting("bulk" + std::to_string(i)).value_or(std::nullopt) !=
        std::string(1000, static_cast<char>('a' + i % 26)))
      return false;
  return true;
}

// Which of the keys opens the file as the next start finds it ("old", "new"), with every row
// and `extra` when given; else what is wrong.
std::string keyed_state(const fs::path& path, const Key& old_key, const Key& new_key, int bulk,
                        const std::optional<std::string>& extra = std::nullopt) {
  auto db = open_db(path);
  if (!db) return "<no service>";
  std::string which;
  if (db->apply_key(old_key))
    which = "old";
  else if (db->apply_key(new_key))
    which = "new";
  else
    return "opens with neither key";
  if (!has_every_row(*db, bulk)) return which + " without every row";
  if (extra && db->get_setting("later").value_or(std::nullopt) != extra) return which + " without the later row";
  auto check = column(*db, "PRAGMA integrity_check");
  if (!check || *check != std::vector<std::string>{"ok"}) return which + " failing its integrity check";
  return which;
}

// An encrypted database under the old key, made once and copied for each run.
struct KeyedTemplate {
  DbDir dir;
  fs::path path = dir / "data.db";
  int bulk;
  explicit KeyedTemplate(int bulk_rows = kBulkRows) : bulk(bulk_rows) {
    testing::install_sqlite_fault_vfs();
    auto db = open_db(path);
    for (const auto& [k, v] : kRows) EXPECT_TRUE(db->set_setting(k, v));
    add_bulk_rows(*db, bulk);
    EXPECT_TRUE(db->migrate_to_encrypted(key_of(7)));
    EXPECT_TRUE(exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)"));
  }
};

struct KeyedFixture {
  DbDir dir;
  fs::path path = dir / "data.db";
  Key old_key = key_of(7);
  Key new_key = key_of(40);
  explicit KeyedFixture(const KeyedTemplate& from) { fs::copy_file(from.path, path); }
  // Keyed with the old key, its page cache small enough that a re-key spills pages to the log
  // before it commits, as a large database does.
  std::shared_ptr<DatabaseService> open_old() const {
    auto db = open_db(path);
    EXPECT_TRUE(db && db->apply_key(old_key));
    EXPECT_TRUE(exec(*db, "PRAGMA cache_size = 10; PRAGMA cache_spill = 10"));
    return db;
  }
};

TEST(DatabaseCrash, RekeyWithAFailedEngineWriteIsReportedAndLeavesAFileOneKeyOpens) {
  KeyedTemplate made;
  std::vector<std::string> steps;
  {
    KeyedFixture f(made);
    auto db = f.open_old();
    steps = testing::sqlite_steps([&] { ASSERT_TRUE(db->rekey(f.old_key, f.new_key)); });
  }
  ASSERT_GE(steps.size(), 10u);
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    const std::string step = std::to_string(at) + " (" + steps[at - 1] + ")";
    KeyedFixture f(made);
    auto db = f.open_old();
    Status r;
    {
      SqliteFaults inject(at, SqliteFaults::Kind::Fail);
      r = db->rekey(f.old_key, f.new_key);
      ASSERT_TRUE(inject.fired()) << step;
    }
    // Whatever it reports, the service goes on under a key the file has, never a mix of both.
    ASSERT_TRUE(db->set_setting("later", "kept")) << step;
    EXPECT_TRUE(has_every_row(*db)) << step;
    db.reset();
    const std::string state = keyed_state(f.path, f.old_key, f.new_key, made.bulk, "kept");
    if (r)
      EXPECT_EQ(state, "new") << step << " reported done";
    else
      EXPECT_TRUE(state == "old" || state == "new") << step << ": " << state << " after " << r.error().message;
  }
}

TEST(DatabaseCrash, RekeyEndedAtAnyEngineStepLeavesAFileOneKeyOpens) {
  // Each step forks a child: a small file keeps the run short (the failed writes above cover
  // the pages spilled before the commit).
  KeyedTemplate made(0);
  std::size_t steps = 0;
  auto run = [](const KeyedFixture& f) { (void)f.open_old()->rekey(f.old_key, f.new_key); };
  {
    KeyedFixture f(made);
    steps = testing::sqlite_steps([&] { run(f); }).size();
  }
  std::set<std::string> seen;
  for (std::size_t at = 1; at <= steps; ++at) {
    KeyedFixture f(made);
    ASSERT_TRUE(testing::sqlite_crash_at(at, [&] { run(f); })) << at;
    const std::string state = keyed_state(f.path, f.old_key, f.new_key, made.bulk);
    EXPECT_TRUE(state == "old" || state == "new") << "step " << at << ": " << state;
    seen.insert(state);
  }
  // Some crash came before the new key was in and some after.
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

// An early layout of the file (before most later columns) with a few rows.
constexpr const char* kOldLayout =
    "CREATE TABLE groups (id TEXT PRIMARY KEY, label TEXT NOT NULL, parent_id TEXT, color TEXT, "
    "icon TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE hosts (id TEXT PRIMARY KEY, label TEXT NOT NULL, address TEXT NOT NULL, port "
    "INTEGER NOT NULL DEFAULT 22, group_id TEXT, identity_id TEXT, ssh_username TEXT NOT NULL "
    "DEFAULT '', ssh_password TEXT, ssh_private_key TEXT, ssh_passphrase TEXT, ssh_keepalive "
    "INTEGER, tags TEXT, notes TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE snippets (id TEXT PRIMARY KEY, label TEXT NOT NULL, command TEXT NOT NULL, "
    "description TEXT, group_id TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "INSERT INTO groups VALUES('g','G',NULL,NULL,NULL,1,2);"
    "INSERT INTO hosts(id,label,address,group_id,created_at,updated_at) VALUES('h1','One','10.0.0.1','g',1,2);"
    "INSERT INTO hosts(id,label,address,created_at,updated_at) VALUES('h2','Two','10.0.0.2',1,2);"
    "INSERT INTO snippets VALUES('s','S','uptime',NULL,'g',1,2);";

// The file's schema and rows, read without migrating it.
std::string raw_dump(const fs::path& path) {
  auto c = db::Conn::open(path.string());
  if (!c) return "<no connection>";
  std::string out;
  for (const char* sql :
       {"SELECT type || ' ' || name || ': ' || ifnull(sql, '') FROM sqlite_master ORDER BY type, name",
        "SELECT id || '/' || label || '/' || address || '/' || ifnull(group_id, '-') FROM hosts ORDER BY id",
        "SELECT id || '/' || command || '/' || ifnull(group_id, '-') FROM snippets ORDER BY id",
        "SELECT id || '/' || label FROM groups ORDER BY id"}) {
    auto st = db::Stmt::prepare(*c, sql);
    if (!st) return "<" + st.error().message + ">";
    for (;;) {
      auto row = st->step();
      if (!row) return "<" + row.error().message + ">";
      if (!*row) break;
      out += st->text(0).value_or("<unreadable>") + "\n";
    }
  }
  return out;
}

TEST(DatabaseCrash, MigrationWithAFailedOrEndedEngineStepLeavesTheOldSchemaOrTheNewOneWhole) {
  testing::install_sqlite_fault_vfs();
  DbDir made;
  ASSERT_EQ(sqlite_cli(made / "data.db", kOldLayout), 0);
  auto old_file = [&](const DbDir& dir) {
    const auto path = dir / "data.db";
    fs::copy_file(made / "data.db", path);
    return path;
  };
  std::string before, after;
  std::size_t steps = 0;
  {
    DbDir dir;
    const auto path = old_file(dir);
    before = raw_dump(path);
    steps = testing::sqlite_steps([&] { ASSERT_TRUE(open_db(path)); }).size();
    after = raw_dump(path);
  }
  ASSERT_NE(before, after);
  ASSERT_GE(steps, 4u);
  for (std::size_t at = 1; at <= steps; ++at) {
    for (auto kind : {SqliteFaults::Kind::Fail, SqliteFaults::Kind::Crash}) {
      const std::string step = std::to_string(at) + (kind == SqliteFaults::Kind::Fail ? " failed" : " ended");
      DbDir dir;
      const auto path = old_file(dir);
      if (kind == SqliteFaults::Kind::Fail) {
        SqliteFaults inject(at, kind);
        (void)open_db(path);
        ASSERT_TRUE(inject.fired()) << step;
      } else {
        ASSERT_TRUE(testing::sqlite_crash_at(at, [&] { (void)open_db(path); })) << step;
      }
      const std::string left = raw_dump(path);
      EXPECT_TRUE(left == before || left == after) << step << " left:\n" << left;
      // The next open brings it the rest of the way.
      (void)open_db(path);
      EXPECT_EQ(raw_dump(path), after) << step;
    }
  }
}

TEST(DatabaseCrash, ConversionWithAFailedEngineWriteIsReportedAndKeepsEveryRow) {
  testing::install_sqlite_fault_vfs();
  const Key key = key_of(7);
  auto plaintext = [](const DbDir& dir) {
    auto db = open_db(dir / "data.db");
    for (const auto& [k, v] : kRows) EXPECT_TRUE(db->set_setting(k, v));
    add_bulk_rows(*db);
    return db;
  };
  std::vector<std::string> steps;
  {
    DbDir dir;
    auto db = plaintext(dir);
    steps = testing::sqlite_steps([&] { ASSERT_TRUE(db->migrate_to_encrypted(key)); });
  }
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    const std::string step = std::to_string(at) + " (" + steps[at - 1] + ")";
    DbDir dir;
    auto db = plaintext(dir);
    Status r;
    {
      SqliteFaults inject(at, SqliteFaults::Kind::Fail);
      r = db->migrate_to_encrypted(key);
    }
    // A conversion that failed after the encrypted file went in leaves it to the next keyed open.
    if (!db->is_accessible()) {
      ASSERT_FALSE(r) << step;
      ASSERT_TRUE(db->apply_key(key)) << step;
    }
    ASSERT_TRUE(db->set_setting("later", "kept")) << step << (r ? "" : " after " + r.error().message);
    db.reset();
    const std::string state = state_after_restart(dir / "data.db", key);
    if (r) {
      EXPECT_EQ(state, "encrypted") << step;
    }
    EXPECT_TRUE(state == "plaintext" || state == "encrypted") << step << ": " << state;
    auto again = open_db(dir / "data.db");
    if (state == "encrypted") {
      ASSERT_TRUE(again->apply_key(key)) << step;
    }
    EXPECT_EQ(again->get_setting("later").value_or(std::nullopt), "kept") << step;
    EXPECT_TRUE(has_every_row(*again)) << step;
  }
}

}  // namespace
}  // namespace kt

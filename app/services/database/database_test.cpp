// Opening, keying, conversion, re-keying, relocking, recreation and clean-up of the per-user
// database, on real SQLCipher files.
#include "app/services/database/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface (GCC installs no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

#include "testing/support/database_test_util.hpp"
#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using namespace dbtest;
namespace fs = std::filesystem;

// apply_key gives this same text for a wrong key and for a plaintext file, so the tests compare
// against one constant.
constexpr std::string_view kWrongKeyText = "DB unlock failed (wrong key?): file is not a database";

// The id is spliced into the SQL text, so it must not contain a quote. A failed ASSERT returns
// only from this helper; the calling test runs on, already marked as failed.
void add_group(DatabaseService& db, const std::string& id) {
  ASSERT_TRUE(exec(db, "INSERT INTO groups(id,label,created_at,updated_at) VALUES('" + id + "','G',1,2)"));
}

// A failed query becomes a one-element list carrying the error text, so a mismatch in the calling
// test prints the reason.
std::vector<std::string> group_ids(DatabaseService& db) {
  auto r = column(db, "SELECT id FROM groups ORDER BY id");
  return r ? *r : std::vector<std::string>{"<error: " + r.error().message + ">"};
}

TEST(DatabaseService, HexEncodeIsLowerCaseHighNibbleFirst) {
  // 0x0f shows that the leading zero is kept, and 0xa0 would come out as "0a" if the low nibble
  // were written first.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0};
  EXPECT_EQ(hex_encode(bytes), "000fa0");
  // Two characters per byte, so 64 characters stand for a 32-byte key.
  EXPECT_EQ(hex_encode(key_of(0xf0)).size(), 64u);
}

TEST(DatabaseService, NewPathBecomesPrivatePlaintextFileWithSchema) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->is_accessible());
  EXPECT_TRUE(has_plaintext_header(dir / "data.db"));
  // Writing a setting makes sure the WAL and shared-memory files exist before their modes are
  // checked.
  ASSERT_TRUE(db->set_setting("a", "b"));
  // Owner-only access has to hold for the side files as well, since the WAL carries database pages
  // of its own.
  EXPECT_EQ(file_mode(dir / "data.db"), 0600u);
  EXPECT_EQ(file_mode(dir / "data.db-wal"), 0600u);
  EXPECT_EQ(file_mode(dir / "data.db-shm"), 0600u);
  EXPECT_EQ(*column(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(*column(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

// A whole-registry transaction outgrows the default page cache; the wider cache lasts only
// as long as the transaction, whether it commits or fails.
TEST(DatabaseService, OneTransactionWidensThePageCacheOnlyWhileItRuns) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db);
  // A negative cache_size counts KiB rather than pages: -2000 is 2000 KiB and -65536 is 64 MiB.
  const std::vector<std::string> narrow{"-2000"}, wide{"-65536"};
  ASSERT_EQ(*column(*db, "PRAGMA cache_size"), narrow);
  std::vector<std::string> inside;
  EXPECT_TRUE(db->in_one_transaction([&]() -> Status {
    // Sampled from inside the callback, the only moment at which the wide value can be seen.
    inside = *column(*db, "PRAGMA cache_size");
    return db->set_setting("a", "b");
  }));
  EXPECT_EQ(inside, wide);
  EXPECT_EQ(*column(*db, "PRAGMA cache_size"), narrow);
  EXPECT_FALSE(db->in_one_transaction([&]() -> Status {
    // This write succeeds before the callback fails, so the missing 'c' in the last check proves a
    // rollback and not merely a refused write.
    TRY(db->set_setting("c", "d"));
    return fail("stop");
  }));
  EXPECT_EQ(*column(*db, "PRAGMA cache_size"), narrow);
  EXPECT_EQ(*column(*db, "SELECT key FROM settings WHERE key IN ('a','c') ORDER BY key"),
            std::vector<std::string>{"a"});
}

TEST(DatabaseService, OpenFailureIsReported) {
  DbDir dir;
  // SQLite creates a missing file but not a missing directory, which makes this open fail on any
  // machine.
  auto r = DatabaseService::create((dir / "missing-dir" / "data.db").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to open database: ")) << r.error().message;
}

// The whole key life cycle on one file: convert, keyless reopen, wrong key, right key, rekey,
// relock and the plaintext-file refusal.
TEST(DatabaseService, KeyLifeCycleOnRealFile) {
  DbDir dir;
  const auto path = dir / "data.db";
  const Key a = key_of(1), b = key_of(77);
  {
    // The scope ends the first connection, so the keyless open further down starts from the file
    // alone.
    auto db = open_db(path);
    add_group(*db, "g1");
    // A keyed connection cannot read a plaintext file: that is the wrong-key outcome too.
    auto plain = db->apply_key(a);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code, kWrongKeyCode);
    EXPECT_EQ(plain.error().message, kWrongKeyText);
    EXPECT_EQ(group_ids(*db), std::vector<std::string>{"g1"});  // previous connection untouched

    ASSERT_TRUE(db->migrate_to_encrypted(a));
    EXPECT_EQ(group_ids(*db), std::vector<std::string>{"g1"});
    // The file at the original path is now the encrypted one, and neither the temporary copy nor
    // the plaintext backup may outlive the conversion.
    EXPECT_FALSE(has_plaintext_header(path));
    EXPECT_FALSE(fs::exists(dir / "data.db.encrypted.tmp"));
    EXPECT_FALSE(fs::exists(dir / "data.db.preencrypted.bak"));
    EXPECT_EQ(file_mode(path), 0600u);
  }
  auto db = open_db(path);  // keyless: the schema work is deferred
  // Opening without a key succeeds even though nothing can be read yet. The failure shows at the
  // first query, so callers have to ask is_accessible() and not rely on the open.
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->is_accessible());
  auto locked = db->get_setting("x");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, kNotADatabase);

  // The file is already encrypted and this connection has no key, so the conversion must stop and
  // leave no backup file behind.
  auto again = db->migrate_to_encrypted(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Cannot migrate: DB unreadable (already encrypted?): file is not a database");
  EXPECT_FALSE(fs::exists(dir / "data.db.preencrypted.bak"));

  // A wrong key is told apart by its error code and leaves the database locked, so the right key
  // can still be applied afterwards.
  auto wrong = db->apply_key(b);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, kWrongKeyCode);
  EXPECT_EQ(wrong.error().message, kWrongKeyText);
  EXPECT_FALSE(db->is_accessible());

  ASSERT_TRUE(db->apply_key(a));
  EXPECT_EQ(group_ids(*db), std::vector<std::string>{"g1"});
  // SQLite keeps foreign_keys per connection and not in the file, so the keyed connection has to
  // switch it on again.
  EXPECT_EQ(*column(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});

  // The same connection goes on working after the key change; g2 is written through it before the
  // relock.
  ASSERT_TRUE(db->rekey(a, b));
  add_group(*db, "g2");
  // Relocking drops the keyed connection, so the next two calls test the key the file itself now
  // needs: a is refused and b opens it with both groups.
  ASSERT_TRUE(db->relock());
  EXPECT_FALSE(db->is_accessible());
  EXPECT_EQ(db->apply_key(a).error().code, kWrongKeyCode);
  ASSERT_TRUE(db->apply_key(b));
  EXPECT_EQ(group_ids(*db), (std::vector<std::string>{"g1", "g2"}));

  // A 16-byte key is rejected with a different code, so a key of the wrong length is not mistaken
  // for a wrong key.
  auto bad = db->apply_key(std::span<const std::uint8_t>(b.data(), 16));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().code, kWrongKeyCode);
}

// A single quote ends an SQL string literal unless it is doubled. Having one in both the directory
// and the file name exercises every place where the path may enter a statement.
TEST(DatabaseService, ConversionOfPathWithQuoteLeavesNoTemporaryFiles) {
  DbDir base;
  const auto dir = base / "it's here";
  fs::create_directory(dir);
  const auto path = dir / "da'ta.db";
  auto db = open_db(path);
  add_group(*db, "g1");
  ASSERT_TRUE(db->set_setting("k", "v"));
  ASSERT_TRUE(db->migrate_to_encrypted(key_of(9)));
  EXPECT_EQ(group_ids(*db), std::vector<std::string>{"g1"});
  std::vector<std::string> names;
  // The whole directory is listed instead of probing known names, so a temporary file with a
  // mangled name would be caught too.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the database and the engine's own journal files remain.
  for (const auto& n : names)
    EXPECT_TRUE(n == "da'ta.db" || n == "da'ta.db-wal" || n == "da'ta.db-shm" || n == "da'ta.db.unsent") << n;
  EXPECT_FALSE(has_plaintext_header(path));
}

TEST(DatabaseService, LeftoverBackupIsRemovedByNextKeyedOpen) {
  DbDir dir;
  const auto path = dir / "data.db";
  {
    auto db = open_db(path);
    ASSERT_TRUE(db->migrate_to_encrypted(key_of(3)));
  }
  // Stands for a backup left by an interrupted conversion. It is put in place after the first
  // connection is gone, so only the later keyed open can remove it.
  testing::write_file(dir / "data.db.preencrypted.bak", "plaintext leftovers");
  auto db = open_db(path);
  ASSERT_TRUE(db->apply_key(key_of(3)));
  EXPECT_FALSE(fs::exists(dir / "data.db.preencrypted.bak"));
}

TEST(DatabaseService, RecreateFreshRemovesDatabaseAndSideFilesButNotVaultFiles) {
  DbDir dir;
  const auto path = dir / "data.db";
  auto db = open_db(path);
  // Starting from an encrypted file makes the plaintext header below proof that a new file was
  // created, not that the old one was emptied.
  ASSERT_TRUE(db->migrate_to_encrypted(key_of(5)));
  add_group(*db, "g1");
  testing::write_file(dir / "data.db.encrypted.tmp", "x");
  // Neither vault file belongs to the set that recreation removes, although both share the prefix
  // of the database name.
  testing::write_file(dir / "data.db.vault-meta", "{}");
  testing::write_file(dir / "data.db.vault-floor", "2");
  ASSERT_TRUE(db->recreate_fresh());
  EXPECT_TRUE(db->is_accessible());
  EXPECT_TRUE(has_plaintext_header(path));
  EXPECT_TRUE(group_ids(*db).empty());
  EXPECT_FALSE(fs::exists(dir / "data.db.encrypted.tmp"));
  EXPECT_TRUE(fs::exists(dir / "data.db.vault-meta"));
  EXPECT_TRUE(fs::exists(dir / "data.db.vault-floor"));
  // Counting the columns of hosts shows that the schema was built again in the new file.
  EXPECT_EQ(table_columns(*db, "hosts").size(), 22u);
}

TEST(DatabaseService, PauseWritesRefusesWritesUntilLiftedOrReplaced) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db->set_setting("a", "1"));
  ASSERT_TRUE(db->pause_writes(true));
  // Only writes are refused: the read that follows still works and returns the value from before
  // the pause.
  EXPECT_FALSE(db->set_setting("a", "2"));
  EXPECT_EQ(db->get_setting("a")->value_or(""), "1");
  ASSERT_TRUE(db->pause_writes(false));
  EXPECT_TRUE(db->set_setting("a", "3"));
  ASSERT_TRUE(db->pause_writes(true));
  ASSERT_TRUE(db->relock());  // a new connection has no such setting
  EXPECT_TRUE(db->set_setting("a", "4"));
}

TEST(DatabaseService, SwitchDbMovesToAnotherFile) {
  DbDir dir;
  auto db = open_db(dir / "a.db");
  ASSERT_TRUE(db->set_setting("who", "a"));
  ASSERT_TRUE(db->switch_db((dir / "b.db").string()));
  EXPECT_EQ(db->path(), (dir / "b.db").string());
  // The lookup itself succeeds and finds nothing, which shows that the new file has its own
  // settings table.
  EXPECT_FALSE(db->get_setting("who")->has_value());
  EXPECT_EQ(table_columns(*db, "hosts").size(), 22u);

  // The directory does not exist, so the new file cannot be opened. The service must then keep the
  // path it had.
  auto bad = db->switch_db((dir / "nope" / "c.db").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to open per-user database: "));
  EXPECT_EQ(db->path(), (dir / "b.db").string());
}

TEST(DatabaseService, ClearUserDataKeepsWorkspacesAndVaultConfig) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // Parents are inserted before the rows that point at them, because foreign keys are enforced on
  // this connection.
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO groups(id,label,created_at,updated_at) VALUES('g','G',1,1);"
                   "INSERT INTO hosts(id,label,address,created_at,updated_at,group_id) VALUES('h','H','a',1,1,'g');"
                   "INSERT INTO snippets(id,label,command,created_at,updated_at) VALUES('s','S','ls',1,1);"
                   "INSERT INTO settings VALUES('coverage_edit_epoch','4');"
                   "INSERT INTO closed_tabs(id,type,label,closed_at) VALUES('t','local','L',1);"
                   "INSERT INTO command_notes(id,host_id,command_id) VALUES('n','h','c');"
                   "INSERT INTO command_note_conflicts(id,code) VALUES('n','gone');"
                   "INSERT INTO opencode_workspaces(id,label,path,created_at) VALUES('w','W','/p',1);"
                   "INSERT INTO vault_config(id,salt,verifier,created_at) VALUES(1,'','v',1);"
                   "CREATE TABLE vault_rotation_local_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
  ASSERT_TRUE(db->clear_user_data());
  for (auto t : {"groups", "hosts", "snippets", "settings", "closed_tabs", "command_notes", "command_note_conflicts"})
    EXPECT_EQ(*column(*db, std::string("SELECT count(*) FROM ") + t), std::vector<std::string>{"0"}) << t;
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM opencode_workspaces"), std::vector<std::string>{"1"});
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM vault_config"), std::vector<std::string>{"1"});
  // This table must be gone altogether, unlike the ones above, which are only emptied.
  EXPECT_TRUE(column(*db, "SELECT name FROM sqlite_master WHERE name='vault_rotation_local_settings'")->empty());
}

// Sign-out keeps what the cloud has not confirmed: rows waiting to be pushed or quarantined,
// queued coverage entries, and the rows those still point at.
TEST(DatabaseService, ClearUserDataKeepsEveryRowTheCloudHasNotConfirmed) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // Each id names its fate. Group g-used survives through pending host h1, g-queued only through
  // its settings key, and g-snip through snippet s-queued, which has sync_status 0 itself but is
  // queued. Nothing retained refers to the "-synced" rows, and coverage_raw is no queue entry, so
  // it does not save h0.
  ASSERT_TRUE(
      exec(*db,
           "INSERT INTO groups(id,label,created_at,updated_at) VALUES"
           "('g-synced','G',1,1),('g-used','G',1,1),('g-queued','G',1,1),('g-snip','G',1,1);"
           "INSERT INTO identities(id,label,username,created_at,updated_at) VALUES"
           "('i-synced','I','u',1,1),('i-used','I','u',1,1),('i-queued','I','u',1,1);"
           "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status,group_id,identity_id) VALUES"
           "('h0','H','a',1,1,0,'g-synced','i-synced'),('h1','H','a',1,1,1,'g-used','i-used'),"
           "('h2','H','a',1,1,2,NULL,NULL),('h3','H','a',1,1,3,NULL,NULL),('h4','H','a',1,1,4,NULL,NULL);"
           "INSERT INTO snippet_packages(id,label,created_at,updated_at) VALUES('p-synced','P',1,1),('p-used','P',1,1);"
           "INSERT INTO snippets(id,label,command,created_at,updated_at,sync_status,group_id,package_id) VALUES"
           "('s0','S','ls',1,1,0,NULL,'p-synced'),('s-queued','S','ls',1,1,0,'g-snip','p-used');"
           "INSERT INTO command_notes(id,host_id,command_id,sync_status) VALUES('n0','h0','c',0),('n1','h1','c',1),"
           "('n3','h1','c',3);"
           "INSERT INTO command_note_conflicts(id,code) VALUES('n0','gone'),('n1','edited');"
           "INSERT INTO settings VALUES('theme','dark'),('coverage_raw:hosts:h0','{}'),"
           "('coverage_snippet_pending:s-queued','{}'),('coverage_entity_pending:identity:i-queued','{}'),"
           "('coverage_entity_pending:group:g-queued','{}');"
           "INSERT INTO closed_tabs(id,type,label,closed_at,host_id) VALUES('t','ssh','L',1,'h1');"));
  testing::LogCapture logs;
  ASSERT_TRUE(db->clear_user_data());
  // Hosts with sync_status 1 to 4 stay and 0 goes. Conflict n0 goes with its note, while n1 stays
  // because its note is still pending.
  const std::pair<const char*, std::vector<std::string>> kept[] = {
      {"SELECT id FROM hosts ORDER BY id", {"h1", "h2", "h3", "h4"}},
      {"SELECT id FROM groups ORDER BY id", {"g-queued", "g-snip", "g-used"}},
      {"SELECT id FROM identities ORDER BY id", {"i-queued", "i-used"}},
      {"SELECT id FROM snippets ORDER BY id", {"s-queued"}},
      {"SELECT id FROM snippet_packages ORDER BY id", {"p-used"}},
      {"SELECT id FROM command_notes ORDER BY id", {"n1", "n3"}},
      {"SELECT id FROM command_note_conflicts ORDER BY id", {"n1"}},
      {"SELECT key FROM settings ORDER BY key",
       {"coverage_entity_pending:group:g-queued", "coverage_entity_pending:identity:i-queued",
        "coverage_snippet_pending:s-queued"}},
      {"SELECT id FROM closed_tabs", {}},
      // Kept rows keep what they pointed at.
      {"SELECT group_id || ' ' || identity_id FROM hosts WHERE id='h1'", {"g-used i-used"}},
      {"SELECT group_id || ' ' || package_id FROM snippets", {"g-snip p-used"}},
  };
  for (const auto& [sql, want] : kept) EXPECT_EQ(*column(*db, sql), want) << sql;
  EXPECT_TRUE(logs.contains("INFO [DB] Synced user data cleared (logout cleanup) kept_unsynced:15"));

  // With nothing left to push, the clearing is complete.
  ASSERT_TRUE(exec(*db,
                   "UPDATE hosts SET sync_status=0; UPDATE command_notes SET sync_status=0; DELETE FROM settings;"
                   "UPDATE snippets SET sync_status=0"));
  ASSERT_TRUE(db->clear_user_data());
  for (auto t : {"groups", "identities", "hosts", "snippets", "snippet_packages", "command_notes", "settings"})
    EXPECT_EQ(*column(*db, std::string("SELECT count(*) FROM ") + t), std::vector<std::string>{"0"}) << t;
  EXPECT_TRUE(logs.contains("INFO [DB] All user data cleared (logout cleanup)"));
}

// A refusal count lives as long as what it counts: the sign-out keeps those of the pending
// hosts and queued changes it keeps, and drops those of rows it clears or changes no longer
// queued. The same rule prunes on its own.
TEST(DatabaseService, ClearUserDataKeepsTheRefusalCountsOfWhatItKeeps) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // The last settings key carries a snippet prefix followed by a host name. It must not keep the
  // refusal of h-synced, whose own row is already synced.
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) VALUES"
                   "('h-pending','H','a',1,1,1),('h-synced','H','a',1,1,0),('h-delete','H','a',1,1,2);"
                   "INSERT INTO settings VALUES('coverage_entity_pending:group:g-q','{}'),"
                   "('coverage_entity_pending:identity:i-q','{}'),('coverage_snippet_pending:s-q','{}'),"
                   "('coverage_snippet_pending:host:h-synced','{}');"));
  // The "-none" records match nothing at all. The final two pair a queued id with the wrong kind,
  // so i-q queued as an identity must not keep group:i-q.
  for (const char* record :
       {"host:h-pending", "host:h-synced", "host:h-delete", "host:h-none", "group:g-q", "group:g-none", "identity:i-q",
        "identity:i-none", "snippet:s-q", "snippet:s-none", "group:i-q", "snippet:g-q"})
    ASSERT_TRUE(db->coverage_count_refusal(record, "Rejected by server validation: HTTP 400"));
  auto records = [&] {
    std::vector<std::string> out;
    const auto all_refusals = *db->coverage_refusals();
    for (const auto& [record, refusal] : all_refusals) out.push_back(record);
    return out;
  };
  ASSERT_TRUE(db->clear_user_data());
  EXPECT_EQ(records(),
            (std::vector<std::string>{"group:g-q", "host:h-delete", "host:h-pending", "identity:i-q", "snippet:s-q"}));
  // The refusal is kept with its count, not recorded anew.
  EXPECT_EQ(db->coverage_refusals()->at("host:h-pending").count, 1u);

  // Takes away what held two of the five records: the queue entry of i-q and the pending state of
  // h-delete. Pruning must then drop just those two.
  ASSERT_TRUE(exec(*db,
                   "DELETE FROM settings WHERE key='coverage_entity_pending:identity:i-q';"
                   "UPDATE hosts SET sync_status=0 WHERE id='h-delete'"));
  ASSERT_TRUE(db->coverage_prune_refusals());
  EXPECT_EQ(records(), (std::vector<std::string>{"group:g-q", "host:h-pending", "snippet:s-q"}));
}

TEST(DatabaseService, ClearUserDataOnKeylessFileNamesTheFailure) {
  DbDir dir;
  {
    auto db = open_db(dir / "data.db");
    ASSERT_TRUE(db->migrate_to_encrypted(key_of(1)));
  }
  // The keyless open succeeds, so the error comes from the clearing itself, which puts its own
  // prefix before the engine's message.
  auto db = open_db(dir / "data.db");
  auto r = db->clear_user_data();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to clear user data: file is not a database");
}

// A write that the conversion reports as done must be in the encrypted file: the writer runs
// against the conversion, and each write either waits for it, fails, or is kept.
TEST(DatabaseService, ConversionKeepsEveryWriteItReportedAsDone) {
  // The outcome depends on thread timing, so several rounds give different interleavings a chance.
  for (int round = 0; round < 6; ++round) {
    DbDir dir;
    auto db = open_db(dir / "data.db");
    // About 40,000 bytes of values give the conversion some work to overlap with the writer.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(db->set_setting("seed" + std::to_string(i), std::string(200, 'x')));
    std::atomic<bool> stop{false}, started{false};
    // Needs no lock: only the writer thread appends to it, and the main thread reads it after
    // join().
    std::vector<std::string> done;
    std::thread writer([&] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string k = "w" + std::to_string(i);
        // A refused write promises nothing and is left out; only reported successes have to be
        // found later.
        if (db->set_setting(k, "v")) done.push_back(k);
        // Set after a failed attempt as well, otherwise the wait below could spin for as long as
        // writes fail.
        started = true;
      }
    });
    while (!started.load()) std::this_thread::yield();
    ASSERT_TRUE(db->migrate_to_encrypted(key_of(3)));
    // Lets the writer go on for a moment after the conversion, so writes on the new connection are
    // checked too.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    writer.join();
    // The check runs one way: each reported key must be stored, while extra rows such as the seeds
    // are ignored.
    auto stored = *column(*db, "SELECT key FROM settings");
    const std::set<std::string> have(stored.begin(), stored.end());
    for (const auto& k : done) ASSERT_TRUE(have.contains(k)) << "round " << round << " lost " << k;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The free hook runs on whichever thread releases memory, hence atomics for both the switch and
// the counter.
std::atomic<bool> g_watch_frees{false};
std::atomic<int> g_freed_with_statement{0};
// The pattern spans the first statement and the start of the second, so a copy of either statement
// alone does not match, only text of the whole batch.
constexpr std::string_view kWatched = "SELECT 1; PRAGMA key = ";

// The hooks are installed as a pair; allocations need no action here.
void on_malloc(const volatile void*, std::size_t) {}
void on_free(const volatile void* p) {
  // The switch is tested first, so frees outside the watched stretches cost almost nothing.
  if (!g_watch_frees.load() || !p) return;
  const void* block = const_cast<const void*>(p);
  const std::size_t n = __sanitizer_get_allocated_size(block);
  // Searches the full block by length, since heap memory need not end in a zero byte or start with
  // the text.
  if (::memmem(block, n, kWatched.data(), kWatched.size())) g_freed_with_statement.fetch_add(1);
}
#endif

// Key statements pass through Conn::exec; the copy it makes must not go back to the heap with
// the key in it. Watched through the sanitizer's free hook: whole-batch text freed unwiped.
TEST(DatabaseSql, ExecWipesItsCopyOfTheStatement) {
#if defined(__SANITIZE_ADDRESS__)
  // The static makes the installation happen once per process, even when the test is repeated. A
  // result of 0 means that the hooks were not accepted.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);
  DbDir dir;
  auto conn = db::Conn::open((dir / "k.db").string());
  ASSERT_TRUE(conn);
  // Far too long for the string's internal buffer, so every copy of it lives on the heap, where
  // the hook can see it.
  const std::string sql = std::string(kWatched) + "\"x'" + hex_encode(key_of(9)) + "'\";";

  g_freed_with_statement = 0;
  g_watch_frees = true;
  {
    std::string control(sql);  // the hook sees an unwiped copy
    // Tells the compiler that the characters are read, so it cannot drop the otherwise unused copy
    // together with its allocation.
    asm volatile("" : : "r"(control.data()) : "memory");
  }
  g_watch_frees = false;
  // Exactly one match: the control copy was freed, while sql itself is still alive. Without this,
  // the zero expected below would also pass with a hook that sees nothing.
  ASSERT_EQ(g_freed_with_statement.load(), 1);

  g_freed_with_statement = 0;
  // Whether the statements succeed does not matter and the status is discarded; only the blocks
  // freed during the call count.
  g_watch_frees = true;
  (void)conn->exec(sql);
  g_watch_frees = false;
  EXPECT_EQ(g_freed_with_statement.load(), 0);
#else
  GTEST_SKIP() << "needs the sanitizer's allocator hooks (test build)";
#endif
}

// Both paths are the full database path with a suffix added, so each database file has its own set
// beside it.
TEST(DatabaseService, SidePathsFollowTheDatabasePath) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  EXPECT_EQ(*db->rotation_marker_path(), (dir / "data.db.vault-transition").string());
  EXPECT_EQ(*db->vault_floor_path(), (dir / "data.db.vault-floor").string());
}

}  // namespace
}  // namespace kt

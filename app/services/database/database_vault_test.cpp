// Vault configuration rows and their sidecar, the rotation quarantine, and the re-wrap of
// stored vault values with real vault keys.
#include <gtest/gtest.h>

#include <thread>

#include "app/services/database/local_rewrap.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using namespace dbtest;
namespace fs = std::filesystem;

// A config with each field given a known value, so the whole-struct comparisons after a round trip
// cover them all. Format 2 matters: save_vault_config fills v2_meta only for formats above 1, and
// without that column the KDF parameters and wrapped key would not come back from the row.
VaultConfig v2_config() {
  VaultConfig c;
  c.verifier = "";
  c.timeout_minutes = 30;
  c.created_at = 1700000000000;
  c.vault_id = "vid-1";
  c.format = 2;
  c.kdf = KdfParams{.alg = "argon2id", .v = 19, .m_kib = 65536, .t = 3, .p = 4, .salt = "c2FsdHNhbHRzYWx0c2FsdA=="};
  c.wrapped_dek = "d2Vr";
  return c;
}

TEST(DatabaseVaultConfig, RowFormatsAndSidecar) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // One star strips the Result, so this says the query worked and found no row. A failed query
  // would not pass as an empty vault here.
  EXPECT_FALSE(*db->get_vault_config());
  EXPECT_FALSE(db->public_vault_config());
  EXPECT_FALSE(db->has_public_vault_config());

  // Format 1 with KDF parameters set: the save stores NULL in v2_meta, so the parameters never
  // reach the row.
  VaultConfig legacy{.verifier = "ver", .timeout_minutes = 15, .created_at = 5, .format = 1};
  legacy.kdf = v2_config().kdf;
  ASSERT_TRUE(db->save_vault_config(legacy));
  // The coalesce is needed because joining NULL to text in SQL gives NULL. The part after the bar
  // is empty since the save always stores '' as the salt.
  EXPECT_EQ(*column(*db, "SELECT coalesce(v2_meta,'NULL') || '|' || salt FROM vault_config"),
            std::vector<std::string>{"NULL|"});
  auto back = **db->get_vault_config();
  // Saved as 1, read as 0: with v2_meta NULL, get_vault_config leaves the format at the 0 it
  // starts from.
  EXPECT_EQ(back.format, 0u);
  EXPECT_FALSE(back.kdf);

  auto cfg = v2_config();
  ASSERT_TRUE(db->save_vault_config(cfg));
  // Compared as exact text, which pins the key order too: sorted at both levels, so m_kib, p,
  // salt, t, v inside the kdf object.
  EXPECT_EQ(*column(*db, "SELECT v2_meta FROM vault_config"),
            std::vector<std::string>{R"({"format":2,"kdf":{"alg":"argon2id","m_kib":65536,"p":4,)"
                                     R"("salt":"c2FsdHNhbHRzYWx0c2FsdA==","t":3,"v":19},"wrapped_dek":"d2Vr"})"});
  EXPECT_EQ(**db->get_vault_config(), cfg);
  // The same config read back from the sidecar file alone, with no query on the database. The
  // comparison is of all fields, so anything the JSON text dropped would show.
  EXPECT_EQ(*db->public_vault_config(), cfg);
  // Only the owner may read or write the sidecar, which carries the KDF parameters and the wrapped
  // key.
  EXPECT_EQ(file_mode(dir / "data.db.vault-meta"), 0600u);

  // JSON that parses but has no format member counts as format 1: apply_v2_meta sets 1 as soon as
  // the text parses and replaces it only with a whole number in the uint32 range.
  ASSERT_TRUE(exec(*db, R"(UPDATE vault_config SET v2_meta = '{"kdf":null}')"));
  EXPECT_EQ((*db->get_vault_config())->format, 1u);
  // Text that does not parse makes apply_v2_meta return before it touches the config, so the
  // format stays 0. Broken text therefore reads like a NULL column and not like the format 1
  // above.
  ASSERT_TRUE(exec(*db, "UPDATE vault_config SET v2_meta = 'nope'"));
  EXPECT_EQ((*db->get_vault_config())->format, 0u);

  // The row is still in the database; the public readers must look at the file alone and not fall
  // back to it.
  fs::remove(dir / "data.db.vault-meta");
  EXPECT_FALSE(db->public_vault_config());
  EXPECT_FALSE(db->has_public_vault_config());
  // A second row under id 2 must be refused, as reads and saves address id 1 only.
  EXPECT_FALSE(exec(*db, "INSERT INTO vault_config(id,salt,verifier,created_at) VALUES(2,'','v',1)"));
}

// Two threads save on one service. The last save overall is a14 or b14, and either is right; what
// must hold is that row and file name the same one. That rests on save_vault_config writing the
// file while it still holds the connection, since a write after release could land in the opposite
// order to the rows.
TEST(DatabaseVaultConfig, RacingSavesLeaveTheSidecarEqualToTheRow) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  auto saver = [&](const std::string& tag) {
    for (int i = 0; i < 15; ++i) {
      auto cfg = v2_config();
      // A different value for each save, so the final comparison can tell any two saves apart.
      cfg.wrapped_dek = tag + std::to_string(i);
      ASSERT_TRUE(db->save_vault_config(cfg));
    }
  };
  std::thread a(saver, "a"), b(saver, "b");
  a.join();
  b.join();
  EXPECT_EQ(db->public_vault_config()->wrapped_dek, (*db->get_vault_config())->wrapped_dek);
}

TEST(DatabaseVaultConfig, InMemoryDatabaseWritesNoSidecar) {
  DbDir dir;
  auto cwd = fs::current_path();
  // The sidecar path of an in-memory database would be a relative name starting with ":memory:",
  // so a stray file would land in the current directory. Moving into an empty directory makes such
  // a file visible.
  fs::current_path(dir.path());
  auto db = open_db(":memory:");
  ASSERT_TRUE(db->save_vault_config(v2_config()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  fs::current_path(cwd);
}

// With the database readable, the expiry takes the clear_user_data branch: the setting goes, while
// the vault row and the sidecar stay, the latter byte for byte.
TEST(DatabaseVaultConfig, ExpiredSessionClearsReadableDatabase) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db->save_vault_config(v2_config()));
  ASSERT_TRUE(db->set_setting("k", "v"));
  auto before = testing::read_file(dir / "data.db.vault-meta");
  ASSERT_TRUE(db->clear_expired_user_data());
  EXPECT_FALSE(*db->get_setting("k"));
  EXPECT_TRUE(*db->get_vault_config());
  EXPECT_EQ(testing::read_file(dir / "data.db.vault-meta"), before);
}

// The locked file may hold rows that never reached the cloud: an expiry leaves it where it
// is, whole, so the account's next sign-in finds them.
TEST(DatabaseVaultConfig, ExpiredSessionOnKeylessFileKeepsItInPlace) {
  // The inner scope closes the keyed connection, so that the open further down starts without a
  // key, as after a restart.
  DbDir dir;
  {
    auto db = open_db(dir / "data.db");
    ASSERT_TRUE(db->save_vault_config(v2_config()));
    ASSERT_TRUE(db->migrate_to_encrypted(key_of(8)));
    ASSERT_TRUE(
        exec(*db, "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) VALUES('h','H','a',1,1,1)"));
  }
  testing::write_file(dir / "data.db.vault-transition", "marker");
  auto db = open_db(dir / "data.db");
  // The precondition of the test: were the file accessible, the expiry would clear it and never
  // reach the branch under test.
  ASSERT_FALSE(db->is_accessible());
  ASSERT_TRUE(db->clear_expired_user_data());
  // Still encrypted, so no fresh plain database was put in its place.
  EXPECT_FALSE(has_plaintext_header(dir / "data.db"));
  EXPECT_TRUE(fs::exists(dir / "data.db.vault-transition"));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("data.db.expired-")) << e.path();
  // The old key still opens the file, and both the unsynced host and the vault row are there,
  // which shows the content was kept and not just the name.
  ASSERT_TRUE(db->apply_key(key_of(8)));
  EXPECT_EQ(*column(*db, "SELECT id FROM hosts"), std::vector<std::string>{"h"});
  EXPECT_EQ(**db->get_vault_config(), v2_config());
}

// A copy an earlier expiry set aside comes back when its file is opened again, but never over
// a file that holds rows of its own or cannot be read.
TEST(DatabaseVaultConfig, ACopySetAsideAtExpiryGoesBackInPlace) {
  // What stands at data.db when it is opened. Only the first two states let the copy go back,
  // because nothing would be lost by replacing them.
  enum class There { Nothing, EmptyPlain, PlainWithRows, Encrypted };
  struct Case {
    const char* name;
    There there;
    bool restored;
  };
  const Case cases[] = {
      {"no file", There::Nothing, true},
      {"the empty file that replaced it", There::EmptyPlain, true},
      {"a file with rows of its own", There::PlainWithRows, false},
      {"a locked file", There::Encrypted, false},
  };
  // Start-up opens the file, and so does a sign-in that switches to it.
  for (bool by_switch : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_switch ? " (switch_db)" : " (create)"));
      DbDir dir;
      // For Nothing the file is never created; the other states are built up in steps, and the
      // connection closes at the end of this block.
      if (c.there != There::Nothing) {
        auto now = open_db(dir / "data.db");
        if (c.there != There::EmptyPlain) {
          ASSERT_TRUE(exec(*now,
                           "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) "
                           "VALUES('new','N','a',1,1,1)"));
        }
        // Encrypted after the row is inserted, and under key 9 where the copy uses key 8, so a
        // later open with key 8 proves which file is in place.
        if (c.there == There::Encrypted) {
          ASSERT_TRUE(now->migrate_to_encrypted(key_of(9)));
        }
      }
      // Set aside after the file in place is made: opening that file would put it back already.
      const auto aside = dir / "data.db.expired-1700000000";
      {
        // Made under its set-aside name from the start. The host in it is unsynced, which gives
        // the summary beside it a count of 1.
        auto old = open_db(aside);
        ASSERT_TRUE(old->migrate_to_encrypted(key_of(8)));
        ASSERT_TRUE(exec(*old,
                         "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) "
                         "VALUES('unsent','U','a',1,1,1)"));
      }
      std::shared_ptr<DatabaseService> db;
      // The service starts on another file here, so data.db is first opened by switch_db itself
      // and the restore cannot have come from the create path.
      if (by_switch) {
        db = open_db(dir / "other.db");
        ASSERT_TRUE(db->switch_db((dir / "data.db").string()));
      } else {
        db = open_db(dir / "data.db");
      }
      // Restoring moves the copy, so it is gone exactly when it was restored; a refused restore
      // must leave it under its old name for later.
      EXPECT_EQ(!fs::exists(aside), c.restored);
      if (c.restored) {
        // Its summary of unsent changes came back with it, readable before the key.
        ASSERT_TRUE(db->unsent_summary());
        EXPECT_EQ(db->unsent_summary()->hosts, 1);
        ASSERT_TRUE(db->apply_key(key_of(8)));
        EXPECT_EQ(*column(*db, "SELECT id FROM hosts"), std::vector<std::string>{"unsent"});
      } else if (c.there == There::PlainWithRows) {
        EXPECT_EQ(*column(*db, "SELECT id FROM hosts"), std::vector<std::string>{"new"});
      }
    }
}

// ---- rotation quarantine ----

void seed_pending(DatabaseService& db) {
  // One host for each status: h0 is synced, h1 has an edit waiting and h2 a delete waiting. The
  // notes repeat the last two. The identity, the parked conflict and the two settings are there to
  // show what the quarantine leaves, empties, removes and copies.
  ASSERT_TRUE(exec(db,
                   "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) VALUES"
                   "('h0','Zero','a',1,1,0),('h1','One','a',1,1,1),('h2','Two','a',1,1,2);"
                   "INSERT INTO command_notes(id,host_id,command_id,sync_status) VALUES('n1','h1','c1',1),"
                   "('n2','h2','c2',2);"
                   "INSERT INTO identities(id,label,username,created_at,updated_at,sync_status) "
                   "VALUES('i','I','u',1,1,1);"
                   "INSERT INTO command_note_conflicts(id,code) VALUES('n1','gone');"
                   "INSERT INTO settings VALUES('cloud_settings_v1','{}'),('theme','dark');"));
}

std::string statuses(DatabaseService& db) {
  // Reads all three tables into one line such as "h0=0,h1=1". The ids differ across the tables, so
  // sorting by id gives a fixed order. A failed query yields a marker that matches no expected
  // text.
  auto r = column(db,
                  "SELECT group_concat(id || '=' || sync_status, ',') FROM (SELECT id, sync_status FROM hosts UNION "
                  "ALL SELECT id, sync_status FROM command_notes UNION ALL SELECT id, sync_status FROM identities "
                  "ORDER BY 1)");
  return r && !r->empty() ? r->front() : "<error>";
}

TEST(DatabaseQuarantine, SetsAsideListsAndRequeues) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // With nothing ever quarantined, the two lists are empty and the resolve succeeds; none of them
  // may depend on an earlier quarantine having run.
  EXPECT_TRUE(db->rotation_quarantine()->empty());
  EXPECT_TRUE(db->rotation_protected_hosts()->empty());
  EXPECT_TRUE(db->resolve_rotation_quarantine(true));
  seed_pending(*db);
  ASSERT_TRUE(db->quarantine_rotation_queues());
  // Quarantine adds 2 to a waiting status, 1 to 3 and 2 to 4, so the kind of change survives. The
  // synced host stays 0 and the identity keeps its 1, as only hosts and notes are set aside.
  EXPECT_EQ(statuses(*db), "h0=0,h1=3,h2=4,i=1,n1=3,n2=4");
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM command_note_conflicts"), std::vector<std::string>{"0"});
  EXPECT_FALSE(*db->get_setting("cloud_settings_v1"));
  EXPECT_EQ(*column(*db, "SELECT group_concat(key) FROM vault_rotation_local_settings"),
            std::vector<std::string>{"theme"});

  // Hosts come before notes. Status 4 is reported as deleted, and a note, having no name of its
  // own, is labelled with its host and command ids.
  auto list = *db->rotation_quarantine();
  std::vector<std::string> texts;
  for (const auto& e : list) texts.push_back(to_text(to_ordered_json(e)));
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"deleted":false,"id":"h1","kind":"host","label":"One"})",
                                             R"({"deleted":true,"id":"h2","kind":"host","label":"Two"})",
                                             R"({"deleted":false,"id":"n1","kind":"note","label":"h1 / c1"})",
                                             R"({"deleted":true,"id":"n2","kind":"note","label":"h2 / c2"})"}));
  EXPECT_EQ(*db->rotation_protected_hosts(), (std::set<std::string>{"h1", "h2"}));

  // A second quarantine keeps copied values and adds new keys only.
  ASSERT_TRUE(db->set_setting("theme", "light"));
  // The copy already holds theme=dark, so the newer "light" must not replace it, while font is new
  // and is added.
  ASSERT_TRUE(db->set_setting("font", "mono"));
  ASSERT_TRUE(db->quarantine_rotation_queues());
  EXPECT_EQ(*column(*db,
                    "SELECT group_concat(key || '=' || value) FROM (SELECT * FROM vault_rotation_local_settings "
                    "ORDER BY key)"),
            std::vector<std::string>{"font=mono,theme=dark"});

  // Passing true queues the rows again by undoing the shift: 3 goes back to 1 and 4 to 2, so a
  // waiting delete is still a delete.
  ASSERT_TRUE(db->resolve_rotation_quarantine(true));
  EXPECT_TRUE(db->rotation_quarantine()->empty());
  EXPECT_EQ(statuses(*db), "h0=0,h1=1,h2=2,i=1,n1=1,n2=2");
}

TEST(DatabaseQuarantine, DiscardDropsQuarantinedRows) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  seed_pending(*db);
  ASSERT_TRUE(db->quarantine_rotation_queues());
  // Passing false removes the rows with status 3 and 4 from both tables; the synced host and the
  // identity remain.
  ASSERT_TRUE(db->resolve_rotation_quarantine(false));
  EXPECT_EQ(statuses(*db), "h0=0,i=1");
}

TEST(DatabaseQuarantine, AFailurePartWayChangesNothing) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  seed_pending(*db);
  // The note step fails after the settings copy and the host step have run.
  ASSERT_TRUE(exec(*db,
                   "CREATE TRIGGER refuse BEFORE UPDATE ON command_notes BEGIN SELECT RAISE(ABORT, 'refused'); "
                   "END;"));
  // The message is the trigger's own text, passed through. The checks below need all steps to
  // share one transaction: the statuses, the cloud setting and the conflict are back, and even the
  // table made for the settings copy is gone, since SQLite rolls back schema changes too.
  auto r = db->quarantine_rotation_queues();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_EQ(statuses(*db), "h0=0,h1=1,h2=2,i=1,n1=1,n2=2");
  EXPECT_TRUE(*db->get_setting("cloud_settings_v1"));
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM command_note_conflicts"), std::vector<std::string>{"1"});
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM sqlite_master WHERE name='vault_rotation_local_settings'"),
            std::vector<std::string>{"0"});
}

// ---- re-wrap ----

VaultKey make_key(const std::string& vault_id) { return VaultKey::v2(vault_id, *SecretBytes::random(32)); }

std::string seal(const VaultKey& k, const std::string& plain, const Coord& c) { return *k.seal(plain, c); }

// Two random keys and a database seeded under the old one. The directory is declared first and so
// destroyed last, after the service that has a file open in it.
struct RewrapFixture {
  DbDir dir;
  std::shared_ptr<DatabaseService> db = open_db(dir / "data.db");
  VaultKey old_key = make_key("old"), new_key = make_key("new");

  Coord host_pw() const { return local_coord("hosts", "ssh_password", "h"); }
  // A value inside a JSON column is addressed by its path as well as its row: member "list", then
  // index 1, because element 0 of the seeded array is a plain number.
  Coord host_extra_inner() const {
    Coord c = local_coord("hosts", "extra", "h");
    c.path.push_back(PathSegment::member("list"));
    c.path.push_back(PathSegment::at(1));
    return c;
  }

  void seed() {
    // A number, a sealed string and a plain string in one document, so a test can see that only
    // the sealed one changes.
    Json extra = {{"list", Json::array({1, seal(old_key, "inner", host_extra_inner())})}, {"plain", "x"}};
    ASSERT_TRUE(db->with_conn([&](const db::Conn& c) -> Status {
      auto st = TRY(db::Stmt::prepare(c,
                                      "INSERT INTO hosts(id,label,address,created_at,updated_at,ssh_password,extra) "
                                      "VALUES('h','H','a',1,1,?1,?2)"));
      st.bind(1, seal(old_key, "pw", host_pw())).bind(2, to_text(extra));
      return st.run();
    }));
    ASSERT_TRUE(db->set_setting("cloud_settings_v1", seal(old_key, "cloud", local_coord("settings", "value", "x"))));
    ASSERT_TRUE(db->set_setting("coverage_operation_v1", seal(old_key, "op", local_coord("settings", "value", "x"))));
    // A table with no id column. Its value is addressed by rowid instead, and the row is inserted
    // with rowid 7 so that the tests can spell the coordinate "rowid:7".
    ASSERT_TRUE(exec(*db, "CREATE TABLE loose(x TEXT)"));
    ASSERT_TRUE(db->with_conn([&](const db::Conn& c) -> Status {
      auto st = TRY(db::Stmt::prepare(c, "INSERT INTO loose(rowid, x) VALUES(7, ?1)"));
      st.bind(1, seal(old_key, "loose", local_coord("loose", "x", "rowid:7")));
      return st.run();
    }));
  }

  // The first value of the query's first column, or a marker when the query fails or finds no row,
  // so a comparison fails readably instead of crashing.
  std::string one(const std::string& sql) {
    auto r = column(*db, sql);
    return r && !r->empty() ? r->front() : "<none>";
  }
};

TEST(DatabaseRewrap, EveryValueMovesToTheNewKeyAtItsOwnCoordinate) {
  RewrapFixture f;
  f.seed();
  const auto cloud_before = *f.db->get_setting("cloud_settings_v1");
  // The last argument chooses between a check that writes nothing (true) and the real pass
  // (false).
  ASSERT_TRUE(f.db->rewrap_vault_fields(f.old_key, f.new_key, false));
  EXPECT_EQ(*f.new_key.open(f.one("SELECT ssh_password FROM hosts"), f.host_pw()), "pw");
  auto extra = *json::parse(f.one("SELECT extra FROM hosts"));
  EXPECT_EQ(*f.new_key.open(extra["list"][1].get<std::string>(), f.host_extra_inner()), "inner");
  EXPECT_EQ(extra["plain"], "x");
  EXPECT_EQ(*f.new_key.open(f.one("SELECT x FROM loose"), local_coord("loose", "x", "rowid:7")), "loose");
  // The cloud settings are passed over: still the exact text sealed under the old key. The
  // operation record below likewise does not open with the new key.
  EXPECT_EQ(*f.db->get_setting("cloud_settings_v1"), cloud_before);
  EXPECT_FALSE(f.new_key.open(**f.db->get_setting("coverage_operation_v1"), local_coord("settings", "value", "x")));

  // Running it again changes nothing: every value already opens with the new key.
  const auto pw = f.one("SELECT ssh_password FROM hosts");
  // This is what lets a pass be repeated after an interruption. The sealed text itself is
  // compared, so a value sealed afresh under the same key would count as a change if its text
  // differed.
  ASSERT_TRUE(f.db->rewrap_vault_fields(f.old_key, f.new_key, false));
  EXPECT_EQ(f.one("SELECT ssh_password FROM hosts"), pw);
}

TEST(DatabaseRewrap, VerifyOnlyAndFailuresChangeNothing) {
  RewrapFixture f;
  f.seed();
  const auto pw = f.one("SELECT ssh_password FROM hosts");
  ASSERT_TRUE(f.db->rewrap_vault_fields(f.old_key, f.new_key, true));
  EXPECT_EQ(f.one("SELECT ssh_password FROM hosts"), pw);

  // One value under neither key fails the whole pass.
  auto stranger = make_key("other");
  ASSERT_TRUE(f.db->with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(c,
                                    "INSERT INTO identities(id,label,username,created_at,updated_at,password) "
                                    "VALUES('i','I','u',1,1,?1)"));
    // The identity's password is part of a record, so failing to open it is an error, unlike the
    // stray values in the later test that are only logged. The host's password must still be the
    // old text afterwards.
    st.bind(1, seal(stranger, "x", local_coord("identities", "password", "i")));
    return st.run();
  }));
  EXPECT_FALSE(f.db->rewrap_vault_fields(f.old_key, f.new_key, false));
  EXPECT_EQ(f.one("SELECT ssh_password FROM hosts"), pw);
  // Each obstacle is removed before the next is planted, so every error below comes from its own
  // cause.
  ASSERT_TRUE(exec(*f.db, "DELETE FROM identities"));

  ASSERT_TRUE(f.db->set_setting("coverage_raw:hosts", R"({"a":1})"));
  EXPECT_EQ(f.db->rewrap_vault_fields(f.old_key, f.new_key, false).error().message, "COVERAGE_BASELINE_INVALID");
  ASSERT_TRUE(f.db->delete_setting("coverage_raw:hosts"));
  // An entry whose store is a number and not a name makes the receipt invalid.
  ASSERT_TRUE(f.db->set_setting("coverage_recovery_receipt", R"([{"store":5}])"));
  EXPECT_EQ(f.db->rewrap_vault_fields(f.old_key, f.new_key, false).error().message, "COVERAGE_QUEUE_INVALID");
  ASSERT_TRUE(f.db->delete_setting("coverage_recovery_receipt"));
  // The marker in the middle of ordinary text in a host column stops the pass. The same text in a
  // plain setting is only logged, as the next test shows.
  ASSERT_TRUE(exec(*f.db, "UPDATE hosts SET notes='text with vault:v2: inside'"));
  EXPECT_EQ(f.db->rewrap_vault_fields(f.old_key, f.new_key, false).error().message, kUntransformableText);
  ASSERT_TRUE(exec(*f.db, "UPDATE hosts SET notes=NULL"));
  // A queued group edit blocks the pass and asks for a flush, whereas the queued snippet in the
  // last test is re-wrapped where it lies.
  ASSERT_TRUE(f.db->set_setting("coverage_entity_pending:group:g", "{}"));
  EXPECT_EQ(f.db->rewrap_vault_fields(f.old_key, f.new_key, false).error().message, "COVERAGE_FLUSH_REQUIRED");
  EXPECT_EQ(f.one("SELECT ssh_password FROM hosts"), pw);
}

// What a rotation must not trip over: a parked note conflict (the quarantine empties them
// right after), a closed tab's copy and a plain setting holding values that open with neither
// key. The records themselves are still re-wrapped, and the install's quarantine then runs.
TEST(DatabaseRewrap, ValuesOutsideTheRecordsThatDoNotOpenDoNotStopTheInstall) {
  testing::LogCapture logs;
  RewrapFixture f;
  f.seed();
  auto stranger = make_key("other");
  // Sealed under a third key, so neither the old nor the new one opens it. The same text is
  // planted in a conflict, a closed tab and, inside JSON, a setting.
  const std::string foreign = seal(stranger, "x", local_coord("settings", "value", "x"));
  ASSERT_TRUE(f.db->with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(
        c, "INSERT INTO command_notes(id,host_id,command_id,text,sync_status) VALUES('n','h','c',?1,1);"));
    // The note's own text is under the old key and must move, though the conflict parked for the
    // same note cannot.
    st.bind(1, seal(f.old_key, "note", local_coord("command_notes", "text", "n")));
    TRY(st.run());
    auto conflict =
        TRY(db::Stmt::prepare(c, "INSERT INTO command_note_conflicts(id,code,theirs) VALUES('n','edited',?1)"));
    conflict.bind(1, to_text(Json{{"text", foreign}}));
    TRY(conflict.run());
    auto tab =
        TRY(db::Stmt::prepare(c, "INSERT INTO closed_tabs(id,type,label,closed_at,extra) VALUES('t','ssh','T',1,?1)"));
    tab.bind(1, foreign);
    return tab.run();
  }));
  ASSERT_TRUE(f.db->set_setting("terminal_profile", to_text(Json{{"startup", foreign}})));
  ASSERT_TRUE(f.db->set_setting("scratch", "text with vault:v2: inside"));

  // The check must agree with the real pass: if it refused these values, a rotation that could
  // succeed would be stopped beforehand.
  ASSERT_TRUE(f.db->rewrap_vault_fields(f.old_key, f.new_key, true));
  ASSERT_TRUE(f.db->rewrap_vault_fields(f.old_key, f.new_key, false));
  EXPECT_EQ(*f.new_key.open(f.one("SELECT ssh_password FROM hosts"), f.host_pw()), "pw");
  EXPECT_EQ(*f.new_key.open(f.one("SELECT text FROM command_notes"), local_coord("command_notes", "text", "n")),
            "note");
  EXPECT_EQ(f.one("SELECT extra FROM closed_tabs"), foreign);  // left as it was
  // Run after the pass, in the order an install uses, to show that the leftover conflict does not
  // get in its way.
  ASSERT_TRUE(f.db->quarantine_rotation_queues());
  EXPECT_EQ(f.one("SELECT count(*) FROM command_note_conflicts"), "0");
  // Once for the check, once for the real pass.
  EXPECT_EQ(logs.count("[DB] rewrap left a value that does not open table:closed_tabs column:extra entity:t"), 2u);
  EXPECT_EQ(logs.count("[DB] rewrap left a value that does not open table:settings column:value entity:scratch"), 2u);
}

TEST(DatabaseRewrap, CoverageDocumentsAndReceipt) {
  RewrapFixture f;
  // Inside these documents a value is addressed by store, entity id and member, not by the
  // settings row that holds it. So one coordinate serves both the pending entry and the copy in
  // the receipt.
  Coord doc{"snippets", "s1", {PathSegment::member("command")}};
  Json snippet = {{"id", "s1"}, {"command", seal(f.old_key, "ls", doc)}};
  ASSERT_TRUE(f.db->set_setting("coverage_snippet_pending:s1", to_text(snippet)));
  // A baseline of JSON null is valid and stays as it is, while the baseline in the earlier test
  // was refused.
  ASSERT_TRUE(f.db->set_setting("coverage_raw:snippets:s2", "null"));
  // The receipt is an array of one entry. Its "mine" holds a sealed command to re-wrap, and its
  // "base" is a bare number that must come through unchanged.
  Json receipt = Json::array({{{"store", "snippets"}, {"mine", snippet}, {"base", 5}}});
  ASSERT_TRUE(f.db->set_setting("coverage_recovery_receipt", to_text(receipt)));
  ASSERT_TRUE(f.db->rewrap_vault_fields(f.old_key, f.new_key, false));
  auto pending = *json::parse(**f.db->get_setting("coverage_snippet_pending:s1"));
  EXPECT_EQ(*f.new_key.open(pending["command"].get<std::string>(), doc), "ls");
  auto r = *json::parse(**f.db->get_setting("coverage_recovery_receipt"));
  EXPECT_EQ(*f.new_key.open(r[0]["mine"]["command"].get<std::string>(), doc), "ls");
  EXPECT_EQ(r[0]["base"], 5);
  EXPECT_EQ(**f.db->get_setting("coverage_raw:snippets:s2"), "null");
}

}  // namespace
}  // namespace kt

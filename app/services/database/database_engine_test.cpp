// The linked SQLite is the SQLCipher 4.5.5 amalgamation with the features the database needs.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/temp_dir.hpp"

namespace {

// Checks the SQLite engine at two levels: this assertion pins the header at compile time, and the
// tests question the linked library at run time. They work on real files in a temporary directory
// through a small connection wrapper, first reading the cipher settings, then taking one encrypted
// file through upsert, re-key and export.
static_assert(SQLITE_VERSION_NUMBER == 3042000, "the SQLCipher amalgamation header must win over /usr/include");

// Owns one connection and closes it at the end of its scope, which the tests rely on before they
// reopen a file. A failed open is recorded but does not stop the test.
struct Db {
  sqlite3* h = nullptr;
  explicit Db(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  }
  ~Db() { sqlite3_close_v2(h); }
  int exec(const std::string& sql) { return sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr); }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // The prepare error is returned as the only row, so a failed comparison prints the engine's
    // message.
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return {"<prepare: " + std::string(sqlite3_errmsg(h)) + ">"};
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(st);
    return out;
  }
};

// An x'...' literal with 64 hex digits is a raw 32-byte key, which SQLCipher uses without deriving
// one from a passphrase.
const std::string kKeyA = "x'" + std::string(64, 'a') + "'";
const std::string kKeyB = "x'" + std::string(64, 'b') + "'";

TEST(SqlcipherEngine, IsCommunityBuildWithExpectedDefaults) {
  kt::testing::TempDir dir;
  Db db((dir / "a.db").string());
  EXPECT_EQ(db.column("PRAGMA cipher_version"), std::vector<std::string>{"4.5.5 community"});
  EXPECT_EQ(db.exec("PRAGMA key = \"" + kKeyA + "\""), SQLITE_OK);
  EXPECT_EQ(db.column("PRAGMA cipher_page_size"), std::vector<std::string>{"4096"});
  EXPECT_EQ(db.column("PRAGMA kdf_iter"), std::vector<std::string>{"256000"});
  EXPECT_EQ(db.column("PRAGMA cipher_provider"), std::vector<std::string>{"openssl"});
}

TEST(SqlcipherEngine, RawKeyUpsertWalRekeyAndExport) {
  kt::testing::TempDir dir;
  const auto path = (dir / "a.db").string();
  {
    Db db(path);
    ASSERT_EQ(db.exec("PRAGMA key = \"" + kKeyA + "\""), SQLITE_OK);
    // WAL is switched on before the re-key, so the key change is tested in that mode.
    EXPECT_EQ(db.column("PRAGMA journal_mode = WAL"), std::vector<std::string>{"wal"});
    ASSERT_EQ(db.exec("CREATE TABLE t(id TEXT PRIMARY KEY, v TEXT);"
                      "INSERT INTO t VALUES('1','a');"
                      "INSERT INTO t VALUES('1','b') ON CONFLICT(id) DO UPDATE SET v = excluded.v;"),
              SQLITE_OK);
    EXPECT_EQ(db.column("SELECT v FROM t"), std::vector<std::string>{"b"});
    ASSERT_EQ(db.exec("PRAGMA rekey = \"" + kKeyB + "\""), SQLITE_OK);
  }
  {
    Db wrong(path);
    wrong.exec("PRAGMA key = \"" + kKeyA + "\"");
    EXPECT_NE(wrong.exec("SELECT count(*) FROM sqlite_master"), SQLITE_OK);
  }
  Db db(path);
  ASSERT_EQ(db.exec("PRAGMA key = \"" + kKeyB + "\""), SQLITE_OK);
  EXPECT_EQ(db.column("SELECT v FROM t"), std::vector<std::string>{"b"});
  // Double-quoted key literal in ATTACH needs SQLITE_DQS left at its default.
  const auto copy = (dir / "copy.db").string();
  ASSERT_EQ(db.exec("ATTACH DATABASE '" + copy + "' AS c KEY \"" + kKeyA +
                    "\";"
                    "SELECT sqlcipher_export('c'); DETACH DATABASE c;"),
            SQLITE_OK)
      << sqlite3_errmsg(db.h);
  // The source is under key B and the copy opens with key A, which shows that the export encrypts
  // with the key given to ATTACH.
  Db c(copy);
  ASSERT_EQ(c.exec("PRAGMA key = \"" + kKeyA + "\""), SQLITE_OK);
  EXPECT_EQ(c.column("SELECT v FROM t"), std::vector<std::string>{"b"});
}

}  // namespace

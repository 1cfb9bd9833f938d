// Helpers shared by the database tests: keys, raw looks at a database file through its own
// connection, and the sqlite3 command-line tool for building plaintext fixtures of older layouts.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/database/database.hpp"
#include "testing/support/temp_dir.hpp"

extern char** environ;

namespace kt::dbtest {

using Key = std::array<std::uint8_t, 32>;

inline Key key_of(std::uint8_t fill) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// A private directory for database files, on tmpfs when there is one: the suite creates many
// fresh files.
struct DbDir : testing::TempDir {
  DbDir() : TempDir("kt-db", Place::Memory) {}
};

inline std::shared_ptr<DatabaseService> open_db(const std::filesystem::path& p) {
  auto r = DatabaseService::create(p.string());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : nullptr;
}

// Runs the sqlite3 CLI on a plaintext file with `sql` as its script; returns its exit code.
inline int sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  const auto script = db.string() + ".fixture.sql";
  std::ofstream(script) << sql;
  std::string read = ".read " + script;
  std::vector<std::string> argv{"sqlite3", "-batch", "-bail", db.string(), read};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove(script);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One text column of a query on the service's connection ("<null>" for NULL).
inline Result<std::vector<std::string>> column(DatabaseService& db, const std::string& sql) {
  return db.with_conn([&](const db::Conn& c) -> Result<std::vector<std::string>> {
    auto st = TRY(db::Stmt::prepare(c, sql));
    std::vector<std::string> out;
    while (TRY(st.step())) {
      if (st.type(0) == db::ColType::Null)
        out.emplace_back("<null>");
      else if (st.type(0) == db::ColType::Integer)
        out.push_back(std::to_string(*st.integer(0)));
      else
        out.push_back(TRY(st.text(0)));
    }
    return out;
  });
}

inline Status exec(DatabaseService& db, const std::string& sql) {
  return db.with_conn([&](const db::Conn& c) { return c.exec(sql); });
}

inline std::vector<std::string> table_columns(DatabaseService& db, const std::string& table) {
  auto r = column(db, "SELECT name FROM pragma_table_info('" + table + "')");
  return r ? *r : std::vector<std::string>{"<error: " + r.error().message + ">"};
}

inline bool has_plaintext_header(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  char buf[16] = {};
  f.read(buf, sizeof buf);
  return std::string(buf, 15) == "SQLite format 3";
}

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace kt::dbtest

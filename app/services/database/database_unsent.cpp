// The summary of what this device has not sent yet, kept beside the database file. The file
// itself opens only with the vault's key, and a device that follows a password change made
// elsewhere after a restart has no old key: without this copy its restore from the cloud could
// not tell the person that it sets their unsent edits aside. It holds counts only.
//
// Brought up to date after every committed write, once no transaction is open, by the
// connection's commit hook and the watch around each use of the connection; written to a
// temporary file and renamed over the old copy, so a reader sees one whole version.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/services/database/database.hpp"
#include "kt/json.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// Hosts and notes waiting to go out or held back by an earlier change (sync status other than
// 0), and every entry of the identity, group and snippet queues.
constexpr const char* kCount =
    "SELECT (SELECT count(*) FROM hosts WHERE sync_status != 0),"
    " (SELECT count(*) FROM settings WHERE key GLOB 'coverage_entity_pending:group:*'),"
    " (SELECT count(*) FROM settings WHERE key GLOB 'coverage_entity_pending:identity:*'),"
    " (SELECT count(*) FROM settings WHERE key GLOB 'coverage_snippet_pending:*'),"
    " (SELECT count(*) FROM command_notes WHERE sync_status != 0)";

constexpr std::string_view kMembers[] = {"hosts", "groups", "identities", "snippets", "notes"};

std::int64_t* member(DatabaseService::UnsentChanges& u, std::size_t i) {
  std::int64_t* fields[] = {&u.hosts, &u.groups, &u.identities, &u.snippets, &u.notes};
  return fields[i];
}

int on_commit(void* self) {
  *static_cast<bool*>(self) = true;
  return 0;  // never turns the commit into a rollback
}

Result<DatabaseService::UnsentChanges> count_unsent(const db::Conn& c) {
  auto st = TRY(db::Stmt::prepare(c, kCount));
  if (!TRY(st.step())) return fail("Query returned no rows");
  DatabaseService::UnsentChanges u;
  for (std::size_t i = 0; i < std::size(kMembers); ++i) *member(u, i) = TRY(st.integer(static_cast<int>(i)));
  return u;
}

std::string summary_text(const DatabaseService::UnsentChanges& u) {
  json::OrderedJson o = json::OrderedJson::object();
  auto copy = u;
  for (std::size_t i = 0; i < std::size(kMembers); ++i) o[std::string(kMembers[i])] = *member(copy, i);
  return o.dump();
}

Status write_summary(const std::string& file, const DatabaseService::UnsentChanges& u) {
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << summary_text(u);
    out.flush();
    if (!out) return failf("Failed to write {}", tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return failf("Failed to replace {}", file);
  }
  return ok();
}

}  // namespace

DatabaseService::UnsentWatch::UnsentWatch(DatabaseService& db) : db_(db) {
  sqlite3* h = db_.conn_.handle();
  if (!h) return;
  // A connection seen for the first time (a keyed open, a re-key, a fresh file) is counted
  // once whether or not anything is written on it.
  if (sqlite3_commit_hook(h, on_commit, &db_.unsent_committed_) != &db_.unsent_committed_) {
    db_.unsent_committed_ = true;
    db_.unsent_written_.reset();
  }
}

DatabaseService::UnsentWatch::~UnsentWatch() { db_.settle_unsent(); }

void DatabaseService::settle_unsent() {
  if (!unsent_committed_) return;
  sqlite3* h = conn_.handle();
  if (!h || !sqlite3_get_autocommit(h)) return;  // the outermost use settles it
  unsent_committed_ = false;
  const char* name = sqlite3_db_filename(h, "main");
  if (!name || !*name) return;  // an in-memory database
  // A file this connection cannot read (no key yet) keeps the copy it had.
  auto counted = count_unsent(conn_);
  if (!counted || *counted == unsent_written_) return;
  const std::string file = std::string(name) + std::string(kUnsentSuffix);
  if (auto w = write_summary(file, *counted); !w) {
    LOG_WARN("[DB] unsent summary not written error:{}", w.error().message);
    return;
  }
  unsent_written_ = *counted;
}

std::optional<DatabaseService::UnsentChanges> DatabaseService::unsent_summary() const {
  std::ifstream in(path() + std::string(kUnsentSuffix), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  UnsentChanges u;
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    auto it = doc->find(std::string(kMembers[i]));
    if (it == doc->end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    *member(u, i) = it->get<std::int64_t>();
  }
  return u;
}

}  // namespace kt

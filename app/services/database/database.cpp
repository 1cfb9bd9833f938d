// DatabaseService: opening, keying, conversion to an encrypted file, re-keying, relocking,
// recreation, write freezing and the logout clean-up.
#include "app/services/database/database.hpp"
#include "app/services/database/database_rows.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <openssl/crypto.h>

#include "kt/file_ops.hpp"
#include "kt/os_error.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

constexpr std::string_view kProbe = "SELECT count(*) FROM sqlite_master";
constexpr std::string_view kBackupSuffix = ".preencrypted.bak";
constexpr std::string_view kTempSuffix = ".encrypted.tmp";
constexpr std::size_t kKeyBytes = 32;

// Removes a file: true when removed, false when it was missing, an error otherwise.
Result<bool> remove_file(const std::string& p) {
  if (file_ops::unlink(p.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(os_error(errno));
}

// Moves the whole log into the database file and syncs it (the log is then empty).
Status checkpoint_whole(const db::Conn& c) {
  auto st = TRY(db::Stmt::prepare(c, "PRAGMA wal_checkpoint(TRUNCATE)"));
  if (!TRY(st.step())) return fail("The checkpoint returned no row");
  if (TRY(st.integer(0)) != 0) return fail("The log is held by another connection");
  return ok();
}

Status rename_file(const std::string& from, const std::string& to) {
  if (file_ops::rename(from.c_str(), to.c_str()) == 0) return ok();
  return fail(os_error(errno));
}

// Flushes a file the engine wrote to the disk before a rename makes it the database.
Status sync_file(const std::string& p) {
  const int fd = file_ops::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  const int r = file_ops::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (r != 0) return fail(os_error(err));
  return ok();
}

// The statement text carries key material: it is wiped as soon as the engine has it.
class KeyStatement {
 public:
  KeyStatement(std::string_view before, std::span<const std::uint8_t> key, std::string_view after) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text_.reserve(before.size() + key.size() * 2 + after.size());
    text_.append(before);
    for (auto b : key) {
      text_ += kDigits[b >> 4];
      text_ += kDigits[b & 0x0f];
    }
    text_.append(after);
  }
  ~KeyStatement() { OPENSSL_cleanse(text_.data(), text_.size()); }
  KeyStatement(const KeyStatement&) = delete;
  KeyStatement& operator=(const KeyStatement&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

Status check_key_size(std::span<const std::uint8_t> key) {
  if (key.size() != kKeyBytes) return failf("Database key must be {} bytes, got {}", kKeyBytes, key.size());
  return ok();
}

std::string quote_sql_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// A copy an earlier session expiry set aside ("<file>.expired-<stamp>[-n]") goes back in
// place when its account opens the file again, unless the file there holds rows of its own by
// now (its rows are never replaced) or cannot be read without a key.
void restore_expired_copy(const std::string& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(p);
  const std::string prefix = target.filename().string() + ".expired-";
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with("-wal") || name.ends_with("-shm") ||
        name.find(DatabaseService::kUnsentSuffix) != std::string::npos)
      continue;
    const auto t = fs::last_write_time(it->path(), ec);
    if (ec) continue;
    if (!newest || t > newest_time) newest = it->path(), newest_time = t;
  }
  if (!newest) return;
  if (fs::exists(target, ec)) {
    auto conn = db::Conn::open(p);
    if (!conn) return;
    auto st = db::Stmt::prepare(*conn,
                                "SELECT (SELECT count(*) FROM hosts)+(SELECT count(*) FROM identities)+"
                                "(SELECT count(*) FROM groups)+(SELECT count(*) FROM snippets)");
    auto row = st ? st->step() : Result<bool>(fail("unreadable"));
    auto n = row && *row ? st->integer(0) : Result<std::int64_t>(fail("unreadable"));
    if (!n || *n != 0) {
      LOG_WARN("[DB] Earlier copy kept beside the database aside:{}", newest->string());
      return;
    }
  }
  for (std::string_view suffix : {"-wal", "-shm"}) (void)remove_file(p + std::string(suffix));
  if (auto r = rename_file(newest->string(), p); !r) {
    LOG_WARN("[DB] Failed to put back earlier copy aside:{} error:{}", newest->string(), r.error().message);
    return;
  }
  if (fs::exists(newest->string() + "-wal", ec)) (void)rename_file(newest->string() + "-wal", p + "-wal");
  // The summary of unsent changes goes with its file; the one of the file replaced goes.
  const std::string summary = p + std::string(DatabaseService::kUnsentSuffix);
  if (fs::exists(newest->string() + std::string(DatabaseService::kUnsentSuffix), ec))
    (void)rename_file(newest->string() + std::string(DatabaseService::kUnsentSuffix), summary);
  else
    (void)remove_file(summary);
  LOG_INFO("[DB] Put back the copy set aside at session expiry aside:{} path:{}", newest->string(), p);
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

DatabaseService::DatabaseService(std::string path, db::Conn conn) : path_(std::move(path)), conn_(std::move(conn)) {}

DatabaseService::~DatabaseService() = default;

Result<std::shared_ptr<DatabaseService>> DatabaseService::create(const std::string& path) {
  if (path != ":memory:") restore_expired_copy(path);
  auto conn = db::Conn::open(path);
  if (!conn) return failf("Failed to open database: {}", conn.error().message);
  std::shared_ptr<DatabaseService> svc(new DatabaseService(path, std::move(*conn)));
  if (auto r = svc->init_open(); !r)
    LOG_INFO("[DB] init_open deferred (DB may be SQLCipher-encrypted): {}", r.error().message);
  return svc;
}

std::string DatabaseService::path() const {
  std::lock_guard lock(path_mu_);
  return path_;
}

Status DatabaseService::probe(const db::Conn& c) const {
  auto st = db::Stmt::prepare(c, kProbe);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("Query returned no rows");
  auto n = st->integer(0);
  if (!n) return std::unexpected(n.error());
  return ok();
}

void DatabaseService::swap_conn(db::Conn next) {
  {
    std::lock_guard lock(conn_mu_);
    std::swap(conn_, next);
  }
  // `next` now holds the previous connection and closes here, outside the lock.
}

Status DatabaseService::init_open() {
  {
    std::lock_guard lock(conn_mu_);
    if (auto r = conn_.exec("PRAGMA journal_mode = WAL"); !r)
      return failf("Failed to set WAL mode: {}", r.error().message);
    if (auto r = conn_.exec("PRAGMA foreign_keys = ON"); !r)
      return failf("Failed to enable foreign keys: {}", r.error().message);
    if (auto r = probe(conn_); !r) return r;
  }
  return migrate();
}

Status DatabaseService::switch_db(const std::string& path) {
  {
    // The connection to the old file goes first: the put-back may replace a file it holds.
    auto placeholder = db::Conn::open(":memory:");
    if (!placeholder) return failf("placeholder open failed: {}", placeholder.error().message);
    swap_conn(std::move(*placeholder));
  }
  restore_expired_copy(path);
  auto conn = db::Conn::open(path);
  if (!conn) return failf("Failed to open per-user database: {}", conn.error().message);
  swap_conn(std::move(*conn));
  {
    std::lock_guard lock(path_mu_);
    path_ = path;
  }
  if (auto r = init_open(); !r)
    LOG_INFO("[DB] switch_db: init_open deferred (DB may be SQLCipher-encrypted): {}", r.error().message);
  LOG_INFO("[DB] Switched to per-user database path:{}", path);
  return ok();
}

Result<db::Conn> DatabaseService::open_keyed(const std::string& p, std::span<const std::uint8_t> key) const {
  auto conn = db::Conn::open(p);
  if (!conn) return failf("Failed to reopen DB for key apply: {}", conn.error().message);
  {
    KeyStatement stmt("PRAGMA key = \"x'", key, "'\";");
    if (auto r = conn->exec(stmt.text()); !r) return failf("Failed to apply SQLCipher key: {}", r.error().message);
  }
  if (auto r = probe(*conn); !r) {
    auto msg = fmt::format("DB unlock failed (wrong key?): {}", r.error().message);
    if (db::is_notadb(r.error())) return std::unexpected(Error(std::string(kWrongKeyCode), msg));
    return fail(std::move(msg));
  }
  if (auto r = conn->exec("PRAGMA journal_mode = WAL"); !r)
    return failf("Failed to set WAL mode: {}", r.error().message);
  if (auto r = conn->exec("PRAGMA foreign_keys = ON"); !r)
    return failf("Failed to enable foreign keys: {}", r.error().message);
  return std::move(*conn);
}

Status DatabaseService::finish_keyed_open(const std::string& p) {
  TRY(migrate());
  const std::string backup = p + std::string(kBackupSuffix);
  auto removed = remove_file(backup);
  if (!removed)
    LOG_WARN("[DB] Failed to remove plaintext backup path:{} error:{}", backup, removed.error().message);
  else if (*removed)
    LOG_INFO("[DB] Removed plaintext pre-encryption backup path:{}", backup);
  LOG_INFO("[DB] SQLCipher key applied path:{}", p);
  return ok();
}

Status DatabaseService::apply_key(std::span<const std::uint8_t> key) {
  TRY(check_key_size(key));
  const std::string p = path();
  auto conn = TRY(open_keyed(p, key));
  swap_conn(std::move(conn));
  return finish_keyed_open(p);
}

// The engine reports a re-key done whatever became of it (a failed page write or commit
// included) and can leave its connection reading with one key and writing with the other. So
// the re-key is judged on a fresh connection: done once the new key reads the file and a full
// checkpoint has synced it into the database file. Otherwise the service goes on with the key
// the file has now, and the caller keeps both keys until a later attempt goes through.
Status DatabaseService::rekey(std::span<const std::uint8_t> old_key, std::span<const std::uint8_t> new_key) {
  TRY(check_key_size(old_key));
  TRY(check_key_size(new_key));
  const std::string p = path();
  std::lock_guard lock(conn_mu_);
  // An empty log first: the re-key's pages then land in it in one commit, or not at all.
  if (auto r = checkpoint_whole(conn_); !r) return failf("Database rekey failed: {}", r.error().message);
  Status rekeyed;
  {
    KeyStatement stmt("PRAGMA rekey = \"x'", new_key, "'\";");
    rekeyed = conn_.exec(stmt.text());
  }
  {
    auto placeholder = db::Conn::open(":memory:");
    if (!placeholder) return failf("placeholder open failed: {}", placeholder.error().message);
    std::swap(conn_, *placeholder);
    placeholder->close();  // the connection whose keys nobody can tell any more
  }
  auto fresh = open_keyed(p, new_key);
  Status durable = !rekeyed ? rekeyed : fresh ? checkpoint_whole(*fresh) : Status(std::unexpected(fresh.error()));
  if (durable) {
    std::swap(conn_, *fresh);
    LOG_INFO("[DB] Re-keyed path:{}", p);
    return ok();
  }
  if (!fresh) fresh = open_keyed(p, old_key);
  if (!fresh) fresh = db::Conn::open(p);
  if (fresh) std::swap(conn_, *fresh);
  LOG_WARN("[DB] Re-key not completed path:{} error:{}", p, durable.error().message);
  return failf("Database rekey failed: {}", durable.error().message);
}

Status DatabaseService::relock() {
  auto conn = db::Conn::open(path());
  if (!conn) return failf("Failed to reopen DB for relock: {}", conn.error().message);
  swap_conn(std::move(*conn));
  return ok();
}

// The connection lock is held from the probe until the keyed connection is in place: a write
// after the export would land in the plaintext file about to become the backup, and one on the
// placeholder in a database that is thrown away, each reported as done and then lost.
//
// The database's name never goes missing: the plaintext file gets its backup name as a second
// link, then the synced export replaces it in one rename. A crash before that rename leaves
// the plaintext database (which a later conversion starts over from), one after it the
// encrypted database and a backup the next keyed open removes.
Status DatabaseService::migrate_to_encrypted(std::span<const std::uint8_t> key) {
  TRY(check_key_size(key));
  const std::string p = path();
  const std::string backup = p + std::string(kBackupSuffix);
  const std::string tmp = p + std::string(kTempSuffix);
  {
    std::unique_lock lock(conn_mu_);
    if (auto r = probe(conn_); !r)
      return failf("Cannot migrate: DB unreadable (already encrypted?): {}", r.error().message);
    (void)conn_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    for (const std::string& stale : {tmp, backup})
      if (auto r = remove_file(stale); !r) return failf("Failed to remove {}: {}", stale, r.error().message);
    {
      KeyStatement stmt("ATTACH DATABASE '" + quote_sql_literal(tmp) + "' AS encrypted KEY \"x'", key,
                        "'\";\n                 SELECT sqlcipher_export('encrypted');\n"
                        "                 DETACH DATABASE encrypted;");
      if (auto r = conn_.exec(stmt.text()); !r) {
        (void)conn_.exec("DETACH DATABASE encrypted");
        (void)remove_file(tmp);  // a half-written export is of no use to anyone
        return failf("sqlcipher_export failed: {}", r.error().message);
      }
    }
    if (auto r = sync_file(tmp); !r) {
      (void)remove_file(tmp);
      return failf("Failed to sync the encrypted copy: {}", r.error().message);
    }
    auto placeholder = db::Conn::open(":memory:");
    if (!placeholder) return failf("placeholder open failed: {}", placeholder.error().message);
    std::swap(conn_, *placeholder);
    placeholder->close();  // releases the plaintext file (its log checkpointed and gone)
    // After a failed step the plaintext file is the database again: reopen it rather than leave
    // callers writing into the placeholder.
    auto back_to_plaintext = [&](std::string what) -> Status {
      (void)remove_file(tmp);
      if (auto c = db::Conn::open(p)) {
        (void)c->exec("PRAGMA journal_mode = WAL");
        (void)c->exec("PRAGMA foreign_keys = ON");
        std::swap(conn_, *c);
      }
      return fail(std::move(what));
    };
    // A log left beside the encrypted file would be read as its own.
    for (const char* suffix : {"-wal", "-shm"})
      if (auto r = remove_file(p + suffix); !r)
        return back_to_plaintext(fmt::format("Failed to remove {}{}: {}", p, suffix, r.error().message));
    if (file_ops::link(p.c_str(), backup.c_str()) != 0)
      return back_to_plaintext("Backup link failed: " + os_error(errno));
    // The backup is the plaintext database: readable by its owner only, whatever it was before.
    (void)::chmod(backup.c_str(), 0600);
    if (auto r = rename_file(tmp, p); !r) {
      (void)remove_file(backup);
      return back_to_plaintext("Failed to install encrypted DB (recovered to plaintext): " + r.error().message);
    }
    // The encrypted file is the database from here on, whatever the directory sync says.
    if (file_ops::sync_dir(std::filesystem::path(p).parent_path()) != 0)
      LOG_WARN("[DB] Failed to sync the directory of path:{} error:{}", p, os_error(errno));
    auto keyed = open_keyed(p, key);
    if (!keyed) {
      // A keyless connection to the encrypted file, never the placeholder: an empty database
      // that reads as plaintext would be converted over this one at the next unlock.
      if (auto c = db::Conn::open(p)) std::swap(conn_, *c);
      return std::unexpected(keyed.error());
    }
    std::swap(conn_, *keyed);
  }
  TRY(finish_keyed_open(p));
  LOG_INFO("[DB] DB migrated to SQLCipher path:{} backup:{}", p, backup);
  return ok();
}

Status DatabaseService::recreate_fresh() {
  const std::string p = path();
  auto placeholder = db::Conn::open(":memory:");
  if (!placeholder) return failf("placeholder open failed: {}", placeholder.error().message);
  swap_conn(std::move(*placeholder));
  for (std::string_view suffix : {"", "-wal", "-shm", ".preencrypted.bak", ".encrypted.tmp"}) {
    const std::string f = p + std::string(suffix);
    auto removed = remove_file(f);
    if (!removed) return failf("Failed to remove {}: {}", f, removed.error().message);
    if (*removed) LOG_INFO("[DB] recreate_fresh removed path:{}", f);
  }
  auto conn = db::Conn::open(p);
  if (!conn) return failf("Failed to recreate database: {}", conn.error().message);
  swap_conn(std::move(*conn));
  TRY(init_open());
  LOG_INFO("[DB] recreate_fresh ok path:{}", p);
  return ok();
}

Status DatabaseService::pause_writes(bool paused) {
  std::lock_guard lock(conn_mu_);
  return conn_.exec(paused ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0");
}

bool DatabaseService::is_accessible() {
  std::lock_guard lock(conn_mu_);
  return probe(conn_).has_value();
}

// Rows the cloud has not confirmed are the only copy of the user's work: a sign-out clears
// what the cloud holds (sync_status 0) and keeps every row that waits to be pushed or sits in a
// rotation quarantine, the queued coverage entries, and the rows those keep pointing at (a kept
// host's group and identity, a kept snippet's group and package, a kept note's conflict). A
// kept record's refusal count stays with it: one refused for good must not hold pulls back
// again after the next sign-in.
Status DatabaseService::clear_user_data() {
  std::lock_guard lock(conn_mu_);
  UnsentWatch watch(*this);
  auto r = conn_.exec(
      "DELETE FROM snippets WHERE sync_status = 0 AND id NOT IN "
      "(SELECT substr(key, 26) FROM settings WHERE key GLOB 'coverage_snippet_pending:*');"
      "DELETE FROM hosts WHERE sync_status = 0;"
      "DELETE FROM identities WHERE sync_status = 0 AND id NOT IN "
      "(SELECT substr(key, 34) FROM settings WHERE key GLOB 'coverage_entity_pending:identity:*') "
      "AND id NOT IN (SELECT identity_id FROM hosts WHERE identity_id IS NOT NULL);"
      "DELETE FROM groups WHERE sync_status = 0 AND id NOT IN "
      "(SELECT substr(key, 31) FROM settings WHERE key GLOB 'coverage_entity_pending:group:*') "
      "AND id NOT IN (SELECT group_id FROM hosts WHERE group_id IS NOT NULL) "
      "AND id NOT IN (SELECT group_id FROM snippets WHERE group_id IS NOT NULL);"
      "DELETE FROM snippet_packages WHERE id NOT IN (SELECT package_id FROM snippets WHERE package_id IS NOT NULL);"
      "DELETE FROM settings WHERE key NOT GLOB 'coverage_entity_pending:*' AND key NOT GLOB "
      "'coverage_snippet_pending:*' AND key NOT GLOB 'coverage_refusal:*';"
      "DELETE FROM closed_tabs;"
      "DELETE FROM command_notes WHERE sync_status = 0;"
      "DELETE FROM command_note_conflicts WHERE id NOT IN (SELECT id FROM command_notes);"
      "DROP TABLE IF EXISTS vault_rotation_local_settings;");
  if (r) r = conn_.exec(db::kPruneRefusals);
  if (!r) return failf("Failed to clear user data: {}", r.error().message);
  std::int64_t kept = 0;
  if (auto st = db::Stmt::prepare(conn_,
                                  "SELECT (SELECT count(*) FROM hosts) + (SELECT count(*) FROM identities) + "
                                  "(SELECT count(*) FROM groups) + (SELECT count(*) FROM snippets) + "
                                  "(SELECT count(*) FROM command_notes) + (SELECT count(*) FROM settings)");
      st && st->step().value_or(false))
    kept = st->integer(0).value_or(0);
  if (kept == 0)
    LOG_INFO("[DB] All user data cleared (logout cleanup)");
  else
    LOG_INFO("[DB] Synced user data cleared (logout cleanup) kept_unsynced:{}", kept);
  return ok();
}

Result<std::string> DatabaseService::rotation_marker_path() const { return path() + ".vault-transition"; }

Result<std::string> DatabaseService::vault_floor_path() const {
  auto marker = TRY(rotation_marker_path());
  return std::filesystem::path(marker).replace_extension("vault-floor").string();
}

}  // namespace kt

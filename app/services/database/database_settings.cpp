// The settings key/value store and the coverage edit epoch that every local edit raises.
#include "app/services/database/database.hpp"

#include "logger_qm.hpp"

namespace kt {

// A missing key gives an empty optional, a stored empty string gives "", and a value that is not
// text gives an error.
Result<std::optional<std::string>> DatabaseService::get_setting(std::string_view key) {
  std::lock_guard lock(conn_mu_);
  auto st = TRY(db::Stmt::prepare(conn_, "SELECT value FROM settings WHERE key = ?1"));
  st.bind(1, key);
  if (!TRY(st.step())) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(st.text(0)));
}

Status DatabaseService::set_setting(std::string_view key, std::string_view value) {
  std::lock_guard lock(conn_mu_);
  // Declared after the lock, so it is destroyed first, while the mutex is still held.
  UnsentWatch watch(*this);
  auto st = TRY(db::Stmt::prepare(conn_,
                                  "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
                                  "             ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  st.bind(1, key).bind(2, value);
  return st.run();
}

// Deleting a key that does not exist succeeds too.
Status DatabaseService::delete_setting(std::string_view key) {
  std::lock_guard lock(conn_mu_);
  UnsentWatch watch(*this);
  auto st = TRY(db::Stmt::prepare(conn_, "DELETE FROM settings WHERE key=?1"));
  st.bind(1, key);
  return st.run();
}

Result<std::map<std::string, std::string>> DatabaseService::get_all_settings() {
  std::lock_guard lock(conn_mu_);
  // GLOB respects case and takes the underscore literally, where LIKE would do neither.
  auto st = TRY(db::Stmt::prepare(conn_, "SELECT key, value FROM settings WHERE key NOT GLOB 'coverage_*'"));
  std::map<std::string, std::string> out;
  while (TRY(st.step())) {
    auto k = st.text(0);
    auto v = st.text(1);
    if (!k || !v) {
      LOG_WARN("[DB] get_all_settings skipped unreadable row error:{}", (!k ? k.error() : v.error()).message);
      continue;
    }
    out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

namespace {

// The epoch is stored as text, hence the two casts: '7' becomes '8'. A missing row starts at '1',
// and text that is no number casts to 0 and so also becomes '1'.
constexpr std::string_view kRaiseEpoch =
    "INSERT INTO settings(key,value) VALUES('coverage_edit_epoch','1') ON CONFLICT(key) DO UPDATE SET "
    "value=CAST(CAST(value AS INTEGER)+1 AS TEXT)";
constexpr std::string_view kClearFreshPull =
    "INSERT INTO settings(key,value) VALUES('coverage_fresh_pull','false') ON CONFLICT(key) DO UPDATE SET "
    "value='false'";

Status run_plain(const db::Conn& c, std::string_view sql) {
  auto st = TRY(db::Stmt::prepare(c, sql));
  return st.run();
}

}  // namespace

// Both writes commit together, so no reader sees a raised epoch beside a fresh pull flag that is
// still true.
Status DatabaseService::coverage_dirty() {
  std::lock_guard lock(conn_mu_);
  auto tx = TRY(db::Transaction::begin(conn_));
  TRY(run_plain(conn_, kRaiseEpoch));
  TRY(run_plain(conn_, kClearFreshPull));
  return tx.commit();
}

// The same two writes without locking or a transaction, for callers already working on the
// connection. The caller's own transaction ties them to its edit.
Status DatabaseService::coverage_dirty_connection(const db::Conn& conn) {
  TRY(run_plain(conn, kClearFreshPull));
  return run_plain(conn, kRaiseEpoch);
}

// No row means nothing was raised yet, read as "0"; the SQL below uses the same default.
Result<std::string> DatabaseService::coverage_edit_epoch() {
  auto v = TRY(get_setting("coverage_edit_epoch"));
  return v.value_or("0");
}

// Sets the flag only if the epoch still equals the one passed in. With a local edit in between,
// the SELECT yields no row, nothing is written, and the call still succeeds.
Status DatabaseService::coverage_adopt_pull(std::string_view epoch) {
  std::lock_guard lock(conn_mu_);
  auto st = TRY(db::Stmt::prepare(
      conn_,
      "INSERT INTO settings(key,value) SELECT 'coverage_fresh_pull','true' WHERE COALESCE((SELECT value FROM "
      "settings WHERE key='coverage_edit_epoch'),'0')=?1 ON CONFLICT(key) DO UPDATE SET value='true'"));
  st.bind(1, epoch);
  return st.run();
}

// Clears the pending mark only when the epoch is unchanged, so an edit made after the caller read
// it stays pending.
Status DatabaseService::coverage_ack_settings(std::string_view epoch) {
  std::lock_guard lock(conn_mu_);
  auto st = TRY(db::Stmt::prepare(conn_,
                                  "DELETE FROM settings WHERE key='coverage_settings_pending' AND COALESCE((SELECT "
                                  "value FROM settings WHERE key='coverage_edit_epoch'),'0')=?1"));
  st.bind(1, epoch);
  return st.run();
}

}  // namespace kt

/*
 * Wraps SQLite connections, statements and transactions in owning objects that release their
 * handles on destruction. SQL runs either directly through Conn::exec or as a prepared Stmt, which
 * is bound, stepped and read column by column. Bind errors are held back and surface at the first
 * step, so binds can be chained. Engine errors from exec, prepare and step carry the SQLite result
 * code as decimal text, which is_notadb reads back. A Transaction rolls back when destroyed unless
 * its commit succeeded.
 */
#include "app/services/database/database_sql.hpp"

#include <sqlite3.h>

#include <charconv>

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace kt::db {

namespace {

// How long a statement waits for another connection's lock before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

std::string_view type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// The low byte of an extended code is its primary code, so 26 and 282 (26 + 256) both match.
bool is_notadb(int extended_code) { return (extended_code & 0xff) == SQLITE_NOTADB; }

// The entire code must be a number: an empty code or one with trailing characters gives false.
bool is_notadb(const Error& e) {
  int code = 0;
  auto [p, ec] = std::from_chars(e.code.data(), e.code.data() + e.code.size(), code);
  return ec == std::errc() && p == e.code.data() + e.code.size() && !e.code.empty() && is_notadb(code);
}

// NOMUTEX turns off SQLite's own locking of the connection, so callers must not use one from two
// threads at once.
Result<Conn> Conn::open(const std::string& path) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even on failure. Its message is copied before the close that
    // frees it; closing a null handle does nothing.
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    return fail(std::move(msg));
  }
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  return Conn(h);
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (h_) sqlite3_close_v2(h_);
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

Conn::~Conn() {
  if (h_) sqlite3_close_v2(h_);
}

void Conn::close() {
  // close_v2 accepts statements that are still open and frees the connection once the last is
  // finalized.
  if (h_) sqlite3_close_v2(h_);
  h_ = nullptr;
}

// Runs several statements in order and stops at the first failure. Earlier ones stay in effect
// unless a transaction surrounds them.
Status Conn::exec(std::string_view sql) const {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(h_, text.c_str(), nullptr, nullptr, &err);
  // Overwrites the local copy before its memory is released, as SQL text can hold sensitive
  // values.
  OPENSSL_cleanse(text.data(), text.size());
  if (rc == SQLITE_OK) return ok();
  std::string msg = err ? err : sqlite3_errmsg(h_);
  sqlite3_free(err);
  return std::unexpected(Error(std::to_string(sqlite3_extended_errcode(h_)), std::move(msg)));
}

std::string Conn::errmsg() const { return sqlite3_errmsg(h_); }
int Conn::extended_errcode() const { return sqlite3_extended_errcode(h_); }
std::int64_t Conn::changes() const { return sqlite3_changes64(h_); }

// Compiles only the first statement in the text; anything after it is ignored. Use exec for
// several.
Result<Stmt> Stmt::prepare(const Conn& c, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(c.handle(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return std::unexpected(Error(std::to_string(sqlite3_extended_errcode(c.handle())), c.errmsg()));
  }
  return Stmt(s, c.handle());
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view may die before the statement runs.
// Parameter numbers start at 1.
Stmt& Stmt::bind(int i, std::string_view v) {
  int rc = sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Keeps the first bind error; later binds do not replace it.
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind_null(i);
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int i, const std::optional<std::int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }
Stmt& Stmt::bind(int i, const std::optional<std::int32_t>& v) {
  return v ? bind(i, static_cast<std::int64_t>(*v)) : bind_null(i);
}

Stmt& Stmt::bind_null(int i) {
  int rc = sqlite3_bind_null(s_, i);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

// True means a row is ready to read, false means the statement is finished. A failed bind stops it
// from running at all.
Result<bool> Stmt::step() {
  if (bind_rc_ != 0) return std::unexpected(Error(std::to_string(bind_rc_), sqlite3_errstr(bind_rc_)));
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(Error(std::to_string(sqlite3_extended_errcode(db_)), sqlite3_errmsg(db_)));
}

// Steps to the end and discards any rows, for statements run for their effect.
Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return ok();
  }
}

// Clears the bindings and the held bind error too, so every parameter must be bound again before
// reuse.
void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_rc_ = 0;
}

ColType Stmt::type(int col) const { return static_cast<ColType>(sqlite3_column_type(s_, col)); }

Error Stmt::column_error(int col) const {
  const char* name = sqlite3_column_name(s_, col);
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(sqlite3_column_type(s_, col)),
                           col, name ? name : ""));
}

// The type is checked first because sqlite3_column_text would turn a number into text. The view
// points into SQLite's memory and ends with the next step, reset or destruction; text() returns a
// copy that lasts.
Result<std::string_view> Stmt::text_view(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_TEXT) return std::unexpected(column_error(col));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

Result<std::optional<std::string_view>> Stmt::opt_text_view(int col) const {
  if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::optional<std::string_view>{};
  auto t = text_view(col);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string_view>(*t);
}

Result<std::string> Stmt::text(int col) const { return std::string(TRY(text_view(col))); }

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
  auto t = TRY(opt_text_view(col));
  return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
}

Result<std::int64_t> Stmt::integer(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) return std::unexpected(column_error(col));
  return static_cast<std::int64_t>(sqlite3_column_int64(s_, col));
}

// Only NULL gives an empty result; a wrong type is still an error.
Result<std::optional<std::int64_t>> Stmt::opt_integer(int col) const {
  if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = integer(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

// Keeps the low 32 bits: 4294967297 reads as 1.
Result<std::int32_t> Stmt::int32(int col) const {
  auto v = integer(col);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}

Result<std::optional<std::int32_t>> Stmt::opt_int32(int col) const {
  auto v = opt_integer(col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::int32_t>{};
  return std::optional<std::int32_t>(static_cast<std::int32_t>(**v));
}

// With autocommit off a transaction is already open, and SQLite allows no second BEGIN, so a
// savepoint is used. Reusing its name at deeper levels works, since SQLite picks the most recent
// match.
Result<Transaction> Transaction::begin(const Conn& c) {
  const bool nested = sqlite3_get_autocommit(c.handle()) == 0;
  auto r = c.exec(nested ? "SAVEPOINT kt_nested" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(&c, nested);
}

// ROLLBACK TO undoes the work but leaves the savepoint open, so it must be released as well.
Transaction::~Transaction() {
  if (!c_) return;
  (void)c_->exec(nested_ ? "ROLLBACK TO kt_nested; RELEASE kt_nested" : "ROLLBACK");
}

// The pointer is cleared only on success, so after a failed COMMIT the destructor still rolls
// back.
Status Transaction::commit() {
  const Conn* c = c_;
  auto r = c->exec(nested_ ? "RELEASE kt_nested" : "COMMIT");
  if (r) c_ = nullptr;
  return r;
}

}  // namespace kt::db

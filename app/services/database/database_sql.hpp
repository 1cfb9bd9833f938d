// Thin RAII layer over the SQLCipher C API for DatabaseService: one owned connection, prepared
// statements with positional binding, and column readers that apply the storage-class rules of
// the row layer (text, optional text, integer, optional integer). Errors carry the engine's own
// message. Not thread-safe: the service's connection lock guards every object of this file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kt/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kt::db {

class Conn {
 public:
  Conn() = default;
  // Read-write, create, URI names, no engine mutex, extended result codes, 5000 ms busy time-out.
  static Result<Conn> open(const std::string& path);
  Conn(Conn&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  sqlite3* handle() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

  // Closes now (what the destructor would do).
  void close();
  // Runs one or more statements; the error is the engine's message. The statement text may
  // carry key material (PRAGMA key/rekey, ATTACH ... KEY): the copy made here is wiped.
  Status exec(std::string_view sql) const;
  std::string errmsg() const;
  int extended_errcode() const;
  std::int64_t changes() const;

 private:
  explicit Conn(sqlite3* h) : h_(h) {}
  sqlite3* h_ = nullptr;
};

enum class ColType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Stmt {
 public:
  static Result<Stmt> prepare(const Conn& c, std::string_view sql);
  Stmt(Stmt&& o) noexcept : s_(o.s_), db_(o.db_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Positional parameters, 1-based like ?1.
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::optional<std::string>& v);
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, std::int32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, std::uint32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, const std::optional<std::int64_t>& v);
  Stmt& bind(int i, const std::optional<std::int32_t>& v);
  Stmt& bind_null(int i);
  // A bind failure (out-of-range index, out of memory) surfaces on the next step.

  // A row (true), the end (false), or the engine's error.
  Result<bool> step();
  // Steps a statement that returns no rows to its end.
  Status run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  ColType type(int col) const;
  // Reading rules; the error names the column like "Invalid column type Null at index: 3, name: port".
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  // The same rules without a copy: the view lives until the next step, reset or finalize.
  Result<std::string_view> text_view(int col) const;
  Result<std::optional<std::string_view>> opt_text_view(int col) const;
  Result<std::int64_t> integer(int col) const;
  Result<std::optional<std::int64_t>> opt_integer(int col) const;
  // Signed 32-bit narrowing of an integer column (the value is truncated as the record asks).
  Result<std::int32_t> int32(int col) const;
  Result<std::optional<std::int32_t>> opt_int32(int col) const;

 private:
  Stmt(sqlite3_stmt* s, sqlite3* db) : s_(s), db_(db) {}
  Error column_error(int col) const;
  sqlite3_stmt* s_ = nullptr;
  sqlite3* db_ = nullptr;
  int bind_rc_ = 0;
};

// "BEGIN DEFERRED" ... "COMMIT", rolled back when the object dies uncommitted. Begun inside
// another transaction it is a savepoint of it: its commit keeps its writes for the outer one
// to commit, its rollback undoes only them.
class Transaction {
 public:
  static Result<Transaction> begin(const Conn& c);
  Transaction(Transaction&& o) noexcept : c_(o.c_), nested_(o.nested_) { o.c_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  Transaction(const Conn* c, bool nested) : c_(c), nested_(nested) {}
  const Conn* c_ = nullptr;
  bool nested_ = false;
};

// The engine's result code for "file is not a database".
bool is_notadb(int extended_code);
// Whether an error of this file (its code holds the extended result code) is that one.
bool is_notadb(const Error& e);

}  // namespace kt::db

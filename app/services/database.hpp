// DatabaseService: the per-user SQLCipher database of the signed-in user (users/<key>/data.db,
// or data.db in the data directory with nobody signed in). It owns the one open connection
// behind the connection lock and the current file path behind a separate path lock; the two
// are never held together. It keys the file with a raw 32-byte key handed in by the vault,
// converts a plaintext file once, re-keys it during a vault rotation and brings every file up
// to the schema at each open. It never stores the key.
//
// Thread-safe: created once at start-up and shared by reference. Every method blocks the
// calling thread (run them on executor workers, never on the GTK main thread) and holds the
// connection lock only for its own statements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/services/database_sql.hpp"
#include "kt/result.hpp"

namespace kt {

// Error code of apply_key's wrong-key outcome (the probe failed with "file is not a database").
inline constexpr std::string_view kWrongKeyCode = "DB_WRONG_KEY";
// What every statement of a keyless encrypted file fails with.
inline constexpr std::string_view kNotADatabase = "file is not a database";

// 64 lower-case hexadecimal characters for a 32-byte key, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

class DatabaseService {
 public:
  // Opens the file (the service of start-up's "DatabaseService::new"). A keyless open of an
  // encrypted file defers the schema work to the first keyed open; only a failed open fails.
  static Result<std::shared_ptr<DatabaseService>> create(const std::string& path);

  DatabaseService(const DatabaseService&) = delete;
  DatabaseService& operator=(const DatabaseService&) = delete;
  ~DatabaseService();

  // ---- connection and keying ----
  Status init_open();
  Status switch_db(const std::string& path);
  // Success; a wrong key (error code kWrongKeyCode); or another failure. The current connection
  // is replaced only once the keyed one reads the file.
  Status apply_key(std::span<const std::uint8_t> key);
  Status rekey(std::span<const std::uint8_t> key);
  Status relock();
  Status migrate_to_encrypted(std::span<const std::uint8_t> key);
  Status recreate_fresh();
  Status pause_writes(bool paused);
  bool is_accessible();
  Status clear_user_data();
  Result<std::string> rotation_marker_path() const;
  Result<std::string> vault_floor_path() const;
  std::string path() const;

  // ---- schema ----
  Status migrate();
  static Status add_column_if_not_exists(const db::Conn& conn, std::string_view table, std::string_view column,
                                         std::string_view definition);

  // ---- settings ----
  Result<std::optional<std::string>> get_setting(std::string_view key);
  Status set_setting(std::string_view key, std::string_view value);
  Status delete_setting(std::string_view key);
  Result<std::map<std::string, std::string>> get_all_settings();

  // ---- coverage edit epoch ----
  Status coverage_dirty();
  // Raises the epoch on a connection (or open transaction) whose lock the caller holds.
  static Status coverage_dirty_connection(const db::Conn& conn);
  Result<std::string> coverage_edit_epoch();
  Status coverage_adopt_pull(std::string_view epoch);
  Status coverage_ack_settings(std::string_view epoch);

  // Runs f(conn) under the connection lock. For the row modules of this service and for tests.
  template <typename F>
  auto with_conn(F&& f) {
    std::lock_guard lock(conn_mu_);
    return f(static_cast<const db::Conn&>(conn_));
  }

 private:
  DatabaseService(std::string path, db::Conn conn);

  // Swaps in a new connection under the connection lock; the old one closes outside it.
  void swap_conn(db::Conn next);
  Status probe(const db::Conn& c) const;

  mutable std::mutex path_mu_;
  std::string path_;
  std::mutex conn_mu_;
  db::Conn conn_;
};

}  // namespace kt

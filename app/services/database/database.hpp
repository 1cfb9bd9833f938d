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

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/closed_tab.hpp"
#include "app/models/host.hpp"
#include "app/models/mesh_rows.hpp"
#include "app/models/registry_records.hpp"
#include "app/models/vault_config.hpp"
#include "app/models/wire/command_note.hpp"
#include "app/models/wire/sync_action.hpp"
#include "app/models/wire/wire_host.hpp"
#include "app/models/wire/wire_records.hpp"
#include "app/services/database/database_sql.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/result.hpp"

namespace kt {

// Error code of apply_key's wrong-key outcome (the probe failed with "file is not a database").
inline constexpr std::string_view kWrongKeyCode = "DB_WRONG_KEY";
// What every statement of a keyless encrypted file fails with.
inline constexpr std::string_view kNotADatabase = "file is not a database";

// The six host fields that a republished mesh record carries over from the local row.
struct HostCarryover {
  std::optional<std::string> group_id;
  std::optional<std::string> identity_id;
  std::vector<std::string> tags;
  std::optional<std::string> notes;
  std::optional<std::string> startup_snippet_id;
  std::optional<std::string> startup_command;

  bool operator==(const HostCarryover&) const = default;
};

// The text stored in a host's (or a snippet's) `extra` column: none for an empty map, else
// compact JSON with keys in ascending byte order at every level.
std::optional<std::string> serialize_extra_blob(const ExtraMap& extra);

// A visible host row as the engine holds it, for a listing written straight from the rows:
// columns under the row layer's reading rules, tags and extra as their stored JSON texts. The
// views live only while the walk's callback runs.
struct HostRowView {
  std::string_view id, label, address, username;
  std::int32_t port = 0;
  std::optional<std::string_view> group_id, identity_id, password, private_key, passphrase, tags, notes,
      startup_snippet_id, host_type, startup_command, extra, os;
  std::optional<std::int32_t> keepalive_interval;
  std::int64_t created_at = 0, updated_at = 0, sync_status = 0;
  bool vault_protected = false;

  // The record get_all_hosts reads from the same row (tags and extra parsed).
  Host to_host() const;
};

// One row set aside by the rotation quarantine; JSON keys "deleted", "id", "kind", "label".
struct QuarantineEntry {
  std::string kind;  // "host" or "note"
  std::string id;
  std::string label;  // a host's label; a note's "<host id> / <command id>"
  bool deleted = false;

  bool operator==(const QuarantineEntry&) const = default;
};
json::OrderedJson to_ordered_json(const QuarantineEntry& e);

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
  // Done only once the file is durably under `new_key`; on failure the service goes on with the
  // key the file has (`old_key`, or `new_key` when the change landed but did not sync).
  Status rekey(std::span<const std::uint8_t> old_key, std::span<const std::uint8_t> new_key);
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

  // ---- vault configuration ----
  Result<std::optional<VaultConfig>> get_vault_config();
  // Writes the row, then the public sidecar `<db>.vault-meta` (not for an in-memory database).
  Status save_vault_config(const VaultConfig& config);
  std::optional<VaultConfig> public_vault_config() const;
  bool has_public_vault_config() const;
  Status clear_expired_user_data();

  // ---- registry rows ----
  Status create_host(const Host& host);
  Status update_host(const Host& host);
  Status delete_host(std::string_view id);  // soft: pending delete
  Status hard_delete_host(std::string_view id);
  Result<std::vector<Host>> get_all_hosts();      // visible rows (sync_status not 2 or 4)
  Result<std::vector<Host>> get_pending_hosts();  // sync_status 1 or 2
  // Calls `row` for each visible host row under the connection lock; rows whose columns do not
  // read are left out with a warning. The first error `row` returns stops the walk.
  Status for_each_visible_host_row(const std::function<Status(const HostRowView&)>& row);
  std::optional<std::int64_t> get_host_sync_status(std::string_view id);
  std::optional<std::string> get_host_label(std::string_view id);
  std::optional<std::string> get_host_type(std::string_view id);
  ExtraMap get_host_extra(std::string_view id);
  std::optional<HostCarryover> get_host_carryover_fields(std::string_view id);

  Status create_group(const Group& group);
  Status delete_group(std::string_view id);
  Result<std::vector<Group>> get_all_groups();
  Status create_identity(const Identity& identity);
  Status update_identity(const Identity& identity);
  Status delete_identity(std::string_view id);
  Result<std::vector<Identity>> get_all_identities();
  Status delete_snippet(std::string_view id);
  Result<std::vector<Snippet>> get_all_snippets();

  // Compact text with keys in ascending byte order at every level; none for an empty object.
  static std::optional<std::string> extra_to_json(const json::Json& object);

  // ---- rows from the sync wire (stored as synced) ----
  Status upsert_host_from_wire(const wire::WireHost& w);
  Status upsert_snippet_from_wire(const wire::WireSnippet& w);

  // The wire upserts and the coverage bookkeeping of pulled records on a connection whose lock
  // the holder has, each statement prepared on its first use and reused after. Made only by
  // the methods above and below and by write_in_batches; it must not outlive that lock hold.
  class WireRows {
   public:
    Status host(const wire::WireHost& w);
    Status snippet(const wire::WireSnippet& w);
    Status save_snapshot(std::string_view store, std::string_view id, const Json& document);
    // The snapshot as the compact text of the document (keys in byte order).
    Status save_snapshot_text(std::string_view store, std::string_view id, std::string_view text);
    Status clear_startup_scalar(std::string_view id);
    Status preserve_last_good(std::string_view store, const Json& incoming, const VaultKey* key);

   private:
    friend class DatabaseService;
    explicit WireRows(const db::Conn& c) : c_(c) {}
    enum Slot { kHostCarry, kHost, kSnippet, kSettingRead, kSettingWrite, kClearScalar, kSlots };
    Result<db::Stmt*> stmt(Slot slot);
    Result<std::optional<Json>> snapshot(std::string_view store, std::string_view id);
    const db::Conn& c_;
    std::array<std::optional<db::Stmt>, kSlots> stmts_;
  };
  // Calls write(i, rows) for each i below n, `per_transaction` calls a transaction, each
  // transaction on one hold of the connection lock: a bulk write is synced to disk once a
  // batch instead of once a statement, and the lock is free between batches. The first error
  // ends the run and is returned; what the calls before it wrote is committed, as separate
  // statements would have left it. `write` must not call the service (its lock is held).
  Status write_in_batches(std::size_t n, std::size_t per_transaction,
                          const std::function<Status(std::size_t, WireRows&)>& write);

  // ---- command notes ----
  static Result<wire::CommandNoteRecord> row_to_command_note(const db::Stmt& st);
  Result<std::optional<wire::CommandNoteRecord>> get_command_note(std::string_view id);
  Result<std::vector<wire::CommandNoteRecord>> get_all_command_notes();
  Result<std::vector<wire::CommandNoteRecord>> get_pending_command_notes();
  Result<std::vector<wire::CommandNoteRecord>> get_command_notes_for_command(std::string_view host_id,
                                                                             std::string_view command_id);
  Status upsert_command_note_row(const wire::CommandNoteRecord& record);
  Status remove_command_note(std::string_view id);
  Status ack_command_note_upsert(const wire::CommandNoteRecord& pushed, std::int64_t server_updated_at);
  Status ack_command_note_delete(std::string_view id);
  Status ack_command_note_id_conflict(const wire::CommandNoteRecord& pushed, const wire::WireCommandNote& theirs);
  Status set_command_note_conflict(std::string_view id, std::string_view code, const std::optional<std::string>& theirs,
                                   const std::optional<std::string>& message);
  Result<std::vector<wire::CommandNoteConflict>> get_command_note_conflicts();
  Result<std::optional<wire::CommandNoteConflict>> get_command_note_conflict(std::string_view id);
  Status clear_command_note_conflict(std::string_view id);

  // ---- closed tabs and agent workspaces ----
  Result<std::vector<ClosedTab>> list_closed_tabs();  // newest first
  Status insert_closed_tab(const ClosedTab& tab);     // keeps the 20 newest
  Status delete_closed_tab(std::string_view id);
  Status clear_closed_tabs();
  Result<std::vector<OpencodeWorkspace>> list_opencode_workspaces();
  Result<std::optional<OpencodeWorkspace>> get_opencode_workspace(std::string_view id);
  Result<std::optional<OpencodeWorkspace>> get_opencode_workspace_by_path(std::string_view path);
  Status insert_opencode_workspace(const OpencodeWorkspace& ws);
  Status touch_opencode_workspace(std::string_view id, std::int64_t now_ms);
  Status update_opencode_workspace_label(std::string_view id, std::string_view label);
  Status delete_opencode_workspace(std::string_view id);

  // ---- rotation quarantine ----
  Status quarantine_rotation_queues();
  Result<std::vector<QuarantineEntry>> rotation_quarantine();
  Status resolve_rotation_quarantine(bool requeue);
  Result<std::set<std::string>> rotation_protected_hosts();

  // ---- re-wrapping of stored vault values ----
  // What a pass does with a queued edit (an identity, group or snippet queue entry) that does
  // not read or does not re-wrap: refuse the whole pass (a change that can still be stopped), or
  // leave the entry as it is, listed as damaged (an install, which must go through).
  enum class DamagedQueued : std::uint8_t { Refuse, Keep };
  // `kept_entities`: queued identity and group edits (by settings key) that stay on this
  // device across the change; they are re-wrapped with the rest. Any other queued edit refuses.
  Status rewrap_vault_fields(const VaultKey& old_key, const VaultKey& new_key, bool verify_only,
                             const std::set<std::string>& kept_entities = {},
                             DamagedQueued damaged = DamagedQueued::Refuse);

  // ---- coverage bookkeeping ----
  Result<bool> coverage_ready();
  // The raw snapshot under "coverage_raw:<store>:<id>"; none when missing or "null".
  Result<std::optional<Json>> coverage_snapshot(std::string_view store, std::string_view id);
  Status save_coverage_snapshot(std::string_view store, std::string_view id, const Json& document);
  // (key, value) of every queued identity or group action.
  Result<std::vector<std::pair<std::string, std::string>>> coverage_pending_entities();
  Status coverage_ack_entity(std::string_view key, std::string_view value);
  Status coverage_delete_snippet(std::string_view id);
  // (snippet id, queued document or none for a queued deletion); an entry that is not JSON is
  // left out (coverage_damaged_snippets names it).
  Result<std::vector<std::pair<std::string, std::optional<Json>>>> coverage_pending_snippets();
  Result<std::vector<std::string>> coverage_damaged_snippets();
  // Removes a queued snippet change whatever it holds (the user's choice of the cloud's copy).
  Status coverage_drop_snippet_entry(std::string_view id);
  Status clear_startup_scalar(std::string_view id);
  Status coverage_preserve_last_good(std::string_view store, const Json& incoming, const VaultKey* key);
  // {"id","label","store"} of each last-good copy.
  Result<std::vector<json::OrderedJson>> coverage_last_good_rows();

  // ---- validation refusals of this device's records ----
  // Kept here so that "refused three times" survives a restart and a vault change. Records are
  // named "host:<id>", "identity:<id>", "group:<id>" or "snippet:<id>".
  struct Refusal {
    std::uint32_t count = 0;
    std::string reason;  // the last refusal's text
  };
  Result<std::map<std::string, Refusal, std::less<>>> coverage_refusals();
  // Adds one refusal of the record and returns its count.
  Result<std::uint32_t> coverage_count_refusal(std::string_view record, std::string_view reason);
  Status coverage_clear_refusal(std::string_view record);
  // The counts of these records, as one write.
  Status coverage_clear_refusals(std::span<const std::string> records);
  Status coverage_clear_refusals();
  // Drops the counts whose record no longer waits here: a host row that is not pending, an
  // identity, group or snippet with no queued change. A count lives as long as what it counts.
  Status coverage_prune_refusals();

  // Settles a pushed host when the row still equals the copy read before the push.
  Status coverage_ack_host(const Host& pushed);
  Status coverage_queue_entity(const wire::SyncAction& action);
  Status coverage_save_snippet(const Snippet& snippet, const Json& document);
  Result<std::optional<Json>> coverage_snippet_ack_snapshot(const wire::WireSnippet& snippet);
  Status coverage_ack_snippet(std::string_view id, const std::optional<Json>& document);
  // The host to write for an edit from the interface (command fields reconciled with the row).
  Result<Host> coverage_prepare_host_edit(const Host& host, const VaultKey* key);
  Status coverage_finish_recovery(const std::vector<Json>& entries, std::string_view epoch);

  // The settings upsert on a connection whose lock the caller holds.
  static Status upsert_setting_on(const db::Conn& c, std::string_view key, std::string_view value);

  // ---- mesh device rows ----
  // The account's device keys (rows typed "kestrune-mesh") and the platform-granted keys.
  struct MeshPubkeys {
    std::vector<mesh_platform_admission::DeviceEntry> devices;
    std::vector<std::string> platform_keys;
  };
  Result<MeshPubkeys> get_mesh_pubkey_rows(std::string_view owner);
  Result<std::vector<MeshSshAccessDevice>> get_mesh_ssh_access_devices(std::string_view owner);
  Result<std::vector<std::string>> list_invalid_mesh_row_ids();

  // ---- changes not sent yet ----
  // What this device's queues hold for the cloud, by kind. Kept beside the file, readable
  // without its key, so that a restore that sets the file aside can say what it would lose.
  struct UnsentChanges {
    std::int64_t hosts = 0, groups = 0, identities = 0, snippets = 0, notes = 0;
    std::int64_t total() const { return hosts + groups + identities + snippets + notes; }
    bool operator==(const UnsentChanges&) const = default;
  };
  // The sidecar's file name is the database's followed by this.
  static constexpr std::string_view kUnsentSuffix = ".unsent";
  // The copy beside the file (as of the last write this service committed); none when there is
  // none or it does not read.
  std::optional<UnsentChanges> unsent_summary() const;

  // Runs f(conn) under the connection lock. For the row modules of this service and for tests.
  template <typename F>
  auto with_conn(F&& f) {
    std::lock_guard lock(conn_mu_);
    UnsentWatch watch(*this);
    return f(static_cast<const db::Conn&>(conn_));
  }

  // Runs f() with the connection lock held and every write in one transaction, committed when
  // f succeeds and rolled back when it fails, so that a crash or an error part way leaves none
  // of it. The service's calls made from f join it (the lock is taken again on this thread,
  // their own transactions are savepoints of this one); other threads wait until it ends.
  // The transaction runs in a WideCache of its own.
  Status in_one_transaction(const std::function<Status()>& f);

  // The connection's page cache may grow to 64 MiB while one lives, then is back to its own
  // size (the pages above it are freed then). A pull holds one from its first read: its reads
  // before the transaction then leave the pages the transaction rewrites in the cache, where
  // with the default size each whole-table read re-read and re-decrypted the table.
  class WideCache {
   public:
    explicit WideCache(DatabaseService& db);
    ~WideCache();
    WideCache(const WideCache&) = delete;
    WideCache& operator=(const WideCache&) = delete;

   private:
    DatabaseService& db_;
    std::optional<std::int64_t> before_;
  };

 private:
  DatabaseService(std::string path, db::Conn conn);

  // Swaps in a new connection under the connection lock; the old one closes outside it.
  void swap_conn(db::Conn next);
  Status probe(const db::Conn& c) const;
  static Status update_host_on(const db::Conn& c, const Host& host);
  // A connection to `p` keyed, probed and set up (WAL, foreign keys); apply_key's outcomes.
  Result<db::Conn> open_keyed(const std::string& p, std::span<const std::uint8_t> key) const;
  // The schema and the removal of a leftover plaintext backup after a keyed connection is in.
  Status finish_keyed_open(const std::string& p);

  // Around each use of the connection: a commit made during it brings the unsent summary
  // beside the file up to date once no transaction is open.
  class UnsentWatch {
   public:
    explicit UnsentWatch(DatabaseService& db);
    ~UnsentWatch();
    UnsentWatch(const UnsentWatch&) = delete;
    UnsentWatch& operator=(const UnsentWatch&) = delete;

   private:
    DatabaseService& db_;
  };
  void settle_unsent();

  mutable std::mutex path_mu_;
  std::string path_;
  // Under conn_mu_: a commit since the summary was last settled; the summary last written.
  bool unsent_committed_ = false;
  std::optional<UnsentChanges> unsent_written_;
  // Recursive: in_one_transaction holds it across calls of the service that take it again.
  std::recursive_mutex conn_mu_;
  db::Conn conn_;
};

}  // namespace kt

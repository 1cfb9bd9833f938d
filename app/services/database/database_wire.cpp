// Rows that arrive in their sync wire form (a pull, a coverage conflict's chosen record, this
// device's own mesh record) replace the local row of the same id and are stored as synced.
#include "app/services/database/database.hpp"
#include "app/services/database/database_rows.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// The statements of WireRows by slot.
constexpr std::string_view kWireRowSql[] = {
    // kHostCarry
    "SELECT startup_command, created_at FROM hosts WHERE id = ?1",
    // kHost. An upsert, not a replace: with foreign keys on, a replace deletes the row first
    // and so clears closed_tabs.host_id of every pulled host.
    "INSERT INTO hosts (id, label, address, port, group_id, identity_id, ssh_username, ssh_password, "
    "ssh_private_key, ssh_passphrase, ssh_keepalive, tags, notes, created_at, updated_at, startup_snippet_id, "
    "vault_protected, host_type, sync_status, startup_command, extra, os) "
    // A group or identity this device does not hold is left out, as its deletion would have:
    // one dangling name must not fail the pull and every pull after it.
    "VALUES (?1,?2,?3,?4,(SELECT id FROM groups WHERE id = ?5),(SELECT id FROM identities WHERE id = ?6),?7,?8,"
    "?9,?10,?11,?12,?13,?14,?15,?16,1,?17,0,?18,?19,?20) "
    "ON CONFLICT(id) DO UPDATE SET label=excluded.label, address=excluded.address, port=excluded.port, "
    "group_id=excluded.group_id, identity_id=excluded.identity_id, ssh_username=excluded.ssh_username, "
    "ssh_password=excluded.ssh_password, ssh_private_key=excluded.ssh_private_key, "
    "ssh_passphrase=excluded.ssh_passphrase, ssh_keepalive=excluded.ssh_keepalive, tags=excluded.tags, "
    "notes=excluded.notes, created_at=excluded.created_at, updated_at=excluded.updated_at, "
    "startup_snippet_id=excluded.startup_snippet_id, vault_protected=excluded.vault_protected, "
    "host_type=excluded.host_type, sync_status=excluded.sync_status, startup_command=excluded.startup_command, "
    "extra=excluded.extra, os=excluded.os",
    // kSnippet
    "INSERT INTO snippets (id, label, command, description, group_id, package_id, target_host_ids, created_at, "
    "updated_at, extra, sync_status) VALUES (?1,?2,?3,?4,(SELECT id FROM groups WHERE id = ?5),"
    "(SELECT id FROM snippet_packages WHERE id = ?6),?7,?8,?9,?10,0) "
    "ON CONFLICT(id) DO UPDATE SET label=excluded.label, command=excluded.command, "
    "description=excluded.description, group_id=excluded.group_id, package_id=excluded.package_id, "
    "target_host_ids=excluded.target_host_ids, created_at=excluded.created_at, updated_at=excluded.updated_at, "
    "extra=excluded.extra, sync_status=0",
    // kSettingRead
    "SELECT value FROM settings WHERE key = ?1",
    // kSettingWrite
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
    // kClearScalar
    "UPDATE hosts SET startup_command=NULL WHERE id=?1",
};
static_assert(std::size(kWireRowSql) == 6);

}  // namespace

Result<db::Stmt*> DatabaseService::WireRows::stmt(Slot slot) {
  auto& s = stmts_[slot];
  if (s) {
    s->reset();
  } else {
    s.emplace(TRY(db::Stmt::prepare(c_, kWireRowSql[slot])));
  }
  return &*s;
}

Status DatabaseService::WireRows::host(const wire::WireHost& w) {
  // One lock over the pre-read and the write, so a local edit cannot slip in between them and
  // be overwritten with a startup command or creation time read before it.
  std::optional<std::string> local_command;
  std::optional<std::int64_t> local_created;
  if (auto st = stmt(kHostCarry)) {
    (*st)->bind(1, w.id);
    if (auto row = (*st)->step(); row && *row) {
      auto cmd = (*st)->opt_text(0);
      auto created = (*st)->integer(1);
      if (cmd && created) {
        local_command = std::move(*cmd);
        local_created = *created;
      }
    }
    (*st)->reset();
  }
  std::optional<std::string> command = w.startup_command;
  if (!command && local_command) {
    command = local_command;
    LOG_INFO("[DB] upsert_host_from_wire id:{} cloud_omitted_startup_command kept_local_bytes:{}", w.id,
             local_command->size());
  }
  std::string host_type = default_host_type();
  if (auto it = w.extra.find("host_type");
      it != w.extra.end() && it->second.is_string() && !it->second.get_ref<const std::string&>().empty())
    host_type = it->second.get<std::string>();
  const auto updated = static_cast<std::int64_t>(w.updated_at);
  auto& st = *TRY(stmt(kHost));
  st.bind(1, w.id).bind(2, w.label).bind(3, w.address).bind(4, w.port).bind(5, w.group_id).bind(6, w.identity_id);
  st.bind(7, w.ssh_config.username).bind(8, w.ssh_config.password).bind(9, w.ssh_config.private_key);
  st.bind(10, w.ssh_config.passphrase).bind(11, w.ssh_config.keepalive_interval);
  st.bind(12, db::text_list_json(w.tags)).bind(13, w.notes).bind(14, local_created.value_or(updated));
  st.bind(15, updated).bind(16, w.startup_snippet_id).bind(17, host_type).bind(18, command);
  st.bind(19, serialize_extra_blob(w.extra)).bind(20, w.os);
  return st.run();
}

Status DatabaseService::WireRows::snippet(const wire::WireSnippet& w) {
  const auto updated = static_cast<std::int64_t>(w.updated_at);
  auto& st = *TRY(stmt(kSnippet));
  st.bind(1, w.id).bind(2, w.label).bind(3, w.command).bind(4, w.description).bind(5, w.group_id);
  st.bind(6, w.package_id).bind(7, db::text_list_json(w.target_host_ids)).bind(8, updated).bind(9, updated);
  st.bind(10, serialize_extra_blob(w.extra));
  return st.run();
}

Status DatabaseService::WireRows::clear_startup_scalar(std::string_view id) {
  auto& st = *TRY(stmt(kClearScalar));
  st.bind(1, id);
  return st.run();
}

Status DatabaseService::upsert_host_from_wire(const wire::WireHost& w) {
  return with_conn([&](const db::Conn& c) { return WireRows(c).host(w); });
}

Status DatabaseService::upsert_snippet_from_wire(const wire::WireSnippet& w) {
  return with_conn([&](const db::Conn& c) { return WireRows(c).snippet(w); });
}

Status DatabaseService::write_in_batches(std::size_t n, std::size_t per_transaction,
                                         const std::function<Status(std::size_t, WireRows&)>& write) {
  if (per_transaction == 0) per_transaction = 1;
  for (std::size_t i = 0; i < n;) {
    std::lock_guard lock(conn_mu_);
    // The statements end before the lock is let go: another holder may swap the connection.
    WireRows rows(conn_);
    auto tx = TRY(db::Transaction::begin(conn_));
    const std::size_t end = std::min(n, i + per_transaction);
    for (; i < end; ++i) {
      if (auto r = write(i, rows); !r) {
        // The rows written before the failure stay, as they would without the batch.
        if (auto c = tx.commit(); !c)
          LOG_WARN("[DB] write_in_batches commit after a failed write failed error:{}", c.error().message);
        return r;
      }
    }
    TRY(tx.commit());
  }
  return ok();
}

namespace {

// The page cache a whole-registry pull may use. The default (2 MB) holds the rows and
// snapshots of about 2,000 hosts: past that every statement re-reads and re-decrypts pages the
// pull has already touched or spilled, so the pull grew faster than its rows.
constexpr std::string_view kWideCache = "PRAGMA cache_size = -65536";  // KiB

}  // namespace

DatabaseService::WideCache::WideCache(DatabaseService& db) : db_(db) {
  std::lock_guard lock(db_.conn_mu_);
  auto st = db::Stmt::prepare(db_.conn_, "PRAGMA cache_size");
  if (!st || !st->step().value_or(false)) return;
  if (auto v = st->integer(0)) before_ = *v;
  if (before_ && !db_.conn_.exec(kWideCache)) before_.reset();
}

DatabaseService::WideCache::~WideCache() {
  if (!before_) return;
  std::lock_guard lock(db_.conn_mu_);
  (void)db_.conn_.exec(fmt::format("PRAGMA cache_size = {}", *before_));
}

Status DatabaseService::in_one_transaction(const std::function<Status()>& f) {
  std::lock_guard lock(conn_mu_);
  UnsentWatch watch(*this);
  WideCache cache(*this);
  auto tx = TRY(db::Transaction::begin(conn_));
  TRY(f());
  return tx.commit();
}

}  // namespace kt

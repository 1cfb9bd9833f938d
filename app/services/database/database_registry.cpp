// Registry rows: hosts (with their sync states and the derived credentialsLocked flag),
// groups, identities and snippets.
#include <fmt/format.h>

#include "app/services/database/database.hpp"
#include "app/services/database/database_rows.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"

namespace kt {

namespace db {

// Turns rows of hosts, groups, identities and snippets into structs and back, and holds the
// statements that read and write them. User edits go through edit_row, which marks the
// connection's data as changed before the statement runs. The mappers read columns by position, so
// a SELECT list and its mapper must change together. A user's delete only marks a host with
// sync_status 2, and the visible-host reads leave out 2 and 4, while groups, identities and
// snippets are deleted outright. Host rows are first read as borrowed views, which to_host copies.
// List and extra columns that do not parse read as empty.
std::vector<std::string> parse_text_list(const std::optional<std::string>& text) {
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v) return {};
  auto list = json::decode<std::vector<std::string>>(*v);
  return list ? std::move(*list) : std::vector<std::string>{};
}

// Arrays, numbers and broken JSON all give an empty map. Saving such a record again therefore
// replaces the unusable text with NULL.
ExtraMap parse_extra(const std::optional<std::string>& text) {
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  ExtraMap out;
  for (auto it = v->begin(); it != v->end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

// An empty list is written as an empty JSON array, whereas an empty extra is stored as NULL;
// parse_text_list reads NULL and an empty array alike.
std::string text_list_json(const std::vector<std::string>& list) { return to_text(Json(list)); }

namespace {

// Copies the borrowed text while keeping NULL apart from an empty string.
std::optional<std::string> own(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

// The text fields point into the statement's current row and hold only until it is stepped, reset
// or destroyed, so a caller that keeps the data must copy it with to_host first. The indexes need
// db::kHostColumns to name 22 columns in exactly this order.
Result<HostRowView> row_to_host_view(const Stmt& st) {
  HostRowView v;
  v.id = TRY(st.text_view(0));
  v.label = TRY(st.text_view(1));
  v.address = TRY(st.text_view(2));
  v.port = TRY(st.int32(3));
  v.group_id = TRY(st.opt_text_view(4));
  v.identity_id = TRY(st.opt_text_view(5));
  v.username = TRY(st.text_view(6));
  v.password = TRY(st.opt_text_view(7));
  v.private_key = TRY(st.opt_text_view(8));
  v.passphrase = TRY(st.opt_text_view(9));
  v.keepalive_interval = TRY(st.opt_int32(10));
  v.tags = TRY(st.opt_text_view(11));
  v.notes = TRY(st.opt_text_view(12));
  v.created_at = TRY(st.integer(13));
  v.updated_at = TRY(st.integer(14));
  v.startup_snippet_id = TRY(st.opt_text_view(15));
  // NULL counts as not protected, any number other than 0 as protected.
  v.vault_protected = TRY(st.opt_integer(16)).value_or(0) != 0;
  v.host_type = TRY(st.opt_text_view(17));
  v.sync_status = TRY(st.integer(18));
  v.startup_command = TRY(st.opt_text_view(19));
  v.extra = TRY(st.opt_text_view(20));
  v.os = TRY(st.opt_text_view(21));
  return v;
}

// The view is copied into a Host within this one expression, before the statement can move on.
Result<Host> row_to_host(const Stmt& st) { return TRY(row_to_host_view(st)).to_host(); }

// The indexes follow the SELECT in get_all_groups, and the first column that cannot be read fails
// the row.
Result<Group> row_to_group(const Stmt& st) {
  Group g;
  g.id = TRY(st.text(0));
  g.label = TRY(st.text(1));
  g.parent_id = TRY(st.opt_text(2));
  g.color = TRY(st.opt_text(3));
  g.icon = TRY(st.opt_text(4));
  g.created_at = TRY(st.integer(5));
  g.updated_at = TRY(st.integer(6));
  return g;
}

// Password, private key and passphrase are passed on exactly as stored; nothing is decrypted here.
Result<Identity> row_to_identity(const Stmt& st) {
  Identity i;
  i.id = TRY(st.text(0));
  i.label = TRY(st.text(1));
  i.username = TRY(st.text(2));
  i.password = TRY(st.opt_text(3));
  i.private_key = TRY(st.opt_text(4));
  i.passphrase = TRY(st.opt_text(5));
  i.created_at = TRY(st.integer(6));
  i.updated_at = TRY(st.integer(7));
  return i;
}

Result<Snippet> row_to_snippet(const Stmt& st) {
  Snippet s;
  s.id = TRY(st.text(0));
  s.label = TRY(st.text(1));
  s.command = TRY(st.text(2));
  s.description = TRY(st.opt_text(3));
  s.group_id = TRY(st.opt_text(4));
  s.package_id = TRY(st.opt_text(5));
  // A column that cannot be read as text fails the snippet, but text that is not a JSON list of
  // strings only leaves the target list empty.
  s.target_hosts = parse_text_list(TRY(st.opt_text(6)));
  s.created_at = TRY(st.integer(7));
  s.updated_at = TRY(st.integer(8));
  return s;
}

}  // namespace db

// The result owns all its data and may outlive the statement that the view came from.
Host HostRowView::to_host() const {
  Host h;
  h.id = std::string(id);
  h.label = std::string(label);
  h.address = std::string(address);
  h.port = port;
  h.group_id = db::own(group_id);
  h.identity_id = db::own(identity_id);
  // The table has a single port column, so the same number goes into both the host and its SSH
  // settings.
  h.ssh_config.port = port;
  h.ssh_config.username = std::string(username);
  h.ssh_config.password = db::own(password);
  h.ssh_config.private_key = db::own(private_key);
  h.ssh_config.passphrase = db::own(passphrase);
  h.ssh_config.keepalive_interval = keepalive_interval;
  h.tags = db::parse_text_list(db::own(tags));
  h.notes = db::own(notes);
  h.created_at = created_at;
  h.updated_at = updated_at;
  h.startup_snippet_id = db::own(startup_snippet_id);
  h.vault_protected = vault_protected;
  // Only NULL takes the default type; an empty string in the column is kept as it is.
  h.host_type = host_type ? std::string(*host_type) : default_host_type();
  h.sync_status = sync_status;
  h.startup_command = db::own(startup_command);
  h.extra = db::parse_extra(db::own(extra));
  h.os = db::own(os);
  // One encrypted secret is enough to lock the host: a plain password beside an encrypted private
  // key gives true, and a missing secret does not count. The flag is worked out on each conversion
  // and is not written by create_host or update_host.
  const auto sealed = [](const std::optional<std::string>& v) { return v && is_vault_encrypted(*v); };
  h.credentials_locked =
      sealed(h.ssh_config.password) || sealed(h.ssh_config.private_key) || sealed(h.ssh_config.passphrase);
  return h;
}

// An empty map gives no value, which the writers bind as NULL, and parse_extra turns that NULL
// back into an empty map.
std::optional<std::string> serialize_extra_blob(const ExtraMap& extra) {
  if (extra.empty()) return std::nullopt;
  Json o = Json::object();
  for (const auto& [k, v] : extra) o[k] = v;
  return to_text(o);
}

// The same rule for a raw JSON value: null, an array, a scalar or an empty object all give no
// value.
std::optional<std::string> DatabaseService::extra_to_json(const json::Json& object) {
  if (!object.is_object() || object.empty()) return std::nullopt;
  return to_text(object);
}

namespace {

// The common shape of the user-facing writers: mark the edit, then run one statement.
template <typename Bind>
Status edit_row(const db::Conn& c, std::string_view sql, Bind&& bind) {
  // The mark comes first, and if it fails the edit is not run, so no edit goes through unmarked.
  TRY(DatabaseService::coverage_dirty_connection(c));
  auto st = TRY(db::Stmt::prepare(c, sql));
  // The callback has to set each parameter that the SQL uses, as SQLite takes an unbound one as
  // NULL without complaint.
  bind(st);
  return st.run();
}

// Runs without the mark that edit_row sets, so it is not for changes made by the user.
Status run_one(const db::Conn& c, std::string_view sql, std::string_view id) {
  auto st = TRY(db::Stmt::prepare(c, sql));
  st.bind(1, id);
  return st.run();
}

}  // namespace

// A host deleted here whose delete the cloud never acknowledged still has its row (pending
// or quarantined delete): creating it again revives that row, as an update would, instead of
// failing on the id. A live row with the id still fails with the engine's uniqueness error.
Status DatabaseService::create_host(const Host& h) {
  return with_conn([&](const db::Conn& c) -> Status {
    bool deleted = false;
    {
      // The inner block ends the life of this SELECT before the write below starts. Only a deleted
      // row counts here; an active one is left for the INSERT to collide with.
      auto st = TRY(db::Stmt::prepare(c, "SELECT 1 FROM hosts WHERE id = ?1 AND sync_status IN (2, 4)"));
      st.bind(1, h.id);
      deleted = TRY(st.step());
    }
    // The revived row becomes a pending upsert, but created_at and vault_protected keep their
    // stored values, as the update does not write them. The connection is passed on because this
    // code already runs inside with_conn.
    if (deleted) return update_host_on(c, h);
    // The status is a literal 1 in the SQL, so a new host is a pending upsert whatever
    // h.sync_status says. That is why 22 columns need only 21 parameters, and why the numbers
    // after host_type no longer match the column positions.
    return edit_row(c,
                    "INSERT INTO hosts (id, label, address, port, group_id, identity_id, ssh_username, "
                    "ssh_password, ssh_private_key, ssh_passphrase, ssh_keepalive, tags, notes, created_at, "
                    "updated_at, startup_snippet_id, vault_protected, host_type, sync_status, startup_command, os, "
                    "extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                    "?18, 1, ?19, ?20, ?21)",
                    [&](db::Stmt& st) {
                      st.bind(1, h.id).bind(2, h.label).bind(3, h.address).bind(4, h.port);
                      st.bind(5, h.group_id).bind(6, h.identity_id);
                      st.bind(7, h.ssh_config.username).bind(8, h.ssh_config.password);
                      st.bind(9, h.ssh_config.private_key).bind(10, h.ssh_config.passphrase);
                      st.bind(11, h.ssh_config.keepalive_interval);
                      st.bind(12, db::text_list_json(h.tags)).bind(13, h.notes);
                      st.bind(14, h.created_at).bind(15, h.updated_at).bind(16, h.startup_snippet_id);
                      st.bind(17, std::int64_t{h.vault_protected ? 1 : 0}).bind(18, h.host_type);
                      st.bind(19, h.startup_command).bind(20, h.os).bind(21, serialize_extra_blob(h.extra));
                    });
  });
}

// Gives no sign of an unknown id: the UPDATE then matches nothing and still returns ok.
Status DatabaseService::update_host(const Host& h) {
  return with_conn([&](const db::Conn& c) { return update_host_on(c, h); });
}

// Takes the connection so that create_host can call it from within its own with_conn.
Status DatabaseService::update_host_on(const db::Conn& c, const Host& h) {
  {
    // Sets sync_status to 1 without looking at the old value, so a row marked as deleted becomes
    // visible again and is queued as an upsert.
    return edit_row(c,
                    "UPDATE hosts SET label = ?1, address = ?2, port = ?3, group_id = ?4, identity_id = ?5, "
                    "ssh_username = ?6, ssh_password = ?7, ssh_private_key = ?8, ssh_passphrase = ?9, "
                    "ssh_keepalive = ?10, tags = ?11, notes = ?12, updated_at = ?13, startup_snippet_id = ?14, "
                    "host_type = ?15, startup_command = ?16, os = ?17, extra = ?18, sync_status = 1 WHERE id = ?19",
                    [&](db::Stmt& st) {
                      st.bind(1, h.label).bind(2, h.address).bind(3, h.port).bind(4, h.group_id);
                      st.bind(5, h.identity_id).bind(6, h.ssh_config.username).bind(7, h.ssh_config.password);
                      st.bind(8, h.ssh_config.private_key).bind(9, h.ssh_config.passphrase);
                      st.bind(10, h.ssh_config.keepalive_interval).bind(11, db::text_list_json(h.tags));
                      st.bind(12, h.notes).bind(13, h.updated_at).bind(14, h.startup_snippet_id);
                      st.bind(15, h.host_type).bind(16, h.startup_command).bind(17, h.os);
                      st.bind(18, serialize_extra_blob(h.extra)).bind(19, h.id);
                    });
  }
}

// The row has to stay so that the delete can still be pushed: get_pending_hosts returns it, while
// get_all_hosts no longer does. A second call changes nothing more.
Status DatabaseService::delete_host(std::string_view id) {
  return with_conn([&](const db::Conn& c) {
    return edit_row(c, "UPDATE hosts SET sync_status = 2 WHERE id = ?1", [&](db::Stmt& st) { st.bind(1, id); });
  });
}

// Removes the row itself, whatever its status, so no pending delete is left to push. It goes
// through run_one and sets no edit mark.
Status DatabaseService::hard_delete_host(std::string_view id) {
  return with_conn([&](const db::Conn& c) { return run_one(c, "DELETE FROM hosts WHERE id = ?1", id); });
}

// Returns statuses such as 0, 1 and 3, so a host whose upsert is pending or quarantined stays
// visible.
Result<std::vector<Host>> DatabaseService::get_all_hosts() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<Host>> {
    auto st =
        TRY(db::Stmt::prepare(c, fmt::format("SELECT {} FROM hosts WHERE sync_status NOT IN (2,4)", db::kHostColumns)));
    return db::collect_rows<Host>(st, db::row_to_host, "get_all_hosts");
  });
}

// Selects the same rows as get_all_hosts but hands them over one by one without building Host
// objects. The view is good only during the callback, since the next step moves the statement on;
// a callback that keeps anything must copy it. The callback runs inside with_conn while the SELECT
// is still open.
Status DatabaseService::for_each_visible_host_row(const std::function<Status(const HostRowView&)>& row) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto st =
        TRY(db::Stmt::prepare(c, fmt::format("SELECT {} FROM hosts WHERE sync_status NOT IN (2,4)", db::kHostColumns)));
    for (;;) {
      // Running out of rows ends the walk with success, even if there were none; a failed step
      // returns its error.
      if (!TRY(st.step())) return ok();
      auto v = db::row_to_host_view(st);
      // A row that cannot be read is logged and passed over, so one damaged host does not hide the
      // rest.
      if (!v) {
        LOG_WARN("[DB] get_all_hosts skipped unreadable row error:{}", v.error().message);
        continue;
      }
      // An error from the callback stops the walk at once and becomes the result; rows already
      // handed over are not undone.
      TRY(row(*v));
    }
  });
}

// Mixes upserts (1) and deletes (2), so the caller must look at sync_status to tell them apart.
// Quarantined rows, 3 and 4, are not included.
Result<std::vector<Host>> DatabaseService::get_pending_hosts() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<Host>> {
    auto st =
        TRY(db::Stmt::prepare(c, fmt::format("SELECT {} FROM hosts WHERE sync_status IN (1, 2)", db::kHostColumns)));
    return db::collect_rows<Host>(st, db::row_to_host, "get_pending_hosts");
  });
}

namespace {

// One column of one host row; none for no row, a failure or a value the reader refuses.
template <typename Read>
auto host_scalar(const db::Conn& c, std::string_view sql, std::string_view id, Read&& read)
    -> std::optional<typename std::invoke_result_t<Read, const db::Stmt&>::value_type> {
  // The return type follows the reader: it is whatever the reader's Result holds, such as an
  // integer, a string or a HostCarryover.
  auto st = db::Stmt::prepare(c, sql);
  if (!st) return std::nullopt;
  st->bind(1, id);
  auto row = st->step();
  // Two cases in one test: the first part is a failed step, the second a query that found no row.
  if (!row || !*row) return std::nullopt;
  auto v = read(*st);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// Deleted rows are not filtered out, so a host waiting for its delete to be pushed gives 2, while
// an empty result means no row or a failed read.
std::optional<std::int64_t> DatabaseService::get_host_sync_status(std::string_view id) {
  return with_conn([&](const db::Conn& c) {
    return host_scalar(c, "SELECT sync_status FROM hosts WHERE id = ?1", id,
                       [](const db::Stmt& st) { return st.integer(0); });
  });
}

std::optional<std::string> DatabaseService::get_host_label(std::string_view id) {
  return with_conn([&](const db::Conn& c) {
    return host_scalar(c, "SELECT label FROM hosts WHERE id = ?1", id, [](const db::Stmt& st) { return st.text(0); });
  });
}

// Unlike to_host, this puts no default type in place of a missing one.
std::optional<std::string> DatabaseService::get_host_type(std::string_view id) {
  return with_conn([&](const db::Conn& c) {
    return host_scalar(c, "SELECT host_type FROM hosts WHERE id = ?1", id,
                       [](const db::Stmt& st) { return st.text(0); });
  });
}

// A missing host, a failed read and an unusable column all end as an empty map, so the caller
// cannot tell them from a host without extra.
ExtraMap DatabaseService::get_host_extra(std::string_view id) {
  return with_conn([&](const db::Conn& c) {
    auto text =
        host_scalar(c, "SELECT extra FROM hosts WHERE id = ?1", id, [](const db::Stmt& st) { return st.text(0); });
    return db::parse_extra(text);
  });
}

// NULL columns come back as empty fields inside the result; the result as a whole is empty only if
// the row is missing or cannot be read. One SELECT fetches all the fields, so they belong to the
// same state of the row.
std::optional<HostCarryover> DatabaseService::get_host_carryover_fields(std::string_view id) {
  return with_conn([&](const db::Conn& c) {
    return host_scalar(c,
                       "SELECT group_id, identity_id, tags, notes, startup_snippet_id, startup_command FROM hosts "
                       "WHERE id = ?1",
                       id, [](const db::Stmt& st) -> Result<HostCarryover> {
                         HostCarryover o;
                         o.group_id = TRY(st.opt_text(0));
                         o.identity_id = TRY(st.opt_text(1));
                         // Text that is not a list of strings gives no tags instead of failing the
                         // other fields.
                         o.tags = db::parse_text_list(TRY(st.opt_text(2)));
                         o.notes = TRY(st.opt_text(3));
                         o.startup_snippet_id = TRY(st.opt_text(4));
                         o.startup_command = TRY(st.opt_text(5));
                         return o;
                       });
  });
}

// A stored id is edited in place, never deleted and inserted again: the hosts and snippets that
// refer to the group (ON DELETE SET NULL) keep it. The row keeps its creation time and its extra.
Status DatabaseService::create_group(const Group& g) {
  return with_conn([&](const db::Conn& c) {
    // In SQLite, excluded stands for the row that the INSERT tried to add. A group stored with
    // created_at 100 and saved again with both times at 500 keeps 100 and gets updated_at 500.
    return edit_row(c,
                    "INSERT INTO groups (id, label, parent_id, color, icon, created_at, updated_at) VALUES (?1, ?2, "
                    "?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET label = excluded.label, parent_id = "
                    "excluded.parent_id, color = excluded.color, icon = excluded.icon, updated_at = excluded.updated_at",
                    [&](db::Stmt& st) {
                      st.bind(1, g.id).bind(2, g.label).bind(3, g.parent_id).bind(4, g.color).bind(5, g.icon);
                      st.bind(6, g.created_at).bind(7, g.updated_at);
                    });
  });
}

// The row goes at once, with no pending state as for a host. Hosts and snippets of the group stay
// and lose only their reference to it.
Status DatabaseService::delete_group(std::string_view id) {
  return with_conn([&](const db::Conn& c) {
    return edit_row(c, "DELETE FROM groups WHERE id = ?1", [&](db::Stmt& st) { st.bind(1, id); });
  });
}

Result<std::vector<Group>> DatabaseService::get_all_groups() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<Group>> {
    auto st = TRY(db::Stmt::prepare(c, "SELECT id, label, parent_id, color, icon, created_at, updated_at FROM groups"));
    return db::collect_rows<Group>(st, db::row_to_group, "get_all_groups");
  });
}

// As a group: an edit keeps the row, and so every host that uses the identity.
Status DatabaseService::create_identity(const Identity& i) {
  return with_conn([&](const db::Conn& c) {
    // All three secrets are overwritten, with NULL where the struct has none, so the caller must
    // pass the complete identity and not just the changed fields. As with groups, ?7 counts only
    // for a new id.
    return edit_row(c,
                    "INSERT INTO identities (id, label, username, password, private_key, passphrase, created_at, "
                    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET label = "
                    "excluded.label, username = excluded.username, password = excluded.password, private_key = "
                    "excluded.private_key, passphrase = excluded.passphrase, updated_at = excluded.updated_at",
                    [&](db::Stmt& st) {
                      st.bind(1, i.id).bind(2, i.label).bind(3, i.username).bind(4, i.password);
                      st.bind(5, i.private_key).bind(6, i.passphrase).bind(7, i.created_at).bind(8, i.updated_at);
                    });
  });
}

// Unlike create_identity this never adds a row: an unknown id changes nothing and still returns
// ok.
Status DatabaseService::update_identity(const Identity& i) {
  return with_conn([&](const db::Conn& c) {
    return edit_row(c,
                    "UPDATE identities SET label = ?1, username = ?2, password = ?3, private_key = ?4, "
                    "passphrase = ?5, updated_at = ?6 WHERE id = ?7",
                    [&](db::Stmt& st) {
                      // The id is bound last, as ?7, because it stands in the WHERE clause; in
                      // create_identity it is ?1.
                      st.bind(1, i.label).bind(2, i.username).bind(3, i.password).bind(4, i.private_key);
                      st.bind(5, i.passphrase).bind(6, i.updated_at).bind(7, i.id);
                    });
  });
}

// An id that does not exist is no error, though the edit mark is set in that case too.
Status DatabaseService::delete_identity(std::string_view id) {
  return with_conn([&](const db::Conn& c) {
    return edit_row(c, "DELETE FROM identities WHERE id = ?1", [&](db::Stmt& st) { st.bind(1, id); });
  });
}

Result<std::vector<Identity>> DatabaseService::get_all_identities() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<Identity>> {
    // The list must keep the order that row_to_identity expects. Several neighboring columns are
    // optional text, so swapping two of them would raise no error and only mix up the secrets.
    auto st = TRY(db::Stmt::prepare(
        c, "SELECT id, label, username, password, private_key, passphrase, created_at, updated_at FROM identities"));
    return db::collect_rows<Identity>(st, db::row_to_identity, "get_all_identities");
  });
}

// Removes the row outright, so there is nothing to revive and the same id can be inserted again.
Status DatabaseService::delete_snippet(std::string_view id) {
  return with_conn([&](const db::Conn& c) {
    return edit_row(c, "DELETE FROM snippets WHERE id = ?1", [&](db::Stmt& st) { st.bind(1, id); });
  });
}

Result<std::vector<Snippet>> DatabaseService::get_all_snippets() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<Snippet>> {
    // Column 6, target_host_ids, holds a JSON list that row_to_snippet unpacks; the other columns
    // are taken over as they are.
    auto st = TRY(db::Stmt::prepare(c,
                                    "SELECT id, label, command, description, group_id, package_id, target_host_ids, "
                                    "created_at, updated_at FROM snippets"));
    return db::collect_rows<Snippet>(st, db::row_to_snippet, "get_all_snippets");
  });
}

}  // namespace kt

// Re-wrapping of every vault value the database holds, from the old key generation to the new
// one, in one transaction: all values or none. With verify_only every value is still re-wrapped
// in memory, so a value that cannot be is found before a change starts, but nothing is written.
#include "app/services/database/database.hpp"
#include "app/services/database/local_rewrap.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

constexpr std::string_view kBaselineInvalid = "COVERAGE_BASELINE_INVALID";
constexpr std::string_view kQueueInvalid = "COVERAGE_QUEUE_INVALID";

// Table and column names can't be bound as parameters, so they are quoted into the SQL text. An
// embedded quote is doubled: a"b becomes "a""b".
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The synced records: a value there that cannot be re-wrapped stops the rotation.
bool is_record_table(std::string_view table) {
  for (std::string_view t : {"hosts", "identities", "groups", "snippets", "snippet_packages", "command_notes"})
    if (table == t) return true;
  return false;
}

// One matching cell, copied out so that the SELECT is finished before the same table is updated.
// entity is the row's id or key, or "rowid:7" for a row 7 that has neither.
struct Found {
  std::int64_t rowid;
  std::string value;
  std::string entity;
};

// Walks each column of each table in the schema, looking for text that contains a sealed value,
// and re-wraps it under its table, column and entity. An error in a record table ends the walk;
// elsewhere the value is logged and left.
Status rewrap_tables(const db::Conn& c, const VaultKey& old_key, const VaultKey& new_key, bool verify_only) {
  std::vector<std::string> tables;
  {
    // The names come from the schema, so a newly added table is covered without a change here. The
    // engine's own sqlite_ tables and vault_config are left out.
    auto st =
        TRY(db::Stmt::prepare(c,
                              "SELECT name FROM sqlite_master WHERE type='table' AND substr(name, 1, 7) != 'sqlite_' AND "
                              "name != 'vault_config'"));
    while (TRY(st.step())) tables.push_back(TRY(st.text(0)));
  }
  for (const auto& table : tables) {
    // The install quarantines right after this re-wrap, which empties the parked note
    // conflicts: their copies of the server's notes need no new key.
    if (table == "command_note_conflicts") continue;
    const bool records = is_record_table(table);
    const auto qt = quote_ident(table);
    std::vector<std::string> columns;
    {
      auto st = TRY(db::Stmt::prepare(c, fmt::format("PRAGMA table_info({})", qt)));
      while (TRY(st.step())) columns.push_back(TRY(st.text(1)));
    }
    auto has = [&](std::string_view n) { return std::find(columns.begin(), columns.end(), n) != columns.end(); };
    // When a table has neither id nor key, the literal NULL is selected in its place, and the
    // entity then falls back to the rowid.
    const std::string id = has("id") ? quote_ident("id") : has("key") ? quote_ident("key") : "NULL";
    // The coverage_ documents in settings are sealed under the coordinates of the record they
    // hold, not under the settings row. The later passes handle them; re-wrapping them here would
    // use the wrong coordinates.
    const std::string filter = (table == "settings" || table == "vault_rotation_local_settings")
                                   ? " AND key != 'cloud_settings_v1' AND key NOT GLOB 'coverage_*'"
                                   : "";
    for (const auto& column : columns) {
      const auto qc = quote_ident(column);
      std::vector<Found> found;
      {
        // instr looks for the marker anywhere in the text, so a JSON value with a sealed string
        // inside it is found as well as a value that is sealed as a whole. The typeof test keeps
        // numbers and blobs out.
        auto st = TRY(
            db::Stmt::prepare(c, fmt::format("SELECT rowid, {0}, {1} FROM {2} WHERE typeof({0})='text' AND (instr({0}, "
                                             "'vault:AES256:') > 0 OR instr({0}, 'vault:v2:') > 0){3}",
                                             qc, id, qt, filter)));
        while (TRY(st.step())) {
          Found f{TRY(st.integer(0)), TRY(st.text(1)), {}};
          auto entity = TRY(st.opt_text(2));
          f.entity = entity ? *entity : fmt::format("rowid:{}", f.rowid);
          found.push_back(std::move(f));
        }
      }
      for (const auto& f : found) {
        auto rewrapped = rewrap_local_text(f.value, local_coord(table, column, f.entity), old_key, new_key);
        if (!rewrapped && !records) {
          // Outside the records (a closed tab's copy, a plain setting) a value that opens with
          // neither key is already unreadable; it stays as it is rather than stop the install.
          LOG_WARN("[DB] rewrap left a value that does not open table:{} column:{} entity:{} error:{}", table, column,
                   f.entity, rewrapped.error().message);
          continue;
        }
        // Only a record table can still carry an error here, and it returns before the commit.
        auto text = TRY(std::move(rewrapped));
        if (verify_only) continue;
        // The row is addressed by rowid because the entity may be a made-up "rowid:" name that no
        // column holds.
        auto up = TRY(db::Stmt::prepare(c, fmt::format("UPDATE {} SET {}=?1 WHERE rowid=?2", qt, qc)));
        up.bind(1, text).bind(2, f.rowid);
        TRY(up.run());
      }
    }
  }
  return ok();
}

// Splits a settings key into the store and record id that its values are sealed under.
// "coverage_raw:hosts:h1" gives hosts and h1, and "coverage_snippet_pending:s1" gives snippets and
// s1. Just the first colon after the prefix divides, so an id may itself contain colons.
Result<std::pair<std::string, std::string>> store_and_id(const std::string& key) {
  for (std::string_view prefix : {"coverage_raw:", "coverage_last_good:"}) {
    if (!key.starts_with(prefix)) continue;
    auto rest = std::string_view(key).substr(prefix.size());
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return fail(std::string(kBaselineInvalid));
    return std::pair{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
  }
  constexpr std::string_view kPending = "coverage_snippet_pending:";
  if (key.starts_with(kPending)) return std::pair{std::string("snippets"), key.substr(kPending.size())};
  return fail(std::string(kQueueInvalid));
}

// A queued edit that does not read or re-wrap, kept as it is: the Sync screen lists it as
// damaged, with Drop.
Status pass_over(DatabaseService::DamagedQueued damaged, std::string_view key, Error e) {
  // Refuse hands the error back and so stops the rotation. Otherwise the result is success, and
  // the caller must skip the entry itself.
  if (damaged == DatabaseService::DamagedQueued::Refuse) return std::unexpected(std::move(e));
  LOG_WARN("[DB] rewrap passed over a damaged queued edit key:{} error:{}", key, e.message);
  return ok();
}

// Re-wraps the settings rows that hold one whole record as JSON. Damage in a coverage_raw or
// coverage_last_good row stops the rotation, while a queued snippet edit goes through pass_over,
// where the caller's choice decides.
Status rewrap_documents(const db::Conn& c, const VaultKey& old_key, const VaultKey& new_key, bool verify_only,
                        DatabaseService::DamagedQueued damaged) {
  // Read in full first, because the loop updates the same settings table and SQLite doesn't define
  // whether an open SELECT sees such changes.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = TRY(db::Stmt::prepare(c,
                                    "SELECT key,value FROM settings WHERE key GLOB 'coverage_raw:*' OR key GLOB "
                                    "'coverage_snippet_pending:*' OR key GLOB 'coverage_last_good:*'"));
    while (TRY(st.step())) rows.emplace_back(TRY(st.text(0)), TRY(st.text(1)));
  }
  for (const auto& [key, value] : rows) {
    auto [store, id] = TRY(store_and_id(key));
    const bool queued = key.starts_with("coverage_snippet_pending:");
    // Parsed just to check that it reads and isn't null; the re-wrap works on the original text.
    auto parsed = json::parse(value);
    if (!parsed) {
      if (queued) {
        TRY(pass_over(damaged, key, Error(std::string(kBaselineInvalid))));
        continue;
      }
      return fail(std::string(kBaselineInvalid));
    }
    // A JSON null holds no record, so there is nothing to seal again.
    if (parsed->is_null()) continue;
    auto text = rewrap_local_text(value, Coord{store, id, {}}, old_key, new_key);
    if (!text && queued) {
      TRY(pass_over(damaged, key, text.error()));
      continue;
    }
    if (!text) return std::unexpected(text.error());
    if (verify_only) continue;
    auto up = TRY(db::Stmt::prepare(c, "UPDATE settings SET value=?2 WHERE key=?1"));
    up.bind(1, key).bind(2, *text);
    TRY(up.run());
  }
  return ok();
}

// The receipt is a single array whose entries hold several versions of a record. Each version is
// re-wrapped inside the parsed document, under the entry's store and its own id, and the array is
// then written back once. A malformed part fails the rotation, as a partly converted receipt would
// mix two key generations.
Status rewrap_receipt(const db::Conn& c, const VaultKey& old_key, const VaultKey& new_key, bool verify_only) {
  std::optional<std::string> value;
  {
    auto st = TRY(db::Stmt::prepare(c, "SELECT value FROM settings WHERE key='coverage_recovery_receipt'"));
    if (TRY(st.step())) value = TRY(st.opt_text(0));
  }
  // A missing row and a NULL value both end here as nothing to do.
  if (!value) return ok();
  auto doc = json::parse(*value);
  if (!doc || !doc->is_array()) return fail(std::string(kQueueInvalid));
  for (auto& entry : *doc) {
    if (!entry.is_object() || !entry.contains("store") || !entry["store"].is_string())
      return fail(std::string(kQueueInvalid));
    const auto store = entry["store"].get<std::string>();
    for (std::string_view member : {"mine", "base", "theirs", "merged", "fork"}) {
      auto it = entry.find(member);
      // An entry need not carry every version, so an absent or non-object member is skipped. An
      // object without a string id is an error, because its coordinates can't be formed.
      if (it == entry.end() || !it->is_object()) continue;
      auto idv = it->find("id");
      if (idv == it->end() || !idv->is_string()) return fail(std::string(kQueueInvalid));
      auto text = TRY(rewrap_local_text(to_text(*it), Coord{store, idv->get<std::string>(), {}}, old_key, new_key));
      auto again = json::parse(text);
      if (!again) return fail(std::string(kQueueInvalid));
      *it = std::move(*again);
    }
  }
  // Checked after the loop, so a verifying run has already tried every value in the receipt.
  if (verify_only) return ok();
  auto up = TRY(db::Stmt::prepare(c, "UPDATE settings SET value=?1 WHERE key='coverage_recovery_receipt'"));
  up.bind(1, to_text(*doc));
  return up.run();
}

// A kept queued edit is a sync action; its record's sealed values sit under "data", sealed
// under the record's own coordinates.
Result<std::optional<std::string>> rewrapped_entity(std::string_view key, std::string_view value,
                                                    const VaultKey& old_key, const VaultKey& new_key) {
  // The key must start with this prefix, since it is cut off without a check. The callers' keys
  // come from coverage_pending_entities, which selects by it.
  constexpr std::string_view kPrefix = "coverage_entity_pending:";
  const auto rest = key.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return fail(std::string(kQueueInvalid));
  // "coverage_entity_pending:group:g1" gives the store groups and the id g1. A kind other than
  // "group" is taken as an identity.
  const std::string store = rest.substr(0, colon) == "group" ? "groups" : "identities";
  auto action = json::parse(value);
  if (!action || !action->is_object()) return fail(std::string(kQueueInvalid));
  auto data = action->find("data");
  // An empty optional means that the action carries no record and its row needs no write, which is
  // different from an error.
  if (data == action->end() || !data->is_object()) return std::optional<std::string>();
  auto text =
      TRY(rewrap_local_text(to_text(*data), Coord{store, std::string(rest.substr(colon + 1)), {}}, old_key, new_key));
  auto again = json::parse(text);
  if (!again) return fail(std::string(kQueueInvalid));
  *data = std::move(*again);
  return std::optional<std::string>(to_text(*action));
}

Status rewrap_kept_entities(const db::Conn& c, const std::vector<std::pair<std::string, std::string>>& entries,
                            const VaultKey& old_key, const VaultKey& new_key, bool verify_only,
                            DatabaseService::DamagedQueued damaged) {
  for (const auto& [key, value] : entries) {
    // Text without "vault:" holds no sealed value, so the entry is skipped before it is parsed. A
    // malformed entry of that sort is therefore not reported here.
    if (value.find("vault:") == std::string::npos) continue;
    auto text = rewrapped_entity(key, value, old_key, new_key);
    if (!text) {
      TRY(pass_over(damaged, key, text.error()));
      continue;
    }
    // The outer result has been checked above; the inner optional is empty when there was nothing
    // to re-wrap.
    if (!*text || verify_only) continue;
    auto up = TRY(db::Stmt::prepare(c, "UPDATE settings SET value=?2 WHERE key=?1"));
    up.bind(1, key).bind(2, **text);
    TRY(up.run());
  }
  return ok();
}

}  // namespace

// Runs the four passes in one transaction on one connection. A failing pass returns before the
// commit, so no earlier pass takes effect alone. With verify_only the same path is taken and the
// commit has nothing to store.
Status DatabaseService::rewrap_vault_fields(const VaultKey& old_key, const VaultKey& new_key, bool verify_only,
                                            const std::set<std::string>& kept_entities, DamagedQueued damaged) {
  auto pending = TRY(coverage_pending_entities());
  // Each queued entity edit must be named in kept_entities, or the call fails before the
  // transaction begins. An empty set therefore demands an empty queue.
  for (const auto& [key, value] : pending)
    if (!kept_entities.contains(key)) return fail("COVERAGE_FLUSH_REQUIRED");
  return with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    TRY(rewrap_tables(c, old_key, new_key, verify_only));
    TRY(rewrap_documents(c, old_key, new_key, verify_only, damaged));
    TRY(rewrap_receipt(c, old_key, new_key, verify_only));
    // Works from the list that was checked above, so exactly the accepted entries are converted.
    TRY(rewrap_kept_entities(c, pending, old_key, new_key, verify_only, damaged));
    return tx.commit();
  });
}

// Returns the queued entity edits as full settings keys with their raw text, in no promised order.
// The keys can be compared with kept_entities as they are and reused for the update.
Result<std::vector<std::pair<std::string, std::string>>> DatabaseService::coverage_pending_entities() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto st = TRY(db::Stmt::prepare(c, "SELECT key,value FROM settings WHERE key GLOB 'coverage_entity_pending:*'"));
    std::vector<std::pair<std::string, std::string>> out;
    while (TRY(st.step())) out.emplace_back(TRY(st.text(0)), TRY(st.text(1)));
    return out;
  });
}

}  // namespace kt

// Coverage bookkeeping that works on wire records: the guarded acknowledgements of pushed
// hosts, queued identity and group actions and snippet documents, the preparation of a host
// edit against its stored command values, and the finishing of a coverage recovery.
#include "app/models/wire/sync_action.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/coverage/command_coverage.hpp"
#include "app/services/database/database.hpp"
#include "app/services/database/database_rows.hpp"

namespace kt {

namespace {

// Host, snippet, identity and group changes wait here until the server has them, and the JSON last
// agreed with it is kept beside them as a baseline. Both live in the settings table, under keys
// such as coverage_snippet_pending:<id> and coverage_raw:<store>:<id>. An acknowledgement first
// checks that the local state is still what was pushed, and only then moves the baseline. Each
// database change and its bookkeeping share one transaction, so an early failure return never
// reaches the commit. Recovery replaces rows and baselines together, provided no edit has come in
// since it was planned.
constexpr std::string_view kBaselineInvalid = "COVERAGE_BASELINE_INVALID";
constexpr std::string_view kQueueInvalid = "COVERAGE_QUEUE_INVALID";
constexpr std::string_view kEditsChanged = "COVERAGE_EDITS_CHANGED";

// A missing row gives an empty optional inside a successful Result, so callers can tell an absent
// setting from a failed read.
Result<std::optional<std::string>> read_setting_on(const db::Conn& c, const std::string& key) {
  auto st = TRY(db::Stmt::prepare(c, "SELECT value FROM settings WHERE key=?1"));
  st.bind(1, key);
  if (!TRY(st.step())) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(st.text(0)));
}

Status delete_setting_on(const db::Conn& c, const std::string& key) {
  auto st = TRY(db::Stmt::prepare(c, "DELETE FROM settings WHERE key=?1"));
  st.bind(1, key);
  return st.run();
}

}  // namespace

// Marks a pushed host as synced, or removes its row when the push was a deletion, but only while
// the stored row still equals h. The columns are compared first, then extra, and the final write
// repeats the remaining checks in its WHERE clause. Any mismatch commits without a change and
// returns success, which leaves the newer edit to be pushed later.
Status DatabaseService::coverage_ack_host(const Host& h) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    std::optional<std::string> stored_extra;
    {
      auto st = TRY(db::Stmt::prepare(c, "SELECT extra FROM hosts WHERE id=?1"));
      st.bind(1, h.id);
      if (!TRY(st.step())) return tx.commit();
      stored_extra = TRY(st.opt_text(0));
    }
    const std::string tags = db::text_list_json(h.tags);
    {
      // IS treats two NULLs as equal, where = would yield NULL and make an unset note or password
      // look changed. A NULL overall result is read as 0, so it counts as a mismatch.
      auto st = TRY(db::Stmt::prepare(
          c,
          "SELECT group_id IS ?2 AND identity_id IS ?3 AND notes IS ?4 AND ssh_password IS ?5 AND ssh_private_key IS "
          "?6 AND ssh_passphrase IS ?7 AND ssh_keepalive IS ?8 AND os IS ?9 AND startup_snippet_id IS ?10 AND tags "
          "IS ?11 AND ssh_username=?12 FROM hosts WHERE id=?1"));
      st.bind(1, h.id).bind(2, h.group_id).bind(3, h.identity_id).bind(4, h.notes).bind(5, h.ssh_config.password);
      st.bind(6, h.ssh_config.private_key).bind(7, h.ssh_config.passphrase).bind(8, h.ssh_config.keepalive_interval);
      st.bind(9, h.os).bind(10, h.startup_snippet_id).bind(11, tags).bind(12, h.ssh_config.username);
      if (!TRY(st.step()) || TRY(st.opt_integer(0)).value_or(0) == 0) return tx.commit();
    }
    ExtraMap stored_map;
    // A NULL extra leaves the map empty, so it matches a host with no extra entries. Comparing
    // parsed maps instead of text keeps key order and spacing from counting as a difference.
    if (stored_extra) {
      auto v = json::parse(*stored_extra);
      if (!v || !v->is_object()) return fail(std::string(kBaselineInvalid));
      for (auto it = v->begin(); it != v->end(); ++it) stored_map.emplace(it.key(), it.value());
    }
    if (stored_map != h.extra) return tx.commit();
    {
      // Status 2 marks a deletion, so its row goes; other statuses return to 0. The updated_at
      // test catches edits made during the push: if the host was pushed at 100 and saved again at
      // 105, no row matches and the pending status stays.
      auto st = TRY(db::Stmt::prepare(
          c, h.sync_status == 2
                 ? "DELETE FROM hosts WHERE id=?1 AND sync_status=?2 AND updated_at=?3 AND extra IS ?4 AND "
                   "startup_command IS ?5 AND label=?6 AND address=?7 AND port=?8"
                 : "UPDATE hosts SET sync_status=0 WHERE id=?1 AND sync_status=?2 AND updated_at=?3 AND extra IS ?4 "
                   "AND startup_command IS ?5 AND label=?6 AND address=?7 AND port=?8"));
      // The extra text is bound as it was read above, not serialized again from h.extra, because
      // this comparison is on the exact text.
      st.bind(1, h.id).bind(2, h.sync_status).bind(3, h.updated_at).bind(4, stored_extra).bind(5, h.startup_command);
      st.bind(6, h.label).bind(7, h.address).bind(8, h.port);
      TRY(st.run());
      if (c.changes() == 0) return tx.commit();
    }
    // A deletion stores JSON null as the baseline instead of dropping the setting.
    Json doc = h.sync_status == 2 ? Json(nullptr) : host_document(h);
    const std::string key = "coverage_raw:hosts:" + h.id;
    auto previous = TRY(read_setting_on(c, key));
    // The earlier baseline matters only for a host that lives on; a deletion overwrites it without
    // parsing it.
    if (previous && !doc.is_null()) {
      auto prev = json::parse(*previous);
      if (!prev) return fail(std::string(kBaselineInvalid));
      command_coverage::preserve_foreign_fields("hosts", *prev, doc);
    }
    TRY(upsert_setting_on(c, key, to_text(doc)));
    return tx.commit();
  });
}

// Queues an identity or group action for pushing. The declared entity type and the record held in
// the variant must agree; other actions leave entity empty and return success without touching the
// database.
Status DatabaseService::coverage_queue_entity(const wire::SyncAction& action) {
  std::string entity, id;
  if (const auto* up = action.as<wire::SyncAction::Upsert>()) {
    if (up->type == wire::EntityType::Identity) {
      if (const auto* r = std::get_if<wire::WireIdentity>(&up->data)) entity = "identity", id = r->id;
    } else if (up->type == wire::EntityType::Group) {
      if (const auto* r = std::get_if<wire::WireGroup>(&up->data)) entity = "group", id = r->id;
    }
  } else if (const auto* del = action.as<wire::SyncAction::Delete>()) {
    if (del->type == wire::EntityType::Identity) entity = "identity", id = del->id;
    if (del->type == wire::EntityType::Group) entity = "group", id = del->id;
  }
  if (entity.empty()) return ok();
  // This runs before the transaction below and not inside it, so a failure here means nothing is
  // queued.
  TRY(coverage_dirty());
  return with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    // There is one key per entity, so a later action replaces the queued one: an edit followed by
    // a delete leaves only the delete.
    TRY(upsert_setting_on(c, fmt::format("coverage_entity_pending:{}:{}", entity, id), wire::to_text(action)));
    // A new edit starts its own count of refusals.
    TRY(delete_setting_on(c, fmt::format("coverage_refusal:{}:{}", entity, id)));
    return tx.commit();
  });
}

// Writes the snippet row, its queued document and the cleared refusal count in one transaction, so
// a saved row always has its pending entry.
Status DatabaseService::coverage_save_snippet(const Snippet& s, const Json& document) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    TRY(coverage_dirty_connection(c));
    {
      // created_at is missing from the update list, so saving an existing snippet keeps its first
      // creation time.
      auto st = TRY(db::Stmt::prepare(
          c,
          "INSERT INTO snippets(id,label,command,description,group_id,package_id,target_host_ids,created_at,"
          "updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(id) DO UPDATE SET label=excluded.label,"
          "command=excluded.command,description=excluded.description,group_id=excluded.group_id,package_id="
          "excluded.package_id,target_host_ids=excluded.target_host_ids,updated_at=excluded.updated_at"));
      st.bind(1, s.id).bind(2, s.label).bind(3, s.command).bind(4, s.description).bind(5, s.group_id);
      st.bind(6, s.package_id).bind(7, db::text_list_json(s.target_hosts)).bind(8, s.created_at).bind(9, s.updated_at);
      TRY(st.run());
    }
    // coverage_ack_snippet later matches this value as exact text, so both must serialize the
    // document the same way.
    TRY(upsert_setting_on(c, "coverage_snippet_pending:" + s.id, to_text(document)));
    // A new edit starts its own count of refusals.
    TRY(delete_setting_on(c, "coverage_refusal:snippet:" + s.id));
    return tx.commit();
  });
}

// Returns the queued document if it still describes the pushed snippet w, and an empty optional if
// nothing is queued or the queue has moved on. The result is the stored document and not one
// rebuilt from w, since coverage_ack_snippet has to match the stored text.
Result<std::optional<Json>> DatabaseService::coverage_snippet_ack_snapshot(const wire::WireSnippet& w) {
  auto pending = TRY(coverage_pending_snippets());
  for (const auto& [id, doc] : pending) {
    if (id != w.id) continue;
    if (!doc) return std::optional<Json>{};
    auto queued = json::decode<wire::WireSnippet>(*doc);
    if (!queued) return fail(std::string(kQueueInvalid));
    // Both sides go through WireSnippet and back to JSON, so they are compared in the same form.
    if (wire::to_json(*queued) == wire::to_json(w)) return std::optional<Json>(*doc);
    return std::optional<Json>{};
  }
  return std::optional<Json>{};
}

// Moves a queued snippet document to the baseline. The delete matches key and value together, so a
// document queued in the meantime stays pending and the baseline is left alone. No document stands
// for a deletion and is matched as the text null.
Status DatabaseService::coverage_ack_snippet(std::string_view id, const std::optional<Json>& document) {
  const std::string text = document ? to_text(*document) : "null";
  return with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    auto st = TRY(db::Stmt::prepare(c, "DELETE FROM settings WHERE key=?1 AND value=?2"));
    st.bind(1, fmt::format("coverage_snippet_pending:{}", id)).bind(2, text);
    TRY(st.run());
    if (c.changes() > 0) TRY(upsert_setting_on(c, fmt::format("coverage_raw:snippets:{}", id), text));
    return tx.commit();
  });
}

// Returns a copy of host whose startup_command and extra come from the merged document; the other
// fields stay as the caller gave them. It writes nothing itself, so the caller has to save the
// result.
Result<Host> DatabaseService::coverage_prepare_host_edit(const Host& host, const VaultKey* key) {
  auto hosts = TRY(get_all_hosts());
  const Host* stored = nullptr;
  for (const auto& h : hosts)
    if (h.id == host.id) {
      stored = &h;
      break;
    }
  Host result = host;
  Json edit = host_document(host);
  Json final_doc;
  if (stored) {
    final_doc = TRY(command_coverage::overlay_edit("hosts", host_document(*stored), edit, key));
  } else {
    // With no stored host there is no earlier value to overlay, so a reserved command value in a
    // new host is refused instead of being saved as if it were a command.
    auto paths = TRY(command_coverage::command_paths("hosts", edit));
    for (const auto& p : paths) {
      const Json* v = command_coverage::leaf(edit, p);
      if (v && v->is_string() && command_coverage::reserved(v->get_ref<const std::string&>()))
        return fail(std::string(command_coverage::kCommandBodyUnavailable));
    }
    final_doc = std::move(edit);
  }
  // An absent, null or non-string value clears the command.
  auto sc = final_doc.find("startup_command");
  result.startup_command =
      sc != final_doc.end() && sc->is_string() ? std::optional<std::string>(sc->get<std::string>()) : std::nullopt;
  // emplace does not replace an existing key, so without this clear the caller's old values would
  // win over the merged ones, and removed keys would survive.
  result.extra.clear();
  if (auto ex = final_doc.find("extra"); ex != final_doc.end()) {
    if (!ex->is_object()) return fail(json::invalid_type(*ex, "a map"));
    for (auto it = ex->begin(); it != ex->end(); ++it) result.extra.emplace(it.key(), it.value());
  }
  return result;
}

// Applies the merged result of a recovery, all entries or none. Each entry needs a string id and a
// store of hosts or snippets; one malformed entry fails the whole call before the commit.
Status DatabaseService::coverage_finish_recovery(const std::vector<Json>& entries, std::string_view epoch) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto tx = TRY(db::Transaction::begin(c));
    {
      // A missing epoch setting reads as 0. Checking it inside the writing transaction ties the
      // check to the rows changed below: a plan made at epoch 4 is refused once the stored value
      // is 5.
      auto st = TRY(
          db::Stmt::prepare(c, "SELECT COALESCE((SELECT value FROM settings WHERE key='coverage_edit_epoch'),'0')"));
      if (!TRY(st.step()) || TRY(st.text(0)) != epoch) return fail(std::string(kEditsChanged));
    }
    for (const auto& e : entries) {
      // For an entry that is not an object both iterators are end(), so the next check rejects it
      // without a lookup.
      auto idv = e.is_object() ? e.find("id") : e.end();
      auto storev = e.is_object() ? e.find("store") : e.end();
      if (idv == e.end() || !idv->is_string() || storev == e.end() || !storev->is_string())
        return fail(std::string(kQueueInvalid));
      const std::string id = idv->get<std::string>(), store = storev->get<std::string>();
      if (store != "hosts" && store != "snippets") return fail(std::string(kQueueInvalid));
      // A missing merged member means the same as null: the row is deleted.
      auto mv = e.find("merged");
      const Json merged = mv == e.end() ? Json(nullptr) : *mv;
      if (store == "hosts") {
        if (merged.is_null()) {
          auto st = TRY(db::Stmt::prepare(c, "DELETE FROM hosts WHERE id=?1"));
          st.bind(1, id);
          TRY(st.run());
        } else {
          auto w = TRY(json::decode<wire::WireHost>(merged));
          // Columns not listed, such as created_at and host_type, keep their values. The row is
          // found by the entry's id, not by one inside the merged document.
          auto st = TRY(db::Stmt::prepare(
              c,
              "UPDATE hosts SET label=?2,address=?3,port=?4,group_id=?5,identity_id=?6,tags=?7,notes=?8,os=?9,"
              "startup_snippet_id=?10,startup_command=?11,ssh_username=?12,ssh_password=?13,ssh_private_key=?14,"
              "ssh_passphrase=?15,ssh_keepalive=?16,extra=?17,updated_at=?18,sync_status=0 WHERE id=?1"));
          st.bind(1, id).bind(2, w.label).bind(3, w.address).bind(4, w.port).bind(5, w.group_id);
          st.bind(6, w.identity_id).bind(7, db::text_list_json(w.tags)).bind(8, w.notes).bind(9, w.os);
          st.bind(10, w.startup_snippet_id).bind(11, w.startup_command).bind(12, w.ssh_config.username);
          st.bind(13, w.ssh_config.password).bind(14, w.ssh_config.private_key).bind(15, w.ssh_config.passphrase);
          st.bind(16, w.ssh_config.keepalive_interval).bind(17, serialize_extra_blob(w.extra));
          st.bind(18, static_cast<std::int64_t>(w.updated_at));
          TRY(st.run());
        }
        TRY(delete_setting_on(c, "coverage_parked_host:" + id));
      } else {
        if (merged.is_null()) {
          auto st = TRY(db::Stmt::prepare(c, "DELETE FROM snippets WHERE id=?1"));
          st.bind(1, id);
          TRY(st.run());
        } else {
          auto w = TRY(json::decode<wire::WireSnippet>(merged));
          // ?8 fills both time columns, so a snippet inserted with updated_at 200 also gets
          // created_at 200, while an existing row keeps its own created_at.
          auto st = TRY(db::Stmt::prepare(
              c,
              "INSERT INTO snippets(id,label,command,description,group_id,package_id,target_host_ids,created_at,"
              "updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?8) ON CONFLICT(id) DO UPDATE SET label=excluded.label,"
              "command=excluded.command,description=excluded.description,group_id=excluded.group_id,package_id="
              "excluded.package_id,target_host_ids=excluded.target_host_ids,updated_at=excluded.updated_at"));
          st.bind(1, id).bind(2, w.label).bind(3, w.command).bind(4, w.description).bind(5, w.group_id);
          st.bind(6, w.package_id).bind(7, db::text_list_json(w.target_host_ids));
          st.bind(8, static_cast<std::int64_t>(w.updated_at));
          TRY(st.run());
        }
        TRY(delete_setting_on(c, "coverage_snippet_pending:" + id));
      }
      // The merged document becomes the new baseline, or null for a deleted record, so later
      // pushes compare against the recovered state.
      TRY(upsert_setting_on(c, "coverage_raw:" + store + ":" + id, to_text(merged)));
    }
    // The plan is copied to the receipt before it is deleted; the other order would leave nothing
    // to copy. Without a plan the SELECT yields no row and an earlier receipt stays.
    TRY(
        c.exec("INSERT INTO settings(key,value) SELECT 'coverage_recovery_receipt',value FROM settings WHERE "
               "key='coverage_recovery_plan' ON CONFLICT(key) DO UPDATE SET value=excluded.value;"
               "DELETE FROM settings WHERE key IN ('coverage_recovery_required','coverage_recovery_plan');"));
    return tx.commit();
  });
}

}  // namespace kt

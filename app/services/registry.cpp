/*
 * Lists come back from DatabaseService as JSON, with command fields projected through the vault
 * key when one can be copied. Host and snippet writes prepare, seal and save while holding the
 * local transition guard, then release it before push_action does the slower cloud work. Groups
 * and identities skip guard and sealing and share plain_write. push_action queues the change,
 * notes exactly what is pending, sends it through the installed hook, and acknowledges only what
 * it noted once the send succeeds.
 */
#include "app/services/registry.hpp"

#include "app/core/app_state.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/command_coverage.hpp"
#include "app/services/database.hpp"
#include "app/services/registry_hooks.hpp"
#include "app/services/tracking.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace cc = command_coverage;
using json::Json;

namespace {

// Turns an absent database into an error for TRY. The pointer is borrowed: state keeps ownership.
Result<DatabaseService*> db_of(AppState& state) {
  if (!state.db) return fail("Database is not available");
  return state.db.get();
}

// Any failure to get the key becomes nullopt, so callers that can work without a key carry on.
// Code that must seal uses key_snapshot directly and gets the error.
std::optional<VaultKey> key_copy(AppState& state) {
  auto k = key_snapshot(state);
  if (!k) return std::nullopt;
  return std::move(*k);
}

// Points into the optional, so the result is good only until that optional is reset or goes out of
// scope.
const VaultKey* ptr(const std::optional<VaultKey>& k) { return k ? &*k : nullptr; }

void track(AppState& state, const std::string& event, const Json& props = Json::object()) {
  if (auto tracker = state.tracker->get()) tracker->track(event, props);
}

// A missing push hook is reported as an ordinary error, which push_action handles like a failed
// send.
Status push_now(AppState& state, std::vector<wire::SyncAction> actions, std::string cookie) {
  auto& h = registry_hooks(state);
  if (!h.push) return fail(std::string(kSyncUnavailable));
  return h.push(std::move(actions), std::move(cookie));
}

}  // namespace

void push_action(AppState& state, wire::SyncAction action, const std::string& op,
                 const std::optional<std::string>& host_id, bool pending_delete) {
  auto& hooks = registry_hooks(state);
  std::string cookie;
  // With no hook or no cookie the string stays empty and the push is still attempted.
  if (hooks.build_cookie_header) cookie = hooks.build_cookie_header().value_or("");
  auto* db = state.db.get();
  if (!db) return;
  // Queueing comes before sending. If it fails, the function returns and nothing is sent.
  if (auto q = db->coverage_queue_entity(action); !q) {
    LOG_WARN("[Coverage] Entity queue persistence failed error:{}", q.error().message);
    return;
  }
  // The queued entry is found by comparing its text with the serialized action. Both halves of the
  // pair go to the acknowledgement, so it names the version that was sent. If the list cannot be
  // read or nothing matches, the push goes ahead without this acknowledgement.
  std::optional<std::pair<std::string, std::string>> entity;
  if (auto entries = db->coverage_pending_entities()) {
    const std::string text = wire::to_text(action);
    for (auto& e : *entries)
      if (e.second == text) {
        entity = std::move(e);
        break;
      }
  }
  // The host row is captured before the send, so the acknowledgement describes the row as it stood
  // then, not one edited while the push was running.
  std::optional<Host> pushed_host;
  if (host_id) {
    if (auto pending = db->get_pending_hosts()) {
      // Status 2 marks a pending delete. The row must be in the state this action is about: if an
      // update is being pushed but the row already has status 2, nothing matches and the delete is
      // not acknowledged by the update's success.
      for (auto& h : *pending)
        if (h.id == *host_id && (pending_delete ? h.sync_status == 2 : h.sync_status != 2)) {
          pushed_host = std::move(h);
          break;
        }
    }
  }
  // The outer optional says whether there is a snippet to acknowledge. The inner one holds the
  // document snapshot for an upsert and is empty for a delete.
  std::optional<std::pair<std::string, std::optional<Json>>> snippet;
  if (const auto* up = action.as<wire::SyncAction::Upsert>()) {
    if (const auto* w = std::get_if<wire::WireSnippet>(&up->data)) {
      // Both a failed call and an empty snapshot leave snippet unset, because an upsert
      // acknowledged with an empty inner value would look like a delete.
      if (auto snap = db->coverage_snippet_ack_snapshot(*w); snap && *snap) snippet.emplace(w->id, std::move(*snap));
    }
  } else if (const auto* del = action.as<wire::SyncAction::Delete>()) {
    if (del->type == wire::EntityType::Snippet) snippet.emplace(del->id, std::nullopt);
  }
  auto pushed = push_now(state, {action}, cookie);
  // Returning here skips every acknowledgement below, which is what keeps the change pending.
  if (!pushed) {
    LOG_WARN("[DB] cloud push failed op:{} error:{} (sync_status remains pending)", op, pushed.error().message);
    return;
  }
  LOG_INFO("[DB] cloud push ok op:{}", op);
  if (entity) (void)db->coverage_ack_entity(entity->first, entity->second);
  if (snippet) {
    if (auto a = db->coverage_ack_snippet(snippet->first, snippet->second); !a)
      LOG_WARN("[DB] Snippet acknowledgement deferred id:{} error:{}", snippet->first, a.error().message);
  }
  if (pushed_host) (void)db->coverage_ack_host(*pushed_host);
}

// Leaves the host untouched when the policy is inactive. When it is active a key is required, and
// a missing one fails the save instead of letting plain commands through. An error can leave the
// host partly rewritten, so callers pass a working copy and drop it on failure.
Status protect_host_commands(AppState& state, Host& host) {
  auto policy = TRY(coverage_policy(state));
  if (!policy.active()) return ok();
  auto key = TRY(key_snapshot(state));
  auto sealed = TRY(cc::seal_document("hosts", host_document(host), key, true));
  auto sc = sealed.find("startup_command");
  host.startup_command = sc != sealed.end() && sc->is_string() ? std::optional<std::string>(sc->get<std::string>()) : std::nullopt;
  // emplace does not replace existing keys, so without this clear the unsealed entries would
  // survive in place of their sealed values.
  host.extra.clear();
  if (auto ex = sealed.find("extra"); ex != sealed.end()) {
    if (!ex->is_object()) return fail(json::invalid_type(*ex, "a map"));
    for (auto it = ex->begin(); it != ex->end(); ++it) host.extra.emplace(it.key(), it.value());
  }
  return ok();
}

Result<Json> hosts_get_all(AppState& state) {
  LOG_INFO("[DB] hosts_get_all");
  auto* db = TRY(db_of(state));
  auto rows = db->get_all_hosts();
  if (!rows) {
    // This error text is treated as a locked vault and logged as information only. The caller
    // receives the error either way.
    if (rows.error().message.find(kNotADatabase) != std::string::npos)
      LOG_INFO("[DB] hosts_get_all deferred reason:vault_locked");
    else
      LOG_WARN("[DB] hosts_get_all error:{}", rows.error().message);
    return std::unexpected(rows.error());
  }
  std::vector<Host> hosts;
  hosts.reserve(rows->size());
  std::size_t hidden = 0;
  for (auto& h : *rows) {
    // Platform-granted records are counted but left out of the result; create and update refuse
    // the same kind of record.
    if (is_platform_grant_host(h)) {
      ++hidden;
      continue;
    }
    hosts.push_back(decrypt_host_credentials(state, std::move(h)));
  }
  if (hidden) LOG_DEBUG("[DB] hosts_get_all hidden_platform_records:{}", hidden);
  LOG_INFO("[DB] hosts_get_all ok count:{}", hosts.size());
  auto key = key_copy(state);
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(hosts.size());
  for (const auto& h : hosts) {
    Json obj = to_document(h);
    // Projection reads only the id, the scalar command and `extra`: give it just those, moved
    // out of the display document and back, rather than a second whole copy of the host.
    Json view = Json::object();
    view["id"] = h.id;
    if (h.startup_command) view["startup_command"] = *h.startup_command;
    view["extra"] = std::move(obj["extra"]);
    // A null key is passed on when none could be copied. One host that fails to project fails the
    // whole listing.
    TRY(cc::project_in_place("hosts", view, ptr(key)));
    auto sc = view.find("startup_command");
    // The projected view uses startup_command while the display document uses startupCommand. A
    // host without a command gets an explicit null.
    obj["startupCommand"] = sc != view.end() ? std::move(*sc) : Json(nullptr);
    obj["extra"] = std::move(view["extra"]);
    obj["commandBodies"] = std::move(view["commandBodies"]);
    out.push_back(std::move(obj));
  }
  return out;
}

Status hosts_create(AppState& state, const Host& host) {
  auto* db = TRY(db_of(state));
  if (is_platform_grant_host(host)) return fail(std::string(kPlatformHostRefused));
  // Holds the prepared and sealed host. This copy, not the caller's, is both saved and pushed, so
  // the cloud gets the same command values as the database.
  Host written;
  {
    // The guard covers preparing, sealing and writing, and ends with this block so that the push
    // does not run under it.
    auto guard = local_transition_guard(state);
    auto key = key_copy(state);
    written = TRY(db->coverage_prepare_host_edit(host, ptr(key)));
    // The key copy is dropped as soon as the edit is prepared; protect_host_commands takes its own
    // snapshot.
    key.reset();
    TRY(protect_host_commands(state, written));
    // Must succeed before the row is written; on an error the function returns with no host
    // created.
    TRY(db->coverage_dirty());
    LOG_INFO("[DB] hosts_create id:{} label:{} address:{}:{}", written.id, written.label, written.address, written.port);
    if (auto r = db->create_host(written); !r) {
      LOG_WARN("[DB] hosts_create failed id:{} error:{}", written.id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] hosts_create ok id:{}", written.id);
  track(state, "host_saved", Json{{"is_edit", false}});
  push_action(state, wire::SyncAction::upsert(host_to_wire(written)), "host_create:" + written.id, written.id, false);
  return ok();
}

Status hosts_update(AppState& state, const std::string& id, const Host& host) {
  LOG_INFO("[DB] hosts_update id:{} label:{}", id, host.label);
  // update_host receives only the host, so the row written is chosen by host.id. The id argument
  // feeds the logs and push label and must name the same row.
  if (id != host.id) return fail(std::string(kHostIdMismatch));
  auto* db = TRY(db_of(state));
  if (is_platform_grant_host(host)) return fail(std::string(kPlatformHostRefused));
  Host written;
  {
    auto guard = local_transition_guard(state);
    TRY(db->coverage_dirty());
    auto key = key_copy(state);
    written = TRY(db->coverage_prepare_host_edit(host, ptr(key)));
    key.reset();
    TRY(protect_host_commands(state, written));
    if (auto r = db->update_host(written); !r) {
      LOG_WARN("[DB] hosts_update failed id:{} error:{}", id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] hosts_update ok id:{}", id);
  track(state, "host_saved", Json{{"is_edit", true}});
  // Only updates of mesh hosts pass their label to this hook, and only after the write has
  // succeeded.
  if (written.host_type == kHostTypeMesh) {
    if (auto& f = registry_hooks(state).maybe_sync_self_display_label) f(written.id, written.label);
  }
  push_action(state, wire::SyncAction::upsert(host_to_wire(written)), "host_update:" + id, id, false);
  return ok();
}

Status hosts_delete(AppState& state, const std::string& id) {
  auto* db = TRY(db_of(state));
  {
    auto guard = local_transition_guard(state);
    TRY(db->coverage_dirty());
    LOG_INFO("[DB] hosts_delete id:{}", id);
    if (auto r = db->delete_host(id); !r) {
      LOG_WARN("[DB] hosts_delete failed id:{} error:{}", id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] hosts_delete soft-deleted id:{} sync_status=pending_delete", id);
  track(state, "host_deleted");
  // The final true makes push_action look for the row in its pending-delete state, which is where
  // the soft delete has just put it.
  push_action(state, wire::SyncAction::remove(wire::EntityType::Host, id), "host_delete:" + id, id, true);
  return ok();
}

Result<std::uint32_t> hosts_purge_invalid_mesh_rows(AppState& state) {
  auto* db = TRY(db_of(state));
  auto ids = db->list_invalid_mesh_row_ids();
  if (!ids) {
    LOG_WARN("[DB] hosts_purge_invalid_mesh_rows list error:{}", ids.error().message);
    return std::unexpected(ids.error());
  }
  if (ids->empty()) return 0u;
  std::string listed = "[";
  // Builds the log text with a comma before each id but the first: ids a and b give ["a","b"].
  for (std::size_t i = 0; i < ids->size(); ++i) listed += fmt::format("{}\"{}\"", i ? "," : "", (*ids)[i]);
  listed += "]";
  LOG_WARN("[DB] hosts_purge_invalid_mesh_rows purging count:{} ids:{}", ids->size(), listed);
  std::uint32_t count = 0;
  for (const auto& id : *ids) {
    // Failed deletes are skipped and not counted, so three ids with one failure return 2 and push
    // two removals.
    if (!db->delete_host(id)) continue;
    ++count;
    push_action(state, wire::SyncAction::remove(wire::EntityType::Host, id), "mesh_purge:" + id, id, true);
  }
  return count;
}

namespace {

template <typename T, typename ToJson>
Result<Json> plain_list(std::string_view name, Result<std::vector<T>> rows, ToJson&& to_json) {
  if (!rows) {
    LOG_WARN("[DB] {} error:{}", name, rows.error().message);
    return std::unexpected(rows.error());
  }
  LOG_INFO("[DB] {} ok count:{}", name, rows->size());
  Json out = Json::array();
  for (const auto& r : *rows) out.push_back(to_json(r));
  return out;
}

// Create or delete of a group or identity: write, then push.
Status plain_write(AppState& state, std::string_view name, const std::string& id, Status written,
                   std::optional<wire::SyncAction> action, const std::string& op) {
  // The database call ran while the caller was building the arguments, so only its outcome is
  // checked here. On failure the prepared action is discarded unsent.
  if (!written) {
    LOG_WARN("[DB] {} failed id:{} error:{}", name, id, written.error().message);
    return written;
  }
  LOG_INFO("[DB] {} ok id:{}", name, id);
  // The action must hold a value. Passing no host id makes push_action skip the host lookup.
  push_action(state, std::move(*action), op, std::nullopt, false);
  return ok();
}

}  // namespace

Result<Json> groups_get_all(AppState& state) {
  LOG_INFO("[DB] groups_get_all");
  auto* db = TRY(db_of(state));
  return plain_list("groups_get_all", db->get_all_groups(), [](const Group& g) { return Json(to_ordered_json(g)); });
}

Status groups_create(AppState& state, const Group& g) {
  LOG_INFO("[DB] groups_create id:{} label:{}", g.id, g.label);
  auto* db = TRY(db_of(state));
  return plain_write(state, "groups_create", g.id, db->create_group(g), wire::SyncAction::upsert(group_to_wire(g)),
                     "group_create:" + g.id);
}

Status groups_delete(AppState& state, const std::string& id) {
  LOG_INFO("[DB] groups_delete id:{}", id);
  auto* db = TRY(db_of(state));
  return plain_write(state, "groups_delete", id, db->delete_group(id),
                     wire::SyncAction::remove(wire::EntityType::Group, id), "group_delete:" + id);
}

Result<Json> identities_get_all(AppState& state) {
  LOG_INFO("[DB] identities_get_all");
  auto* db = TRY(db_of(state));
  return plain_list("identities_get_all", db->get_all_identities(),
                    [](const Identity& i) { return Json(to_ordered_json(i)); });
}

Status identities_create(AppState& state, const Identity& i) {
  LOG_INFO("[DB] identities_create id:{} label:{}", i.id, i.label);
  auto* db = TRY(db_of(state));
  return plain_write(state, "identities_create", i.id, db->create_identity(i),
                     wire::SyncAction::upsert(identity_to_wire(i)), "identity_create:" + i.id);
}

Status identities_delete(AppState& state, const std::string& id) {
  LOG_INFO("[DB] identities_delete id:{}", id);
  auto* db = TRY(db_of(state));
  return plain_write(state, "identities_delete", id, db->delete_identity(id),
                     wire::SyncAction::remove(wire::EntityType::Identity, id), "identity_delete:" + id);
}

Result<Json> snippets_get_all(AppState& state) {
  LOG_INFO("[DB] snippets_get_all");
  auto* db = TRY(db_of(state));
  auto rows = db->get_all_snippets();
  if (!rows) {
    LOG_WARN("[DB] snippets_get_all error:{}", rows.error().message);
    return std::unexpected(rows.error());
  }
  auto key = key_copy(state);
  Json out = Json::array();
  for (const auto& s : *rows) out.push_back(TRY(cc::project("snippets", to_document(s), ptr(key))));
  LOG_INFO("[DB] snippets_get_all ok count:{}", out.size());
  return out;
}

namespace {

// Merges the edit over the latest known document, seals the result if asked, and saves row and
// document together. Callers hold the local transition guard, since the base is read first and
// written back later.
Result<std::pair<Snippet, Json>> write_snippet(DatabaseService& db, Snippet snippet, const VaultKey* key, bool active) {
  Json edit = wire::to_json(snippet_to_wire(snippet));
  auto pending = TRY(db.coverage_pending_snippets());
  auto snapshot = TRY(db.coverage_snapshot("snippets", snippet.id));
  std::optional<Json> base;
  for (auto& [id, doc] : pending)
    if (id == snippet.id) {
      base = doc;
      break;
    }
  // A pending document wins over the snapshot, so a second edit made before the first is sent
  // builds on the first.
  if (!base) base = std::move(snapshot);
  Json doc;
  if (!base) {
    // With no earlier document there is nothing to overlay, so a command that reserved() flags is
    // refused rather than stored as the real one.
    if (cc::reserved(snippet.command)) return fail(std::string(cc::kCommandBodyUnavailable));
    doc = std::move(edit);
  } else {
    doc = TRY(cc::overlay_edit("snippets", *base, edit, key));
  }
  if (active) {
    // Sealing without a key is an error, so nothing is saved in that case.
    if (!key) return fail(std::string(cc::kCommandBodyUnavailable));
    doc = TRY(cc::seal_document("snippets", doc, *key, true));
  }
  auto cmd = doc.find("command");
  if (cmd == doc.end() || !cmd->is_string()) return fail(std::string(cc::kInvalidShape));
  // The row takes its command from the finished document, so both carry the same merged and
  // possibly sealed text.
  snippet.command = cmd->get<std::string>();
  TRY(db.coverage_save_snippet(snippet, doc));
  return std::pair{std::move(snippet), std::move(doc)};
}

}  // namespace

// Also saves over an existing snippet, because write_snippet overlays the edit when it finds an
// earlier document for the id.
Status snippets_create(AppState& state, const Snippet& snippet) {
  auto* db = TRY(db_of(state));
  std::pair<Snippet, Json> written;
  {
    auto guard = local_transition_guard(state);
    auto key = key_copy(state);
    auto policy = TRY(coverage_policy(state));
    written = TRY(write_snippet(*db, snippet, ptr(key), policy.active()));
  }
  LOG_INFO("[DB] snippets_create id:{} label:{}", written.first.id, written.first.label);
  LOG_INFO("[DB] snippets_create ok id:{}", written.first.id);
  // The pushed form is decoded from the saved document, so it includes merged and sealed values
  // the caller's snippet lacks. The save is already done here, and a decoding error returns before
  // the push.
  auto w = TRY(json::decode<wire::WireSnippet>(written.second));
  push_action(state, wire::SyncAction::upsert(std::move(w)), "snippet_create:" + written.first.id, std::nullopt, false);
  return ok();
}

Status snippets_delete(AppState& state, const std::string& id) {
  auto* db = TRY(db_of(state));
  {
    auto guard = local_transition_guard(state);
    LOG_INFO("[DB] snippets_delete id:{}", id);
    if (auto r = db->coverage_delete_snippet(id); !r) {
      LOG_WARN("[DB] snippets_delete failed id:{} error:{}", id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] snippets_delete ok id:{}", id);
  // No host id is needed: push_action recognises a snippet delete from the action itself.
  push_action(state, wire::SyncAction::remove(wire::EntityType::Snippet, id), "snippet_delete:" + id, std::nullopt, false);
  return ok();
}

}  // namespace kt

#include "app/services/registry/registry.hpp"

#include "app/models/wire_conversion.hpp"
#include "app/services/coverage/command_coverage.hpp"
#include "app/services/database/database.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/vault/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace cc = command_coverage;
using json::Json;

namespace {

const VaultKey* ptr(const std::optional<VaultKey>& k) { return k ? &*k : nullptr; }

}  // namespace

RegistryService::RegistryService(std::shared_ptr<DatabaseService> db, std::shared_ptr<VaultService> vault,
                                 std::shared_ptr<OnceSlot<AppTracker>> tracker, std::shared_ptr<RegistryHooks> hooks)
    : db_(std::move(db)),
      vault_(std::move(vault)),
      tracker_(tracker ? std::move(tracker) : std::make_shared<OnceSlot<AppTracker>>()),
      hooks_(hooks ? std::move(hooks) : std::make_shared<RegistryHooks>()) {}

Result<DatabaseService*> RegistryService::db_of() {
  if (!db_) return fail("Database is not available");
  return db_.get();
}

std::optional<VaultKey> RegistryService::key_copy() const {
  auto k = key_snapshot();
  if (!k) return std::nullopt;
  return std::move(*k);
}

void RegistryService::track(const std::string& event, const Json& props) {
  if (auto tracker = tracker_->get()) tracker->track(event, props);
}

Status RegistryService::push_now(std::vector<wire::SyncAction> actions, std::string cookie) {
  auto& h = hooks();
  if (!h.push) return fail(std::string(kSyncUnavailable));
  return h.push(std::move(actions), std::move(cookie));
}

void RegistryService::push_action(wire::SyncAction action, const std::string& op,
                                  const std::optional<std::string>& host_id, bool pending_delete) {
  auto& h = hooks();
  std::string cookie;
  if (h.build_cookie_header) cookie = h.build_cookie_header().value_or("");
  auto* db = db_.get();
  if (!db) return;
  if (auto q = db->coverage_queue_entity(action); !q) {
    LOG_WARN("[Coverage] Entity queue persistence failed error:{}", q.error().message);
    return;
  }
  std::optional<std::pair<std::string, std::string>> entity;
  if (auto entries = db->coverage_pending_entities()) {
    const std::string text = wire::to_text(action);
    for (auto& e : *entries)
      if (e.second == text) {
        entity = std::move(e);
        break;
      }
  }
  std::optional<Host> pushed_host;
  if (host_id) {
    if (auto pending = db->get_pending_hosts()) {
      for (auto& ph : *pending)
        if (ph.id == *host_id && (pending_delete ? ph.sync_status == 2 : ph.sync_status != 2)) {
          pushed_host = std::move(ph);
          break;
        }
    }
  }
  std::optional<std::pair<std::string, std::optional<Json>>> snippet;
  if (const auto* up = action.as<wire::SyncAction::Upsert>()) {
    if (const auto* w = std::get_if<wire::WireSnippet>(&up->data)) {
      if (auto snap = db->coverage_snippet_ack_snapshot(*w); snap && *snap) snippet.emplace(w->id, std::move(*snap));
    }
  } else if (const auto* del = action.as<wire::SyncAction::Delete>()) {
    if (del->type == wire::EntityType::Snippet) snippet.emplace(del->id, std::nullopt);
  }
  auto pushed = push_now({action}, cookie);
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

Status RegistryService::protect_host_commands(Host& host) {
  auto policy = TRY(coverage_policy());
  if (!policy.active()) return ok();
  auto key = TRY(key_snapshot());
  auto sealed = TRY(cc::seal_document("hosts", host_document(host), key, true));
  auto sc = sealed.find("startup_command");
  host.startup_command =
      sc != sealed.end() && sc->is_string() ? std::optional<std::string>(sc->get<std::string>()) : std::nullopt;
  host.extra.clear();
  if (auto ex = sealed.find("extra"); ex != sealed.end()) {
    if (!ex->is_object()) return fail(json::invalid_type(*ex, "a map"));
    for (auto it = ex->begin(); it != ex->end(); ++it) host.extra.emplace(it.key(), it.value());
  }
  return ok();
}

namespace {

void write_command_body(json::JsonWriter& w, const cc::CommandBody& b) {
  w.begin_object().member("raw", b.raw).member("state", cc::to_string(b.state)).member("plaintext", b.plaintext);
  w.end_object();
}

// The projection's "commandBodies" object, each body's members in declaration order.
void write_command_bodies(json::JsonWriter& w, const Json& bodies) {
  if (!bodies.is_object()) {
    w.value(bodies);
    return;
  }
  w.begin_object();
  for (auto it = bodies.begin(); it != bodies.end(); ++it) {
    const Json& b = it.value();
    w.key(it.key());
    if (!b.is_object() || !b.contains("raw") || !b.contains("state") || !b.contains("plaintext")) {
      w.value(b);
      continue;
    }
    w.begin_object().member("raw", b["raw"]).member("state", b["state"]).member("plaintext", b["plaintext"]);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

// Written straight from the rows: the stored tags text is copied as it is when the strict reader
// takes it; extra is read (its keys come out sorted, and the projection may look inside it).
Result<std::string> RegistryService::hosts_get_all() {
  LOG_INFO("[DB] hosts_get_all");
  auto* db = TRY(db_of());
  auto rows = db->get_all_host_rows();
  if (!rows) {
    if (rows.error().message.find(kNotADatabase) != std::string::npos)
      LOG_INFO("[DB] hosts_get_all deferred reason:vault_locked");
    else
      LOG_WARN("[DB] hosts_get_all error:{}", rows.error().message);
    return std::unexpected(rows.error());
  }
  // One snapshot opens the credentials and projects the commands of every row.
  const Result<VaultKey> key = key_snapshot();
  const VaultKey* key_ptr = key ? &*key : nullptr;
  std::size_t hidden = 0;
  std::size_t kept = 0;
  std::size_t bytes = 2;
  for (const auto& r : *rows) bytes += 700 + (r.tags ? r.tags->size() : 0) + (r.extra ? r.extra->size() : 0);
  json::JsonWriter w(bytes);
  w.begin_array();
  for (auto& r : *rows) {
    Host& h = r.host;
    h.extra = r.parsed_extra();
    if (is_platform_grant_host(h)) {
      ++hidden;
      continue;
    }
    ++kept;
    const bool tags_raw = r.tags && json::accepts(*r.tags, json::TextShape::TextList);
    if (!tags_raw) h.tags = r.parsed_tags();
    h = VaultService::open_host_credentials(key, std::move(h));

    w.begin_object();
    if (h.extra.find("startup_commands") == h.extra.end()) {
      // Only the scalar command can hold a body.
      std::optional<cc::CommandBody> body;
      if (h.startup_command) {
        body = cc::CommandBody::read(*h.startup_command, key_ptr,
                                     Coord{"hosts", h.id, {PathSegment::member("startup_command")}});
        h.startup_command = body->plaintext ? *body->plaintext : std::string(cc::kUnavailable);
      }
      write_members(w, h, tags_raw ? std::string_view(*r.tags) : std::string_view(), [&](json::JsonWriter& out) {
        out.begin_object();
        if (body) {
          out.key("[\"startup_command\"]");
          write_command_body(out, *body);
        }
        out.end_object();
      });
    } else {
      Json view = Json::object();
      view["id"] = h.id;
      if (h.startup_command) view["startup_command"] = *h.startup_command;
      Json extra = Json::object();
      for (auto& [k, v] : h.extra) extra[k] = std::move(v);
      view["extra"] = std::move(extra);
      TRY(cc::project_in_place("hosts", view, key_ptr));
      auto sc = view.find("startup_command");
      h.startup_command = sc != view.end() && sc->is_string() ? std::optional(sc->get<std::string>()) : std::nullopt;
      h.extra.clear();
      for (auto it = view["extra"].begin(); it != view["extra"].end(); ++it) h.extra.emplace(it.key(), it.value());
      write_members(w, h, tags_raw ? std::string_view(*r.tags) : std::string_view(),
                    [&](json::JsonWriter& out) { write_command_bodies(out, view["commandBodies"]); });
    }
    w.end_object();
  }
  w.end_array();
  if (hidden) LOG_DEBUG("[DB] hosts_get_all hidden_platform_records:{}", hidden);
  LOG_INFO("[DB] hosts_get_all ok count:{}", kept);
  return w.take();
}

namespace {

bool is_mesh_record(std::string_view column_type, const ExtraMap& extra) {
  if (column_type == kHostTypeMesh) return true;
  auto it = extra.find("host_type");
  return it != extra.end() && it->second.is_string() && it->second.get_ref<const std::string&>() == kHostTypeMesh;
}

// The keys of a mesh record that admit a device to the mesh SSH server.
constexpr std::string_view kMeshAdmissionKeys[] = {"mesh_pubkey", "mesh_owner_tolven", "host_type", "platform_opt_out"};

// A page edit of a mesh device record keeps the record's type and admission keys as stored;
// only the sync engine and the mesh service write those. Refuses to make a record a mesh one.
Status keep_mesh_admission(DatabaseService& db, Host& host) {
  const auto stored_type = db.get_host_type(host.id);
  const ExtraMap stored = db.get_host_extra(host.id);
  if (!stored_type || !is_mesh_record(*stored_type, stored)) {
    if (is_mesh_record(host.host_type, host.extra)) return fail(std::string(kMeshHostRefused));
    return ok();
  }
  host.host_type = *stored_type;
  for (auto key : kMeshAdmissionKeys) {
    const std::string k(key);
    if (auto it = stored.find(k); it != stored.end())
      host.extra[k] = it->second;
    else
      host.extra.erase(k);
  }
  return ok();
}

}  // namespace

Status RegistryService::hosts_create(const Host& host) {
  auto* db = TRY(db_of());
  if (is_platform_grant_host(host)) return fail(std::string(kPlatformHostRefused));
  if (is_mesh_record(host.host_type, host.extra)) return fail(std::string(kMeshHostRefused));
  Host written;
  {
    auto guard = local_transition_guard();
    auto key = key_copy();
    written = TRY(db->coverage_prepare_host_edit(host, ptr(key)));
    key.reset();
    TRY(protect_host_commands(written));
    TRY(db->coverage_dirty());
    LOG_INFO("[DB] hosts_create id:{} label:{} address:{}:{}", written.id, written.label, written.address,
             written.port);
    if (auto r = db->create_host(written); !r) {
      LOG_WARN("[DB] hosts_create failed id:{} error:{}", written.id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] hosts_create ok id:{}", written.id);
  track("host_saved", Json{{"is_edit", false}});
  push_action(wire::SyncAction::upsert(host_to_wire(written)), "host_create:" + written.id, written.id, false);
  return ok();
}

Status RegistryService::hosts_update(const std::string& id, const Host& host) {
  LOG_INFO("[DB] hosts_update id:{} label:{}", id, host.label);
  if (id != host.id) return fail(std::string(kHostIdMismatch));
  auto* db = TRY(db_of());
  if (is_platform_grant_host(host)) return fail(std::string(kPlatformHostRefused));
  Host written;
  {
    auto guard = local_transition_guard();
    Host edit = host;
    TRY(keep_mesh_admission(*db, edit));
    TRY(db->coverage_dirty());
    auto key = key_copy();
    written = TRY(db->coverage_prepare_host_edit(edit, ptr(key)));
    key.reset();
    TRY(protect_host_commands(written));
    if (auto r = db->update_host(written); !r) {
      LOG_WARN("[DB] hosts_update failed id:{} error:{}", id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] hosts_update ok id:{}", id);
  track("host_saved", Json{{"is_edit", true}});
  if (written.host_type == kHostTypeMesh) {
    if (auto& f = hooks().maybe_sync_self_display_label) f(written.id, written.label);
  }
  push_action(wire::SyncAction::upsert(host_to_wire(written)), "host_update:" + id, id, false);
  return ok();
}

Status RegistryService::hosts_delete(const std::string& id) {
  auto* db = TRY(db_of());
  {
    auto guard = local_transition_guard();
    TRY(db->coverage_dirty());
    LOG_INFO("[DB] hosts_delete id:{}", id);
    if (auto r = db->delete_host(id); !r) {
      LOG_WARN("[DB] hosts_delete failed id:{} error:{}", id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] hosts_delete soft-deleted id:{} sync_status=pending_delete", id);
  track("host_deleted");
  push_action(wire::SyncAction::remove(wire::EntityType::Host, id), "host_delete:" + id, id, true);
  return ok();
}

Result<std::uint32_t> RegistryService::hosts_purge_invalid_mesh_rows() {
  auto* db = TRY(db_of());
  auto ids = db->list_invalid_mesh_row_ids();
  if (!ids) {
    LOG_WARN("[DB] hosts_purge_invalid_mesh_rows list error:{}", ids.error().message);
    return std::unexpected(ids.error());
  }
  if (ids->empty()) return 0u;
  std::string listed = "[";
  for (std::size_t i = 0; i < ids->size(); ++i) listed += fmt::format("{}\"{}\"", i ? "," : "", (*ids)[i]);
  listed += "]";
  LOG_WARN("[DB] hosts_purge_invalid_mesh_rows purging count:{} ids:{}", ids->size(), listed);
  std::uint32_t count = 0;
  for (const auto& id : *ids) {
    if (!db->delete_host(id)) continue;
    ++count;
    push_action(wire::SyncAction::remove(wire::EntityType::Host, id), "mesh_purge:" + id, id, true);
  }
  return count;
}

namespace {

// The rows as a JSON array, each record in declaration order.
template <typename T>
Result<std::string> plain_list(std::string_view name, Result<std::vector<T>> rows) {
  if (!rows) {
    LOG_WARN("[DB] {} error:{}", name, rows.error().message);
    return std::unexpected(rows.error());
  }
  LOG_INFO("[DB] {} ok count:{}", name, rows->size());
  json::JsonWriter w(2 + rows->size() * 160);
  w.begin_array();
  for (const auto& r : *rows) write_json(w, r);
  w.end_array();
  return w.take();
}

}  // namespace

// Create or delete of a group or identity: write, then push.
Status RegistryService::plain_write(std::string_view name, const std::string& id, Status written,
                                    std::optional<wire::SyncAction> action, const std::string& op) {
  if (!written) {
    LOG_WARN("[DB] {} failed id:{} error:{}", name, id, written.error().message);
    return written;
  }
  LOG_INFO("[DB] {} ok id:{}", name, id);
  push_action(std::move(*action), op, std::nullopt, false);
  return ok();
}

Result<std::string> RegistryService::groups_get_all() {
  LOG_INFO("[DB] groups_get_all");
  auto* db = TRY(db_of());
  return plain_list("groups_get_all", db->get_all_groups());
}

Status RegistryService::groups_create(const Group& g) {
  LOG_INFO("[DB] groups_create id:{} label:{}", g.id, g.label);
  auto* db = TRY(db_of());
  return plain_write("groups_create", g.id, db->create_group(g), wire::SyncAction::upsert(group_to_wire(g)),
                     "group_create:" + g.id);
}

Status RegistryService::groups_delete(const std::string& id) {
  LOG_INFO("[DB] groups_delete id:{}", id);
  auto* db = TRY(db_of());
  return plain_write("groups_delete", id, db->delete_group(id), wire::SyncAction::remove(wire::EntityType::Group, id),
                     "group_delete:" + id);
}

Result<std::string> RegistryService::identities_get_all() {
  LOG_INFO("[DB] identities_get_all");
  auto* db = TRY(db_of());
  return plain_list("identities_get_all", db->get_all_identities());
}

Status RegistryService::identities_create(const Identity& i) {
  LOG_INFO("[DB] identities_create id:{} label:{}", i.id, i.label);
  auto* db = TRY(db_of());
  return plain_write("identities_create", i.id, db->create_identity(i), wire::SyncAction::upsert(identity_to_wire(i)),
                     "identity_create:" + i.id);
}

Status RegistryService::identities_delete(const std::string& id) {
  LOG_INFO("[DB] identities_delete id:{}", id);
  auto* db = TRY(db_of());
  return plain_write("identities_delete", id, db->delete_identity(id),
                     wire::SyncAction::remove(wire::EntityType::Identity, id), "identity_delete:" + id);
}

Result<Json> RegistryService::snippets_get_all() {
  LOG_INFO("[DB] snippets_get_all");
  auto* db = TRY(db_of());
  auto rows = db->get_all_snippets();
  if (!rows) {
    LOG_WARN("[DB] snippets_get_all error:{}", rows.error().message);
    return std::unexpected(rows.error());
  }
  auto key = key_copy();
  Json out = Json::array();
  for (const auto& s : *rows) out.push_back(TRY(cc::project("snippets", to_document(s), ptr(key))));
  LOG_INFO("[DB] snippets_get_all ok count:{}", out.size());
  return out;
}

namespace {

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
  if (!base) base = std::move(snapshot);
  Json doc;
  if (!base) {
    if (cc::reserved(snippet.command)) return fail(std::string(cc::kCommandBodyUnavailable));
    doc = std::move(edit);
  } else {
    doc = TRY(cc::overlay_edit("snippets", *base, edit, key));
  }
  if (active) {
    if (!key) return fail(std::string(cc::kCommandBodyUnavailable));
    doc = TRY(cc::seal_document("snippets", doc, *key, true));
  }
  auto cmd = doc.find("command");
  if (cmd == doc.end() || !cmd->is_string()) return fail(std::string(cc::kInvalidShape));
  snippet.command = cmd->get<std::string>();
  TRY(db.coverage_save_snippet(snippet, doc));
  return std::pair{std::move(snippet), std::move(doc)};
}

}  // namespace

Status RegistryService::snippets_create(const Snippet& snippet) {
  auto* db = TRY(db_of());
  std::pair<Snippet, Json> written;
  {
    auto guard = local_transition_guard();
    auto key = key_copy();
    auto policy = TRY(coverage_policy());
    written = TRY(write_snippet(*db, snippet, ptr(key), policy.active()));
  }
  LOG_INFO("[DB] snippets_create id:{} label:{}", written.first.id, written.first.label);
  LOG_INFO("[DB] snippets_create ok id:{}", written.first.id);
  auto w = TRY(json::decode<wire::WireSnippet>(written.second));
  push_action(wire::SyncAction::upsert(std::move(w)), "snippet_create:" + written.first.id, std::nullopt, false);
  return ok();
}

Status RegistryService::snippets_delete(const std::string& id) {
  auto* db = TRY(db_of());
  {
    auto guard = local_transition_guard();
    LOG_INFO("[DB] snippets_delete id:{}", id);
    if (auto r = db->coverage_delete_snippet(id); !r) {
      LOG_WARN("[DB] snippets_delete failed id:{} error:{}", id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] snippets_delete ok id:{}", id);
  push_action(wire::SyncAction::remove(wire::EntityType::Snippet, id), "snippet_delete:" + id, std::nullopt, false);
  return ok();
}

}  // namespace kt

/*
 * Serves the registry's list, save and delete commands for hosts, groups, identities and snippets.
 * A save of a host or snippet is merged with what is stored and sealed if the policy asks for it,
 * then checked against the wire bounds and committed; push_action afterwards copies what it needs
 * and posts a job to the push queue. The job calls the push hook and, on success alone,
 * acknowledges exactly the copies taken at that time, so a failed push leaves the local pending
 * state as it was. Listings work with or without a vault key: what cannot be opened is shown as
 * locked or unavailable instead of failing the command for want of a key.
 */
#include "app/services/registry/registry.hpp"

#include "app/models/wire/record_bounds.hpp"

#include "app/models/wire_conversion.hpp"
#include "app/services/coverage/command_coverage.hpp"
#include "app/services/database/database.hpp"
#include "app/services/registry/push_queue.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/vault/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace cc = command_coverage;
using json::Json;

namespace {

// The pointer aims into the optional, so it must not be used once that optional is reset or gone.
// Null stands for no key.
const VaultKey* ptr(const std::optional<VaultKey>& k) { return k ? &*k : nullptr; }

}  // namespace

// A null tracker or hooks argument is replaced by an empty one, so track and hooks() may
// dereference them unchecked. A null database is kept as null and turned into an error by db_of.
RegistryService::RegistryService(std::shared_ptr<DatabaseService> db, std::shared_ptr<VaultService> vault,
                                 std::shared_ptr<OnceSlot<AppTracker>> tracker, std::shared_ptr<RegistryHooks> hooks)
    : db_(std::move(db)),
      vault_(std::move(vault)),
      tracker_(tracker ? std::move(tracker) : std::make_shared<OnceSlot<AppTracker>>()),
      hooks_(hooks ? std::move(hooks) : std::make_shared<RegistryHooks>()),
      pushes_(std::make_unique<PushQueue>()) {}

// The flag is lowered before the queue is dropped: dropping it may wait for a push in flight, and
// a push that ends during or after that wait must already see the service as closed and skip
// push_settled.
RegistryService::~RegistryService() {
  open_->store(false);
  pushes_.reset();
}

// The pointer is borrowed from db_ and is good for as long as the service holds it. Commands take
// it through TRY, so a missing database ends them before they change a row.
Result<DatabaseService*> RegistryService::db_of() {
  if (!db_) return fail("Database is not available");
  return db_.get();
}

// Drops the reason why there is no key. Callers that must fail without one use key_snapshot, which
// keeps the error.
std::optional<VaultKey> RegistryService::key_copy() const {
  auto k = key_snapshot();
  if (!k) return std::nullopt;
  return std::move(*k);
}

// The slot may still be empty, in which case the event is dropped and the command goes on.
void RegistryService::track(const std::string& event, const Json& props) {
  if (auto tracker = tracker_->get()) tracker->track(event, props);
}

namespace {

// What one push needs once the command has returned: the action, and the copies a successful
// push settles. The copies are taken when the edit is made, so an edit made later is never
// settled by an earlier edit's push.
struct PreparedPush {
  wire::SyncAction action;
  std::string op;
  // Built on the caller's thread when the edit is made; stays empty when there is no hook or it
  // has no value.
  std::string cookie;
  // The queue entry whose text equals the action's, as the pair read from the pending entities.
  // Unset when none matched, and then no entity is acknowledged.
  std::optional<std::pair<std::string, std::string>> entity;
  // The pending host row as read after the edit, handed back whole for the acknowledgement.
  std::optional<Host> pushed_host;
  // The outer optional says whether there is a snippet to acknowledge, the inner one whether it
  // was an upsert with a document or a delete without one.
  std::optional<std::pair<std::string, std::optional<Json>>> snippet;
};

// With no push hook the result is an ordinary failure, so the edit stays pending just as it does
// when the network is down.
Status push_now(RegistryHooks& h, std::vector<wire::SyncAction> actions, std::string cookie) {
  if (!h.push) return fail(std::string(kSyncUnavailable));
  return h.push(std::move(actions), std::move(cookie));
}

// Runs on the queue's thread. The references stay valid because the posted job holds shared
// ownership of the hooks, the database, the prepared push and the flag, even after the service is
// destroyed.
void send_prepared(RegistryHooks& h, DatabaseService& db, PreparedPush& p, const std::atomic<bool>& open) {
  auto pushed = push_now(h, {p.action}, p.cookie);
  if (!pushed) {
    LOG_WARN("[DB] cloud push failed op:{} error:{} (sync_status remains pending)", p.op, pushed.error().message);
  } else {
    LOG_INFO("[DB] cloud push ok op:{}", p.op);
    if (p.entity) (void)db.coverage_ack_entity(p.entity->first, p.entity->second);
    if (p.snippet) {
      if (auto a = db.coverage_ack_snippet(p.snippet->first, p.snippet->second); !a)
        LOG_WARN("[DB] Snippet acknowledgement deferred id:{} error:{}", p.snippet->first, a.error().message);
    }
    if (p.pushed_host) (void)db.coverage_ack_host(*p.pushed_host);
  }
  // Once the service is gone (a push that outlived exit), nobody is left to tell.
  if (h.push_settled && open.load()) h.push_settled(p.op, pushed.has_value());
}

}  // namespace

// Works in two halves: the copies are gathered here on the caller's thread, after the edit has
// been committed, and the sending is left to the job. A failed read while gathering is not an
// error; the action is still sent, but what could not be read is not acknowledged.
void RegistryService::push_action(wire::SyncAction action, const std::string& op,
                                  const std::optional<std::string>& host_id, bool pending_delete) {
  auto& h = hooks();
  // Shared because a std::function target must be copyable, and so that copying the job does not
  // copy the records.
  auto p = std::make_shared<PreparedPush>(PreparedPush{std::move(action), op, {}, {}, {}, {}});
  if (h.build_cookie_header) p->cookie = h.build_cookie_header().value_or("");
  auto* db = db_.get();
  if (!db) return;
  if (auto entries = db->coverage_pending_entities()) {
    // Entries are matched by their full text and not by id. If the queue already holds a newer
    // edit of the same group, say label New while this action carries Old, the texts differ and
    // this push leaves that entry alone.
    const std::string text = wire::to_text(p->action);
    for (auto& e : *entries)
      if (e.second == text) {
        p->entity = std::move(e);
        break;
      }
  }
  if (host_id) {
    if (auto pending = db->get_pending_hosts()) {
      // Status 2 marks a pending delete. The host commands release the edit guard before they come
      // here, so a delete may have landed in between: an update of h1 that now finds h1 at status
      // 2 takes no copy, and its push cannot settle the delete.
      for (auto& ph : *pending)
        if (ph.id == *host_id && (pending_delete ? ph.sync_status == 2 : ph.sync_status != 2)) {
          p->pushed_host = std::move(ph);
          break;
        }
    }
  }
  if (const auto* up = p->action.as<wire::SyncAction::Upsert>()) {
    if (const auto* w = std::get_if<wire::WireSnippet>(&up->data)) {
      // The read can fail or find nothing to compare with; either way p->snippet stays empty and
      // the push acknowledges no snippet.
      if (auto snap = db->coverage_snippet_ack_snapshot(*w); snap && *snap) p->snippet.emplace(w->id, std::move(*snap));
    }
  } else if (const auto* del = p->action.as<wire::SyncAction::Delete>()) {
    // Deletes of other types need nothing here: groups and identities were matched by their queue
    // text, hosts by their row.
    if (del->type == wire::EntityType::Snippet) p->snippet.emplace(del->id, std::nullopt);
  }
  // The network part runs behind the reply: a slow or hanging backend never holds up a save.
  pushes_->post([hooks = hooks_, dbs = db_, p, open = open_] { send_prepared(*hooks, *dbs, *p, *open); });
}

// Must not be called from the push or push_settled hook: both run inside a job, which would then
// wait for itself.
void RegistryService::settle_pushes() { pushes_->settle(); }

// With an inactive policy the host is left as it is. With an active one a vault key is required,
// and a locked vault fails the save rather than letting the commands be stored in the clear. On an
// error the host may be half changed, so callers must discard it, as the TRY in the create and
// update commands does.
Status RegistryService::protect_host_commands(Host& host) {
  auto policy = TRY(coverage_policy());
  if (!policy.active()) return ok();
  auto key = TRY(key_snapshot());
  auto sealed = TRY(cc::seal_document("hosts", host_document(host), key, true));
  auto sc = sealed.find("startup_command");
  host.startup_command =
      sc != sealed.end() && sc->is_string() ? std::optional<std::string>(sc->get<std::string>()) : std::nullopt;
  // Rebuilt from the sealed document and not merged into the old map, so no unsealed value is left
  // beside its sealed form.
  host.extra.clear();
  if (auto ex = sealed.find("extra"); ex != sealed.end()) {
    if (!ex->is_object()) return fail(json::invalid_type(*ex, "a map"));
    for (auto it = ex->begin(); it != ex->end(); ++it) host.extra.emplace(it.key(), it.value());
  }
  return ok();
}

namespace {

void write_command_body(json::JsonWriter& w, std::string_view raw, cc::CommandState state,
                        std::optional<std::string_view> plaintext) {
  w.begin_object().member("raw", raw).member("state", cc::to_string(state)).member("plaintext", plaintext);
  w.end_object();
}

void write_command_body(json::JsonWriter& w, const cc::CommandBody& b) {
  write_command_body(w, b.raw, b.state, b.plaintext ? std::optional<std::string_view>(*b.plaintext) : std::nullopt);
}

// The projection's "commandBodies" object, each body's members in declaration order.
void write_command_bodies(json::JsonWriter& w, const Json& bodies) {
  // A projection without bodies arrives here as something other than an object, such as null, and
  // is written unchanged.
  if (!bodies.is_object()) {
    w.value(bodies);
    return;
  }
  w.begin_object();
  for (auto it = bodies.begin(); it != bodies.end(); ++it) {
    const Json& b = it.value();
    w.key(it.key());
    // The reads below go through a const reference and need the three members to be there, so a
    // body lacking one is copied as it stands.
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

namespace {

// The stored tags text when it can be copied as it is: the strict reader takes it as a list of
// strings (the canonical check first, which is the common case and builds nothing).
std::string_view stored_tags(const std::optional<std::string_view>& tags) {
  // The result is a view into the row's own text and lasts no longer than the row. A list such as
  // ["a","b"] is copied as it is, while ["a",1] is not a list of strings and gives an empty view.
  if (!tags || tags->empty()) return {};
  if (json::canonical(*tags, json::TextShape::TextList) || json::accepts(*tags, json::TextShape::TextList)) return *tags;
  return {};
}

// A row whose extra is stored as the tree would write it and holds no command list is written
// from the row as it stands. Anything else is read into a record first.
bool listed_from_row(const HostRowView& r) {
  if (!r.extra) return true;
  // The member lookup works on canonical text, so the canonical check has to come first and the
  // order of the two conditions matters.
  return json::canonical(*r.extra, json::TextShape::Object) && !json::canonical_member(*r.extra, "startup_commands");
}

// Meant for rows that listed_from_row has accepted, since it too looks into canonical extra. The
// type may sit in the column or in extra, and either is enough to hide the row.
bool platform_grant_row(const HostRowView& r) {
  if (r.host_type == kHostTypePlatform) return true;
  if (!r.extra) return false;
  auto t = json::canonical_member(*r.extra, "host_type");
  // The member comes back as JSON text, so the literal carries its own quotes.
  return t && *t == R"("kestrune-platform")";
}

}  // namespace

// Written straight from the rows: stored tags and extra copied as they are where they already
// read the way the page's form writes them; credentials opened and the startup command projected
// with one key snapshot for the whole listing.
Result<std::string> RegistryService::hosts_get_all() {
  LOG_INFO("[DB] hosts_get_all");
  auto* db = TRY(db_of());
  // A failure here does not end the listing: the key pointer is then null, and credentials and
  // commands that need the key are shown as locked or unavailable.
  const Result<VaultKey> key = key_snapshot();
  const VaultKey* key_ptr = key ? &*key : nullptr;
  std::size_t hidden = 0;
  std::size_t kept = 0;
  const std::size_t last = listing_bytes_.load(std::memory_order_relaxed);
  // Reserves the last size plus an eighth and 256 bytes: after a listing of 8000 bytes that is
  // 8000 + 1000 + 256 = 9256, and 256 for the first one. The number is only a hint, so relaxed
  // ordering is enough.
  json::JsonWriter w(last + last / 8 + 256);
  w.begin_array();

  // The members written here borrow text from the row and from the locals opened and body, so the
  // host must be written out before the lambda returns.
  auto from_row = [&](const HostRowView& r) {
    HostMembers m;
    m.id = r.id;
    m.label = r.label;
    m.address = r.address;
    m.username = r.username;
    m.host_type = r.host_type ? *r.host_type : kHostTypeSsh;
    m.port = m.ssh_port = r.port;
    m.group_id = r.group_id;
    m.identity_id = r.identity_id;
    m.notes = r.notes;
    m.os = r.os;
    m.startup_snippet_id = r.startup_snippet_id;
    m.keepalive_interval = r.keepalive_interval;
    m.created_at = r.created_at;
    m.updated_at = r.updated_at;
    m.sync_status = r.sync_status;
    m.vault_protected = r.vault_protected;
    m.tags_text = stored_tags(r.tags);
    m.extra_text = r.extra ? *r.extra : std::string_view("{}");
    // Opened credentials live here while the host is written.
    std::optional<std::string> opened[3];
    const std::optional<std::string_view> stored[3] = {r.password, r.private_key, r.passphrase};
    static constexpr const char* kFields[3] = {"password", "private_key", "passphrase"};
    std::optional<std::string_view>* into[3] = {&m.password, &m.private_key, &m.passphrase};
    // An absent credential stays absent and an opened one replaces the stored text. One that did
    // not open keeps its stored text, and if that text is vault-encrypted the host is marked as
    // locked; a single such field out of three is enough.
    for (int i = 0; i < 3; ++i) {
      *into[i] = stored[i];
      if (!stored[i]) continue;
      opened[i] = VaultService::open_host_credential(key, *stored[i], r.id, kFields[i]);
      if (opened[i])
        *into[i] = *opened[i];
      else if (is_vault_encrypted(*stored[i]))
        m.credentials_locked = true;
    }
    // Only the scalar command can hold a body; a plain one is its own plaintext.
    std::optional<cc::CommandBody> body;
    if (r.startup_command && cc::reserved(*r.startup_command)) {
      body = cc::CommandBody::read(*r.startup_command, key_ptr,
                                   Coord{"hosts", std::string(r.id), {PathSegment::member("startup_command")}});
      // When the body cannot be read the page gets the fixed unavailable text as the command; the
      // stored form is still written under commandBodies as raw.
      m.startup_command = body->plaintext ? std::string_view(*body->plaintext) : cc::kUnavailable;
    } else {
      m.startup_command = r.startup_command;
    }
    w.begin_object();
    write_members(w, m, [&](json::JsonWriter& out) {
      out.begin_object();
      if (r.startup_command) {
        // The key is the path to the member written as a JSON array, here with one element.
        out.key("[\"startup_command\"]");
        if (body)
          write_command_body(out, *body);
        else
          write_command_body(out, *r.startup_command, cc::CommandState::Plaintext, *r.startup_command);
      }
      out.end_object();
    });
    w.end_object();
  };

  // The slower path, for rows whose extra holds a command list or is not stored canonically. The
  // command fields go into a small document, are projected there, and are copied back into the
  // record before it is written.
  auto from_record = [&](const HostRowView& r, Host record) -> Status {
    Host h = VaultService::open_host_credentials(key, std::move(record));
    Json view = Json::object();
    view["id"] = h.id;
    if (h.startup_command) view["startup_command"] = *h.startup_command;
    Json extra = Json::object();
    // The values are moved out, so h.extra holds nothing useful until it is cleared and refilled
    // from the projected view below.
    for (auto& [k, v] : h.extra) extra[k] = std::move(v);
    view["extra"] = std::move(extra);
    TRY(cc::project_in_place("hosts", view, key_ptr));
    auto sc = view.find("startup_command");
    h.startup_command = sc != view.end() && sc->is_string() ? std::optional(sc->get<std::string>()) : std::nullopt;
    h.extra.clear();
    for (auto it = view["extra"].begin(); it != view["extra"].end(); ++it) h.extra.emplace(it.key(), it.value());
    HostMembers m = members_of(h);
    // Overrides the record's tags with the row's text under the same test as from_row, so both
    // paths write tags alike.
    m.tags_text = stored_tags(r.tags);
    w.begin_object();
    write_members(w, m, [&](json::JsonWriter& out) { write_command_bodies(out, view["commandBodies"]); });
    w.end_object();
    return ok();
  };

  auto walked = db->for_each_visible_host_row([&](const HostRowView& r) -> Status {
    // This test has to come before platform_grant_row, which relies on it for canonical extra.
    // Rows that fail it are decoded and then checked for a platform grant as records, so both
    // paths hide the same kind of host.
    if (listed_from_row(r)) {
      if (platform_grant_row(r)) {
        ++hidden;
        return ok();
      }
      ++kept;
      from_row(r);
      return ok();
    }
    // Read as get_all_hosts reads it: unreadable extra counts as none.
    Host h = r.to_host();
    if (is_platform_grant_host(h)) {
      ++hidden;
      return ok();
    }
    ++kept;
    return from_record(r, std::move(h));
  });
  if (!walked) {
    // This text means the file could not be read as a database, which is expected while it is
    // still encrypted and locked, so it is logged as a deferral. The caller gets the error in both
    // cases.
    if (walked.error().message.find(kNotADatabase) != std::string::npos)
      LOG_INFO("[DB] hosts_get_all deferred reason:vault_locked");
    else
      LOG_WARN("[DB] hosts_get_all error:{}", walked.error().message);
    return std::unexpected(walked.error());
  }
  w.end_array();
  if (hidden) LOG_DEBUG("[DB] hosts_get_all hidden_platform_records:{}", hidden);
  LOG_INFO("[DB] hosts_get_all ok count:{}", kept);
  // The size is read before take() hands the text over. A failed listing returns earlier and
  // leaves the previous size in place.
  listing_bytes_.store(w.size(), std::memory_order_relaxed);
  return w.take();
}

namespace {

// The column or the extra map may carry the type, and either is enough: a record with an ssh
// column and a mesh host_type in extra counts as mesh. The string check must precede get_ref,
// which throws on another type.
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
  // Both values are read from the database by id, so what the page sent cannot decide whether the
  // stored record is a mesh one.
  const auto stored_type = db.get_host_type(host.id);
  const ExtraMap stored = db.get_host_extra(host.id);
  if (!stored_type || !is_mesh_record(*stored_type, stored)) {
    if (is_mesh_record(host.host_type, host.extra)) return fail(std::string(kMeshHostRefused));
    return ok();
  }
  host.host_type = *stored_type;
  // Stored keys overwrite the edit's and keys not stored are removed from it. If the record has
  // mesh_pubkey but no platform_opt_out, an edit sending both ends up with the stored mesh_pubkey
  // and without platform_opt_out. Other extra keys pass through as edited.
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

namespace {

// A host's row is its own queue entry (its sync_status): the edit and the raised coverage epoch
// land in one commit.
Status edit_row_with_epoch(DatabaseService& db, const std::function<Status()>& write) {
  return db.in_one_transaction([&]() -> Status {
    TRY(db.coverage_dirty());
    return write();
  });
}

// The bounds a pull holds every device's records to, applied before a record is stored here
// (and so before it is pushed), to the form that is stored: sealed fields are longer.
template <typename W>
Status within_bounds(std::string_view kind, const W& record) {
  // Names only the fault it is given and changes nothing, so callers run it before the write on
  // the wire form of the record they are about to store.
  if (auto fault = wire::out_of_bounds(record)) return failf("{} not saved: {}", kind, *fault);
  return ok();
}

}  // namespace

Status RegistryService::hosts_create(const Host& host) {
  auto* db = TRY(db_of());
  // Both refusals come before the guard is taken and before a row is touched.
  if (is_platform_grant_host(host)) return fail(std::string(kPlatformHostRefused));
  if (is_mesh_record(host.host_type, host.extra)) return fail(std::string(kMeshHostRefused));
  Host written;
  {
    // The guard spans preparing, sealing and storing, so that the stored row the edit is based on
    // is not changed by a sync in between. It ends with the block, before the push is prepared.
    auto guard = local_transition_guard();
    auto key = key_copy();
    written = TRY(db->coverage_prepare_host_edit(host, ptr(key)));
    // The key copy is needed only for preparing the edit and is dropped at once;
    // protect_host_commands takes its own snapshot.
    key.reset();
    TRY(protect_host_commands(written));
    TRY(within_bounds("Host", host_to_wire(written)));
    LOG_INFO("[DB] hosts_create id:{} label:{} address:{}:{}", written.id, written.label, written.address,
             written.port);
    if (auto r = edit_row_with_epoch(*db, [&] { return db->create_host(written); }); !r) {
      LOG_WARN("[DB] hosts_create failed id:{} error:{}", written.id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] hosts_create ok id:{}", written.id);
  track("host_saved", Json{{"is_edit", false}});
  // Sends the record as written, not the argument, so the cloud gets the same sealed form that was
  // stored.
  push_action(wire::SyncAction::upsert(host_to_wire(written)), "host_create:" + written.id, written.id, false);
  return ok();
}

Status RegistryService::hosts_update(const std::string& id, const Host& host) {
  LOG_INFO("[DB] hosts_update id:{} label:{}", id, host.label);
  // The row is chosen by host.id further down, so a differing id would update another host than
  // the one the caller named.
  if (id != host.id) return fail(std::string(kHostIdMismatch));
  auto* db = TRY(db_of());
  if (is_platform_grant_host(host)) return fail(std::string(kPlatformHostRefused));
  Host written;
  {
    auto guard = local_transition_guard();
    Host edit = host;
    // Runs on a copy before the edit is prepared, so the restored type and keys are what gets
    // sealed, checked, stored and pushed. It also holds the refusal to turn an ordinary host into
    // a mesh one.
    TRY(keep_mesh_admission(*db, edit));
    auto key = key_copy();
    written = TRY(db->coverage_prepare_host_edit(edit, ptr(key)));
    key.reset();
    TRY(protect_host_commands(written));
    TRY(within_bounds("Host", host_to_wire(written)));
    if (auto r = edit_row_with_epoch(*db, [&] { return db->update_host(written); }); !r) {
      LOG_WARN("[DB] hosts_update failed id:{} error:{}", id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] hosts_update ok id:{}", id);
  track("host_saved", Json{{"is_edit", true}});
  // Tells the mesh side of the label only after the row is stored. The test looks at the type
  // column alone, so a mesh type held only in extra does not reach the hook.
  if (written.host_type == kHostTypeMesh) {
    if (auto& f = hooks().maybe_sync_self_display_label) f(written.id, written.label);
  }
  push_action(wire::SyncAction::upsert(host_to_wire(written)), "host_update:" + id, id, false);
  return ok();
}

// The row is kept with a pending-delete status until the cloud has taken the delete. The last
// argument of push_action makes it look for the row in exactly that state.
Status RegistryService::hosts_delete(const std::string& id) {
  auto* db = TRY(db_of());
  {
    auto guard = local_transition_guard();
    LOG_INFO("[DB] hosts_delete id:{}", id);
    if (auto r = edit_row_with_epoch(*db, [&] { return db->delete_host(id); }); !r) {
      LOG_WARN("[DB] hosts_delete failed id:{} error:{}", id, r.error().message);
      return r;
    }
  }
  LOG_INFO("[DB] hosts_delete soft-deleted id:{} sync_status=pending_delete", id);
  track("host_deleted");
  push_action(wire::SyncAction::remove(wire::EntityType::Host, id), "host_delete:" + id, id, true);
  return ok();
}

// Rows are deleted one by one and not as a unit. An id whose delete fails is skipped, neither
// counted nor pushed, so three ids with one failure return 2.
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
  // An estimate of 160 bytes a row and two for the brackets: ten rows reserve 1602.
  json::JsonWriter w(2 + rows->size() * 160);
  w.begin_array();
  for (const auto& r : *rows) write_json(w, r);
  w.end_array();
  return w.take();
}

}  // namespace

namespace {

// What a plain write changes, as its refusal names it.
std::string_view change_kind(std::string_view name) {
  if (name == "groups_create") return "Group";
  if (name == "groups_delete") return "Group deletion";
  if (name == "identities_create") return "Identity";
  // Every name not listed above ends here, so a new caller of plain_write needs a line of its own
  // or its refusal will speak of an identity.
  return "Identity deletion";
}

}  // namespace

// Create or delete of a group or identity: the row and its queue entry in one transaction, so
// that neither a kill nor a failed write leaves the row newer than the edit the queue will send;
// then the push.
Status RegistryService::plain_write(std::string_view name, const std::string& id,
                                    const std::function<Status()>& write, wire::SyncAction action,
                                    const std::string& op) {
  auto* db = TRY(db_of());
  // Under the edit guard: a pull that read the queue before the row changed would take the row
  // for one it may overwrite with the cloud's older copy.
  auto guard = local_transition_guard();
  // Set only when queueing failed, which lets the code after the transaction tell that failure
  // from a failed row write, since both come back as an error in written.
  std::optional<Error> unqueued;
  auto written = db->in_one_transaction([&]() -> Status {
    TRY(write());
    if (auto q = db->coverage_queue_entity(action); !q) {
      unqueued = q.error();
      return q;
    }
    return ok();
  });
  // Has to be tested before written, which is an error in this case too and would be reported
  // without saying that the queue was the cause.
  if (unqueued) {
    LOG_WARN("[Coverage] Entity queue persistence failed error:{}", unqueued->message);
    return failf("{} not saved: the change could not be queued for sync ({})", change_kind(name), unqueued->message);
  }
  if (!written) {
    LOG_WARN("[DB] {} failed id:{} error:{}", name, id, written.error().message);
    return written;
  }
  LOG_INFO("[DB] {} ok id:{}", name, id);
  // The guard is still held here, unlike in the host commands. The push hook is not called under
  // it, as push_action only gathers copies and posts the job.
  push_action(std::move(action), op, std::nullopt, false);
  return ok();
}

Result<std::string> RegistryService::groups_get_all() {
  LOG_INFO("[DB] groups_get_all");
  auto* db = TRY(db_of());
  return plain_list("groups_get_all", db->get_all_groups());
}

// Also serves as the edit of an existing group: saving an id again replaces the row and its queued
// change.
Status RegistryService::groups_create(const Group& g) {
  LOG_INFO("[DB] groups_create id:{} label:{}", g.id, g.label);
  auto* db = TRY(db_of());
  TRY(within_bounds("Group", group_to_wire(g)));
  return plain_write("groups_create", g.id, [&] { return db->create_group(g); }, wire::SyncAction::upsert(group_to_wire(g)),
                     "group_create:" + g.id);
}

Status RegistryService::groups_delete(const std::string& id) {
  LOG_INFO("[DB] groups_delete id:{}", id);
  auto* db = TRY(db_of());
  return plain_write("groups_delete", id, [&] { return db->delete_group(id); }, wire::SyncAction::remove(wire::EntityType::Group, id),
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
  TRY(within_bounds("Identity", identity_to_wire(i)));
  return plain_write("identities_create", i.id, [&] { return db->create_identity(i); }, wire::SyncAction::upsert(identity_to_wire(i)),
                     "identity_create:" + i.id);
}

Status RegistryService::identities_delete(const std::string& id) {
  LOG_INFO("[DB] identities_delete id:{}", id);
  auto* db = TRY(db_of());
  return plain_write("identities_delete", id, [&] { return db->delete_identity(id); },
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
  // A locked vault gives no key and the listing still goes on, but an error in projecting one
  // snippet ends the whole listing.
  auto key = key_copy();
  Json out = Json::array();
  for (const auto& s : *rows) out.push_back(TRY(cc::project("snippets", to_document(s), ptr(key))));
  LOG_INFO("[DB] snippets_get_all ok count:{}", out.size());
  return out;
}

namespace {

// Lays the edit over the newest known document, seals it if the policy is active, and saves row
// and document in one call. It must run under the edit guard, since it reads the base first and
// writes later.
Result<std::pair<Snippet, Json>> write_snippet(DatabaseService& db, Snippet snippet, const VaultKey* key, bool active) {
  Json edit = wire::to_json(snippet_to_wire(snippet));
  auto pending = TRY(db.coverage_pending_snippets());
  auto snapshot = TRY(db.coverage_snapshot("snippets", snippet.id));
  std::optional<Json> base;
  for (auto& [id, doc] : pending)
    if (id == snippet.id) {
      // A pending edit is newer than the snapshot and wins. A pending delete has no document, so
      // base stays empty and the snapshot, if there is one, is used instead.
      base = doc;
      break;
    }
  if (!base) base = std::move(snapshot);
  Json doc;
  if (!base) {
    // With nothing stored to compare with, text in the sealed form cannot be traced back to a
    // command and is refused instead of being saved as a new one.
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
  // The row takes its command from the finished document, so the two agree, sealed or not. The
  // bounds check follows because sealing lengthens the text.
  snippet.command = cmd->get<std::string>();
  TRY(within_bounds("Snippet", snippet_to_wire(snippet)));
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
  // The push is built from the stored document and not from the argument, so it carries the sealed
  // command and whatever the overlay kept from the base.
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
  // The action type alone makes push_action note the snippet for acknowledgement, so no host id is
  // passed and the pending-delete flag has no effect.
  push_action(wire::SyncAction::remove(wire::EntityType::Snippet, id), "snippet_delete:" + id, std::nullopt, false);
  return ok();
}

}  // namespace kt

// Restore of last good command values and the resolution of coverage conflicts: both pull,
// rebuild documents from their stored versions, push what the choice needs and pull again,
// under the sync operation lock.
#include <cstdint>
#include <set>

#include "app/models/wire/sync_action.hpp"
#include "app/models/wire/wire_host.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/command_coverage.hpp"
#include "app/services/coverage/command_rebase.hpp"
#include "app/services/coverage/coverage_hooks.hpp"
#include "app/services/coverage/coverage_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "app/utils/uuid.hpp"
#include "logger_qm.hpp"

namespace kt {

using json::Json;
namespace ct = coverage_text;
namespace cc = command_coverage;

namespace {

std::unexpected<Error> err(std::string_view text) { return std::unexpected(Error(std::string(text))); }
std::unexpected<Error> sync_err(const wire::SyncError& e) { return std::unexpected(Error(e.message())); }

// Reads an integer member, or nothing when the value is no object, the member is absent or it is
// not an integer. An unsigned value above INT64_MAX is clamped, because converting 2^63 to a
// signed integer would turn it negative.
std::optional<std::int64_t> int_of(const Json& o, std::string_view name) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(name);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  return it->get<std::int64_t>();
}

Json* startup_list(Json& d) {
  if (!d.is_object() || !d.contains("extra") || !d["extra"].is_object()) return nullptr;
  auto it = d["extra"].find("startup_commands");
  return it != d["extra"].end() && it->is_array() ? &*it : nullptr;
}
// The cast relies on the mutable lookup changing nothing: it asks contains() before operator[],
// which would otherwise insert a null member.
const Json* startup_list(const Json& d) { return startup_list(const_cast<Json&>(d)); }

// The record of this id in the store's list of the pull results, in order, as the server sent
// it: from the raw results of a full reading, or from the record's own text.
std::optional<Json> cloud_copy(const wire::SyncResponse& reply, std::string_view store, std::string_view id) {
  for (const auto& r : reply.raw_pull_results) {
    auto it = r.find(store);
    if (it == r.end() || !it->is_array()) continue;
    for (const auto& rec : *it)
      if (rec.is_object() && rec.value("id", Json()) == Json(id)) return rec;
  }
  // When raw results exist they settle the matter: an id they lack is absent, and the texts below
  // are not tried.
  if (!reply.raw_pull_results.empty()) return std::nullopt;
  // Counts pull results only, since pull_texts has no entry for other actions. With data holding
  // an upsert and then a pull, the pull at index 1 pairs with pull_texts[0].
  std::size_t pull = 0;
  for (const auto& d : reply.data) {
    const auto* p = d.as<wire::SyncActionResult::Pull>();
    if (!p) continue;
    if (pull >= reply.pull_texts.size()) break;
    const auto& texts = reply.pull_texts[pull++];
    // Finds the position by the decoded id and parses just that text. Repeated members are
    // tolerated here, unlike in the floor file, so a record the server sent that way can still be
    // used.
    auto find = [&](std::size_t count, auto&& id_at, const std::vector<std::string_view>& text) -> std::optional<Json> {
      for (std::size_t i = 0; i < count && i < text.size(); ++i)
        if (id_at(i) == id)
          if (auto v = json::parse(text[i], {.refuse_duplicates = false}); v && v->is_object()) return std::move(*v);
      return std::nullopt;
    };
    auto found = store == "hosts"
                     ? find(p->hosts.size(), [&](std::size_t i) -> const std::string& { return p->hosts.id(i); },
                            texts.hosts)
                     : find(p->snippets.size(), [&](std::size_t i) -> const std::string& { return p->snippets[i].id; },
                            texts.snippets);
    if (found) return found;
  }
  return std::nullopt;
}

// Any store other than "hosts" is decoded as a snippet, so the caller must have settled the store
// name before this.
Result<wire::SyncAction> upsert_of(std::string_view store, const Json& doc) {
  if (store == "hosts") return wire::SyncAction::upsert(TRY(json::decode<wire::WireHost>(doc)));
  return wire::SyncAction::upsert(TRY(json::decode<wire::WireSnippet>(doc)));
}

}  // namespace

// ---- restore ----

Status CoverageService::restore_last_good(std::string_view store, std::string_view id) {
  // Builds on the cloud record and replaces only the commands this key cannot read, taking their
  // text from the saved last good document. Any command without a usable replacement ends the
  // restore before the push, so no half-restored document is sent.
  if (store != "hosts" && store != "snippets") return err(cc::kInvalidShape);
  if (auto r = sync_->refresh_generation(); !r) return sync_err(r.error());
  if (auto r = sync_->ensure_generation_writable(); !r) return sync_err(r.error());
  // An edit made during the requests stays pending, and the closing pull keeps it.
  auto lock = sync_->sync_operation_guard();
  // Asked again because the answer from before the lock may have gone stale while waiting for it.
  if (auto r = sync_->ensure_generation_writable(); !r) return sync_err(r.error());
  // For store hosts and id h1 the setting is coverage_last_good:hosts:h1.
  const std::string key_name = "coverage_last_good:" + std::string(store) + ":" + std::string(id);
  auto stored = TRY(db_->get_setting(key_name));
  if (!stored) return err(cc::kCommandBodyUnavailable);
  auto last_good = json::parse(*stored);
  if (!last_good) return err(ct::kBaselineInvalid);
  auto reply = sync_->send_request(wire::SyncRequest::pull(), "");
  if (!reply) return sync_err(reply.error());
  if (auto r = sync_->inspect_generation(*reply); !r) return sync_err(r.error());
  if (auto r = sync_->ensure_generation_writable(); !r) return sync_err(r.error());
  auto key = TRY(vault_->key_snapshot());
  auto cloud = cloud_copy(*reply, store, id);
  if (!cloud) return err(ct::kBaselineInvalid);
  // The pushed document is built from the cloud copy and would leave out a local edit of the same
  // record, so a pending edit has to be flushed first.
  for (const auto& h : TRY(db_->get_pending_hosts()))
    if (h.id == id) return err(ct::kFlushRequired);
  for (const auto& [sid, doc] : TRY(db_->coverage_pending_snippets()))
    if (sid == id) return err(ct::kFlushRequired);

  Json restored = *cloud;
  // Replacement text comes from this projection, while last_good itself is used further down to
  // find the position of a list entry.
  const Json projection = TRY(cc::project(store, *last_good, &key));
  const std::string sid(id);
  for (const auto& path : TRY(cc::command_paths(store, *cloud))) {
    const Json* v = cc::leaf(*cloud, path);
    if (!v || !v->is_string()) continue;
    // A command the current key opens is kept as the cloud has it, even if the last good one
    // differs.
    if (cc::CommandBody::read(v->get_ref<const std::string&>(), &key, Coord{std::string(store), sid, path}).plaintext)
      continue;
    cc::Path source = path;
    // A path of four segments with an index in third place points into a startup command entry.
    // Its position can differ between the two documents, so the entry is found by id: cloud entry
    // 2 with id b, held at 0 in the last good copy, is read from 0 and still written to 2.
    const bool entry = path.size() == 4 && path[2].kind == PathSegment::Kind::Index;
    if (entry) {
      const Json& item = (*startup_list(*cloud))[path[2].index];
      const Json entry_id = item.is_object() ? item.value("id", Json()) : Json();
      const Json* list = startup_list(*last_good);
      if (!list) return err(cc::kCommandBodyUnavailable);
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < list->size() && !found; ++i)
        if ((*list)[i].is_object() && (*list)[i].value("id", Json()) == entry_id) found = i;
      if (!found) return err(cc::kCommandBodyUnavailable);
      source[2] = PathSegment::at(*found);
    }
    const Json* text = cc::leaf(projection, source);
    // A reserved text is not a usable command body; restoring it would only replace one unreadable
    // value with another.
    if (!text || !text->is_string() || cc::reserved(text->get_ref<const std::string&>()))
      return err(cc::kCommandBodyUnavailable);
    TRY(cc::set_leaf(restored, path, *text));
    if (entry) {
      Json& item = (*startup_list(restored))[path[2].index];
      // Only entries whose command was replaced get a new time; the others keep the one from the
      // cloud.
      if (item.is_object()) item["updated_at"] = bump_time(int_of(item, "updated_at"), now_ms());
    }
  }
  restored["updated_at"] = bump_time(int_of(*cloud, "updated_at"), now_ms());
  auto policy = TRY(sync_->coverage_policy());
  auto sealed = TRY(cc::seal_document(store, restored, key, policy.active()));
  auto action = TRY(upsert_of(store, sealed));
  // With secret encryption off, a host that carries credentials must not leave the device, so this
  // check has to stand ahead of the push.
  if (store == "hosts" && !sync_->encrypt_secrets_before_sync_enabled())
    if (const auto* u = action.as<wire::SyncAction::Upsert>())
      if (wire_host_has_credentials(std::get<wire::WireHost>(u->data))) return err(ct::kCredentialSyncDisabled);
  if (auto r = sync_->push_internal({action}, vault_->get_vault_id(), false, ""); !r) return sync_err(r.error());
  // Deleted only after the push went through, so a failed push leaves the last good copy for
  // another try.
  TRY(db_->delete_setting(key_name));
  std::set<std::string> pending;
  for (const auto& h : TRY(db_->get_pending_hosts())) pending.insert(h.id);
  if (auto r = sync_->pull_internal("", pending); !r) return sync_err(r.error());
  sync_->emit("sync:pullCompleted");
  return ok();
}

// ---- conflict resolution ----

Status CoverageService::resolve_choice(bool keep_mine, bool keep_both) {
  // With keep_mine the local edits are rebased onto the cloud and pushed; with keep_both they are
  // pushed as new records and the originals follow the cloud; with neither, the cloud wins and
  // nothing is pushed. If both flags are set, keep_both decides, as it overwrites the merged
  // document.
  auto lock = sync_->sync_operation_guard();
  // Records who is signed in before the first request. same_account compares against it ahead of
  // each push and before the local writes, so a change of account part way stops the work.
  Capture c;
  c.account = auth_->get_tolven_id();
  c.session = auth_->get_session();
  if (TRY(db_->get_setting(coverage::kRecoveryRequiredKey)) != std::optional<std::string>("true"))
    return err(ct::kNoRecovery);
  // Read before the pull and handed to coverage_finish_recovery at the end, so it describes the
  // edits as they stood before the plan was made.
  const std::string epoch = TRY(db_->coverage_edit_epoch());
  auto reply = sync_->send_request(wire::SyncRequest::pull(), "");
  if (!reply) return sync_err(reply.error());
  if (auto r = sync_->inspect_generation(*reply); !r) return sync_err(r.error());
  const VaultKey key = TRY(vault_->key_snapshot());
  if (!TRY(sync_->coverage_policy()).active()) return err(ct::kInvalidState);
  // A password change or reset under way would reseal what the plan merges.
  if (sync_->generation_state().rotating) return err(ct::kBusy);
  if (TRY(db_->get_setting(kOperationKey))) return err(ct::kBusy);
  // These pointers lead into reply->data, so reply must stay alive and unchanged while they are
  // used.
  std::vector<const wire::SyncActionResult::Pull*> pulls;
  for (const auto& r : reply->data)
    if (const auto* p = r.as<wire::SyncActionResult::Pull>()) pulls.push_back(p);
  if (pulls.empty()) return err(ct::kInvalidResponse);

  auto theirs_of = [&](const wire::SyncActionResult::Pull& p, std::string_view store,
                       const std::string& id) -> std::optional<Json> {
    // The record as the server sent it is preferred; the fallback encodes the decoded record
    // again.
    if (auto raw = cloud_copy(*reply, store, id)) return raw;
    if (store == "hosts") {
      // By id first: a host kept as its text is read only once found.
      for (std::size_t i = 0; i < p.hosts.size(); ++i)
        if (p.hosts.id(i) == id) return wire::to_json(p.hosts.get(i));
    } else {
      for (const auto& s : p.snippets)
        if (s.id == id) return wire::to_json(s);
    }
    return std::nullopt;
  };
  // In the plan null stands for an absent document. The fork step, the push and the final
  // comparison all depend on that.
  auto opt = [](const std::optional<Json>& v) { return v ? *v : Json(nullptr); };
  const std::optional<bool> prefer = true;

  std::vector<Json> plan;
  for (const auto* p : pulls) {
    for (const auto& h : TRY(db_->get_pending_hosts())) {
      std::optional<Json> mine;
      // A host with sync_status 2 gets no document of its own, so its mine is null and keep_both
      // makes no fork for it.
      if (h.sync_status != 2) mine = wire::to_json(host_to_wire(h));
      auto base = TRY(db_->coverage_snapshot("hosts", h.id));
      auto theirs = theirs_of(*p, "hosts", h.id);
      auto merged = keep_mine ? TRY(cc::rebase_document("hosts", base, mine, theirs, key, prefer)) : theirs;
      plan.push_back({{"store", "hosts"},
                      {"id", h.id},
                      {"mine", opt(mine)},
                      {"base", opt(base)},
                      {"theirs", opt(theirs)},
                      {"merged", opt(merged)}});
    }
    for (const auto& [id, doc] : TRY(db_->coverage_pending_snippets())) {
      auto base = TRY(db_->coverage_snapshot("snippets", id));
      auto theirs = theirs_of(*p, "snippets", id);
      auto merged = keep_mine ? TRY(cc::rebase_document("snippets", base, doc, theirs, key, prefer)) : theirs;
      plan.push_back({{"store", "snippets"},
                      {"id", id},
                      {"mine", opt(doc)},
                      {"base", opt(base)},
                      {"theirs", opt(theirs)},
                      {"merged", opt(merged)}});
    }
  }

  // The plan of an earlier attempt has to be read before the new one overwrites the same setting,
  // because its fork ids are reused.
  Json previous = Json::array();
  if (auto text = TRY(db_->get_setting(coverage::kRecoveryPlanKey))) {
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_array()) return err(coverage::kQueueInvalid);
    previous = std::move(*parsed);
  }
  for (auto& e : plan) {
    if (keep_both) {
      if (!e["mine"].is_null()) {
        if (!e["store"].is_string()) return err(coverage::kQueueInvalid);
        std::string fork_id;
        // A fork id is reused only if store, id and local document all match. A retry after a
        // failed push then updates the copy already sent instead of adding a second one, while a
        // document edited since gets a fresh id.
        for (const auto& p : previous)
          if (p.is_object() && p.value("store", Json()) == e["store"] && p.value("id", Json()) == e["id"] &&
              p.value("mine", Json()) == e["mine"]) {
            const Json f = p.value("fork", Json());
            if (f.is_object() && f.value("id", Json()).is_string()) fork_id = f["id"].get<std::string>();
            break;
          }
        if (fork_id.empty()) fork_id = uuid::v4();
        Json fork = TRY(cc::fork_document(e["store"].get<std::string>(), e["mine"], fork_id, key));
        fork["updated_at"] = now_ms();
        e["fork"] = std::move(fork);
      }
      e["merged"] = e["theirs"];
    } else if (keep_mine && !e["merged"].is_null()) {
      const Json& theirs = e["theirs"];
      const std::int64_t s = bump_time(int_of(theirs, "updated_at").value_or(0), now_ms());
      const auto own = int_of(e["merged"], "updated_at");
      // The merged document takes the later of its own time and the one bumped from the cloud.
      // With s at 1000, an own time of 1500 gives 1500, while 900, a negative or a missing one
      // gives 1000.
      const std::int64_t m = own && *own >= 0 ? std::max(*own, s) : s;
      e["merged"]["updated_at"] = m;
      const Json* their_list = startup_list(theirs);
      if (Json* list = startup_list(e["merged"]))
        for (auto& entry : *list) {
          if (!entry.is_object() || !their_list) continue;
          const Json eid = entry.value("id", Json());
          // Entries are paired by id, and only a changed command or name earns a new time. Entries
          // that match the cloud, or have no counterpart there, keep the time they carry.
          for (const auto& t : *their_list) {
            if (!t.is_object() || t.value("id", Json()) != eid) continue;
            if (t.value("command", Json()) != entry.value("command", Json()) ||
                t.value("name", Json()) != entry.value("name", Json())) {
              const auto tu = int_of(t, "updated_at");
              // The new entry time is at least m and also takes account of the cloud entry's own
              // time, which may be later than that of its document. Passing 0 as the clock leaves
              // the current time out, as m already covers it.
              entry["updated_at"] = tu && *tu >= 0 ? std::max(m, bump_time(*tu, 0)) : m;
            }
            break;
          }
        }
    }
  }
  // Saved ahead of the first push, so that a run cut short leaves its fork ids for the next one to
  // find.
  TRY(db_->set_setting(coverage::kRecoveryPlanKey, Json(plan).dump()));

  if (keep_mine || keep_both) {
    for (const auto& e : plan) {
      TRY(same_account(c));
      if (!e["store"].is_string() || !e["id"].is_string()) return err(coverage::kQueueInvalid);
      const std::string store = e["store"].get<std::string>();
      Json doc;
      if (keep_both) {
        // An entry without a fork had no local document, so there is nothing to keep beside the
        // cloud's version.
        if (!e.contains("fork")) continue;
        doc = e["fork"];
      } else {
        doc = e["merged"];
      }
      const auto type = store == "hosts" ? wire::EntityType::Host : wire::EntityType::Snippet;
      // A null merged document means the record is to go, so it is pushed as a removal under its
      // own id.
      wire::SyncAction action = doc.is_null() ? wire::SyncAction::remove(type, e["id"].get<std::string>())
                                              : TRY(upsert_of(store == "hosts" ? "hosts" : "snippets", doc));
      if (!sync_->encrypt_secrets_before_sync_enabled())
        if (const auto* u = action.as<wire::SyncAction::Upsert>())
          if (const auto* wh = std::get_if<wire::WireHost>(&u->data); wh && wire_host_has_credentials(*wh))
            return err(ct::kCredentialSyncDisabled);
      // Each entry is pushed by itself. A failure returns before coverage_finish_recovery, so the
      // saved plan remains; pushes already made stand.
      if (auto r = sync_->push_internal({action}, vault_->get_vault_id(), false, ""); !r) return sync_err(r.error());
    }
  }

  // From the check that the edits are still those of the plan to the last local write, no edit
  // may land in between; none of this waits for the network.
  auto edits = sync_->local_edit_guard();
  for (const auto& e : plan) {
    if (!e["id"].is_string()) return err(coverage::kQueueInvalid);
    const std::string id = e["id"].get<std::string>();
    Json current = nullptr;
    if (e["store"] == "hosts") {
      for (const auto& h : TRY(db_->get_pending_hosts()))
        if (h.id == id && h.sync_status != 2) current = wire::to_json(host_to_wire(h));
    } else {
      // The flag separates a snippet that is no longer pending from one pending without a
      // document, since current is null in both cases.
      bool pending = false;
      for (const auto& [sid, doc] : TRY(db_->coverage_pending_snippets()))
        if (sid == id) {
          pending = true;
          current = doc ? *doc : Json(nullptr);
        }
      if (!pending) return err(ct::kEditsChanged);
    }
    // The pushes took time, and the user may have gone on editing. If a command was "ls" in the
    // plan and is "ls -l" now, applying the plan would overwrite the newer text, so the resolution
    // stops here.
    if (current != e["mine"]) return err(ct::kEditsChanged);
  }
  TRY(same_account(c));
  // These are the documents pushed above, with the same ids, so the local rows match the copies in
  // the cloud.
  std::vector<std::pair<std::string, Json>> forks;
  for (const auto& e : plan)
    if (e.contains("fork") && e["fork"].is_object())
      forks.emplace_back(e["store"].is_string() ? e["store"].get<std::string>() : std::string(), e["fork"]);
  TRY(db_->coverage_finish_recovery(plan, epoch));
  for (const auto& [store, fork] : forks) {
    if (store == "hosts") {
      auto host = TRY(json::decode<wire::WireHost>(fork));
      TRY(db_->upsert_host_from_wire(host));
    } else {
      auto snippet = TRY(json::decode<wire::WireSnippet>(fork));
      TRY(db_->upsert_snippet_from_wire(snippet));
    }
  }
  // Released before the closing pull; holding it would make local edits wait for the network.
  edits.reset();
  std::set<std::string> pending;
  for (const auto& h : TRY(db_->get_pending_hosts())) pending.insert(h.id);
  // The choice is already pushed and applied locally, so a failed refresh is only logged.
  // Returning an error would report a finished resolution as failed.
  if (auto r = sync_->pull_internal("", pending); !r)
    LOG_WARN("{} Recovery replay saved, refresh deferred error:{}", "[Coverage]", r.error().message());
  sync_->emit("sync:pullCompleted");
  return ok();
}

}  // namespace kt

// The pull: its entry points with their refusals (pull, force_pull, the quiet pulls after a
// rotation or an unlock) and the shared core that fetches the cloud copy and applies it in a
// fixed order (notes, identities, groups, hosts, snippets, settings; a host names its group and
// identity, so they are there first). The cloud is the
// reference, except for protected hosts, hosts set aside by a vault change and snippets the
// coverage queue holds.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/models/wire/record_bounds.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_rows.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "kt/runtime/clock.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using wire::SyncError;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(kt::clock().wall_now().time_since_epoch()).count();
}

SyncError deferred(std::string text) { return SyncError::invalid_request(std::move(text)); }

void open_field(const VaultService& vault, std::optional<std::string>& field, const Coord& coord,
                std::string_view kind) {
  if (!field || field->size() < 9) return;
  const bool v2 = field->starts_with("vault:v2:");
  const bool aes = field->size() >= 13 && field->starts_with("vault:AES256:");
  if (!v2 && !aes) return;
  auto opened = vault.open(*field, coord);
  if (!opened) {
    LOG_WARN("[Sync] decrypt failed kind:{} id:{} error:{} — keeping encrypted", kind, coord.entity_id,
             opened.error().message);
    return;
  }
  field = std::move(*opened);
}

void open_host_secrets(const VaultService& vault, wire::WireHost& h) {
  for (auto [field, name] :
       {std::pair{&h.ssh_config.password, "password"}, std::pair{&h.ssh_config.private_key, "private_key"},
        std::pair{&h.ssh_config.passphrase, "passphrase"}})
    open_field(vault, *field, Coord::make("hosts", h.id, {"ssh_config", name}), "host");
}

bool has_startup_list(const wire::WireHost& h) {
  auto sc = h.extra.find("startup_commands");
  return sc != h.extra.end() && sc->second.is_array() && !sc->second.empty();
}

template <typename R>
const std::string& record_id(const std::vector<R>& list, std::size_t i) {
  return list[i].id;
}
const std::string& record_id(const wire::PulledHosts& list, std::size_t i) { return list.id(i); }

// The raw forms of one list of a pull result by id, as the server sent them (the first of an
// id that repeats): elements of the raw result's tree, or the texts of the records as the reply
// held them. Built once a pull: looking each applied record up in the list grew with the
// square of the registry. Texts of a list whose ids do not repeat are taken by the record's
// place in it, with no look-up at all.
class RawForms {
 public:
  // `texts`, when given, holds the text of each of `records` in list order; `unique` says that
  // no id of `records` repeats.
  template <typename List>
  RawForms(const nlohmann::json* raw, const List& records, const std::vector<std::string_view>* texts,
           std::string_view key, bool unique) {
    if (texts && texts->size() == records.size()) {
      by_text_ = true;
      if (unique) {
        in_order_ = texts;
        return;
      }
      texts_.reserve(texts->size());
      for (std::size_t i = 0; i < records.size(); ++i) texts_.emplace(record_id(records, i), (*texts)[i]);
      return;
    }
    if (!raw || !raw->is_object()) return;
    auto it = raw->find(key);
    if (it == raw->end() || !it->is_array()) return;
    trees_.reserve(it->size());
    for (const auto& e : *it)
      if (e.is_object())
        if (auto i = e.find("id"); i != e.end() && i->is_string()) trees_.emplace(i->get_ref<const std::string&>(), &e);
  }

  // The compact text of the raw form (keys in byte order) of the record at `index` of the
  // list, whose id is `id`, or nothing when the reply holds none for the id.
  std::optional<std::string> text(std::size_t index, std::string_view id) const {
    if (!by_text_) {
      auto it = trees_.find(id);
      if (it == trees_.end()) return std::nullopt;
      return to_text(*it->second);
    }
    std::string_view own;
    if (in_order_) {
      own = (*in_order_)[index];
    } else {
      auto it = texts_.find(id);
      if (it == texts_.end()) return std::nullopt;
      own = it->second;
    }
    // Most records arrive as the tree would print them, so their own text is kept as it is.
    if (kt::json::canonical(own, kt::json::TextShape::Object)) return std::string(own);
    kt::json::RepeatedKeys repeats;
    auto v = kt::json::parse(own, {.note_repeats = &repeats});
    if (!v) return std::nullopt;
    return to_text(*v);
  }

 private:
  bool by_text_ = false;
  const std::vector<std::string_view>* in_order_ = nullptr;
  std::unordered_map<std::string_view, const nlohmann::json*> trees_;
  std::unordered_map<std::string_view, std::string_view> texts_;
};

// A host with a command field: only such a record has command bodies for a last good copy.
bool has_command_fields(const wire::WireHost& h) { return h.startup_command || h.extra.contains("startup_commands"); }

// The id of each host row get_all_hosts would give, without making the records (a view into
// the row, valid for the call).
template <typename Fn>
Status visible_host_ids(DatabaseService& db, Fn&& each) {
  return db.for_each_visible_host_row([&](const HostRowView& h) -> Status {
    each(std::string_view(h.id));
    return ok();
  });
}

}  // namespace

std::optional<std::string> SyncService::standing_validation_error() const {
  if (!db_) return std::nullopt;
  auto counts = db_->coverage_refusals();
  if (!counts) return std::nullopt;
  // Only hosts still pending: one the cloud holds is kept nowhere but there.
  std::size_t n = 0;
  for (const auto& [record, r] : *counts)
    if (record.starts_with("host:") && r.count >= 3)
      if (auto status = db_->get_host_sync_status(std::string_view(record).substr(5)); status && *status != 0) ++n;
  if (n == 0) return std::nullopt;
  return fmt::format("{} local host change(s) rejected by server validation — kept locally, not synced", n);
}

std::optional<std::string> SyncService::refusal_error() const {
  if (refused_records_.count == 0) return std::nullopt;
  if (refused_records_.count == 1)
    return fmt::format("A cloud record was refused as invalid and not stored: {}", refused_records_.first);
  return fmt::format("{} cloud records were refused as invalid and not stored; the first: {}", refused_records_.count,
                     refused_records_.first);
}

wire::SyncResult<void> SyncService::pull(std::string_view token) {
  if (auto r = refresh_generation(); !r) {
    // Nothing came from the cloud: the pull failed, though it never started.
    std::lock_guard lk(state_mu_);
    last_pull_error_ = r.error().message();
    return r;
  }
  auto held = try_lock_op();
  if (!held) {
    LOG_INFO("[Sync] pull deferred reason:another_op_in_progress");
    return std::unexpected(deferred("Sync in progress, pull deferred"));
  }
  if (get_state().pending_settings_push) {
    LOG_INFO("[Sync] pull deferred reason:pending_settings_push");
    return std::unexpected(deferred("Pending settings push, pull deferred"));
  }
  if (!db_) return std::unexpected(SyncError::database("no database"));
  auto pending = db_->get_pending_hosts();
  if (!pending) {
    const auto& e = pending.error().message;
    if (is_locked_db_error(e))
      LOG_INFO("[Sync] pull deferred reason:vault_locked");
    else
      LOG_INFO("[Sync] pull deferred reason:pending_hosts_probe_failed error:{}", e);
    return std::unexpected(deferred(fmt::format("pending-hosts probe failed ({}), pull deferred", e)));
  }
  std::set<std::string> protect;
  if (!pending->empty()) {
    // A host the server keeps rejecting, or one whose credentials stay on this device, no
    // longer holds back pulls; its row is protected instead.
    const bool toggle_off = !encrypt_secrets_before_sync_enabled();
    auto counts = db_->coverage_refusals();
    if (!counts) return std::unexpected(SyncError::database(counts.error().message));
    std::size_t retryable = 0;
    {
      std::lock_guard lk(rejections_mu_);
      for (const auto& h : *pending) {
        auto it = counts->find("host:" + h.id);
        const bool rejected = it != counts->end() && it->second.count >= 3;
        const bool held_here = h.sync_status == 1 && (credential_held_hosts_.contains(h.id) ||
                                                      (toggle_off && wire_host_has_credentials(host_to_wire(h))));
        if (rejected || held_here)
          protect.insert(h.id);
        else
          ++retryable;
      }
    }
    if (retryable > 0) {
      LOG_INFO("[Sync] pull deferred reason:pending_hosts count:{} retryable:{}", pending->size(), retryable);
      return std::unexpected(deferred(fmt::format("{} pending host(s), pull deferred", pending->size())));
    }
    LOG_WARN(
        "[Sync] pull proceeding reason:all_pending_hosts_validation_rejected count:{} — their local rows are preserved",
        pending->size());
  }
  {
    std::lock_guard lk(state_mu_);
    state_.syncing = true;
    state_.error.reset();
  }
  LOG_INFO("[Sync] pull start");
  emit("sync:pullStart");
  auto result = pull_internal(token, protect);
  const auto standing = standing_validation_error();
  {
    std::lock_guard lk(state_mu_);
    state_.syncing = false;
    if (result) {
      state_.last_pull_at = unix_now();
      state_.error = refusal_error();
      if (!state_.error) state_.error = standing;
      last_pull_error_.reset();
      LOG_INFO("[Sync] pull ok protected:{}", protect.size());
    } else {
      state_.error = result.error().message();
      last_pull_error_ = state_.error;
      LOG_WARN("[Sync] pull failed error:{}", result.error().message());
    }
  }
  emit("sync:pullDone", {{"ok", result.has_value()}});
  return result;
}

wire::SyncResult<void> SyncService::force_pull(std::string_view token) {
  auto held = lock_sync();
  LOG_INFO("[Sync] force_pull start (deferral checks bypassed)");
  {
    std::lock_guard lk(state_mu_);
    state_.syncing = true;
    state_.error.reset();
    state_.pending_settings_push = false;
    state_.pending_count = 0;
  }
  emit("sync:pullStart", {{"forced", true}});
  auto result = pull_internal(token, {}, /*keep_local_only=*/false, /*discard_queued=*/true);
  if (result)
    if (auto r = db_->coverage_clear_refusals(); !r)
      LOG_WARN("[Sync] force_pull: refusal counts kept error:{}", r.error().message);
  {
    std::lock_guard lk(state_mu_);
    state_.syncing = false;
    if (result) {
      state_.last_pull_at = unix_now();
      state_.error = refusal_error();
      last_pull_error_.reset();
      LOG_INFO("[Sync] force_pull ok");
    } else {
      state_.error = result.error().message();
      last_pull_error_ = state_.error;
      LOG_WARN("[Sync] force_pull failed error:{}", result.error().message());
    }
  }
  emit_ordered("sync:pullDone", {{"ok", result.has_value()}, {"forced", true}});
  return result;
}

namespace {

Result<std::set<std::string>> pending_host_ids(DatabaseService& db) {
  auto pending = TRY(db.get_pending_hosts());
  std::set<std::string> ids;
  for (const auto& h : pending) ids.insert(h.id);
  return ids;
}

}  // namespace

wire::SyncResult<void> SyncService::pull_after_rotation() {
  auto held = lock_sync();
  if (!db_) return std::unexpected(SyncError::database("no database"));
  auto ids = pending_host_ids(*db_);
  if (!ids) return std::unexpected(SyncError::database(ids.error().message));
  return pull_internal("", *ids);
}

wire::SyncResult<void> SyncService::pull_after_unlock(std::string_view token) {
  auto held = lock_sync();
  if (!db_) return std::unexpected(SyncError::database("no database"));
  auto ids = pending_host_ids(*db_);
  if (!ids) return std::unexpected(SyncError::database(ids.error().message));
  LOG_INFO("[Sync] unlock pull start protected_pending:{}", ids->size());
  auto result = pull_internal(token, *ids, /*keep_local_only=*/true);
  if (result) {
    std::lock_guard lk(state_mu_);
    state_.last_pull_at = unix_now();
  }
  return result;
}

wire::SyncResult<void> SyncService::pull_internal([[maybe_unused]] std::string_view token,
                                                  const std::set<std::string>& protected_hosts, bool keep_local_only,
                                                  bool discard_queued) {
  if (!db_) return std::unexpected(SyncError::database("no database"));
  // From the first read on: the probes below read the whole host table before the transaction
  // rewrites it.
  DatabaseService::WideCache cache(*db_);
  refused_records_ = {};
  removal_in_pull_ = {};
  auto epoch = db_->coverage_edit_epoch();
  if (!epoch) return std::unexpected(SyncError::database(epoch.error().message));
  auto queued = queued_entities();
  if (!queued) return std::unexpected(SyncError::database(queued.error().message));
  // Identities whose credentials stay here never go out; the pull keeps their rows instead.
  if (!discard_queued && queued->blocking() > 0) {
    LOG_INFO("[Sync] pull deferred reason:pending_entities count:{}", queued->blocking());
    return std::unexpected(deferred("Pending entity edits, pull deferred"));
  }

  // Edits do not wait for the request: what they made pending meanwhile is kept below.
  auto pending_before = pending_host_ids(*db_);
  if (!pending_before) return std::unexpected(SyncError::database(pending_before.error().message));

  const auto ticket = next_generation_ticket();
  auto reply = send_pull_request(wire::SyncRequest::pull());
  if (!reply) return std::unexpected(reply.error());
  if (!generation_response_is_current(ticket)) {
    LOG_INFO("[Sync] pull deferred reason:superseded_generation_response");
    return std::unexpected(deferred("Newer vault generation seen, pull deferred"));
  }
  if (auto g = inspect_generation(*reply); !g) return g;

  bool any = false;
  for (const auto& r : reply->data)
    if (r.as<wire::SyncActionResult::Pull>()) any = true;
  if (reply->status != 0 || !any) return std::unexpected(SyncError::invalid_request("Incomplete pull response"));
  auto recovery = db_->get_setting("coverage_recovery_required");
  if (!recovery) return std::unexpected(SyncError::database(recovery.error().message));
  if (*recovery && **recovery == "true") return std::unexpected(SyncError::coverage_changed());

  auto edits = lock_edits();
  std::set<std::string> protect = protected_hosts;
  auto pending_now = pending_host_ids(*db_);
  if (!pending_now) return std::unexpected(SyncError::database(pending_now.error().message));
  for (const auto& id : *pending_now)
    if (!pending_before->contains(id)) protect.insert(id);
  auto aside = db_->rotation_protected_hosts();
  if (!aside) return std::unexpected(SyncError::database(aside.error().message));
  protect.insert(aside->begin(), aside->end());
  if (keep_local_only) {
    // Hosts the cloud does not know are kept: only a confirmed forced pull discards them.
    // The ids are the reply's own: a set of copies cost a node and a copy a host.
    std::unordered_set<std::string_view> cloud;
    for (const auto& r : reply->data)
      if (const auto* p = r.as<wire::SyncActionResult::Pull>()) {
        cloud.reserve(cloud.size() + p->hosts.size());
        for (std::size_t i = 0; i < p->hosts.size(); ++i) cloud.insert(p->hosts.id(i));
      }
    auto local = visible_host_ids(*db_, [&](std::string_view id) {
      if (!cloud.contains(id)) protect.emplace(id);
    });
    if (!local) return std::unexpected(SyncError::database(local.error().message));
  }

  // What the pull must leave as it is: every queued edit, or for a forced pull the held ones
  // and those queued while the request was out.
  auto queued_now = queued_entities();
  if (!queued_now) return std::unexpected(SyncError::database(queued_now.error().message));
  QueuedEntities keep;
  for (const auto& e : queued_now->entries) {
    const bool before = std::ranges::any_of(
        queued->entries, [&](const QueuedEntities::Entry& q) { return q.key == e.key && q.value == e.value; });
    if (!discard_queued || e.held || !before) keep.entries.push_back(e);
  }
  // The whole reply is applied in one transaction: a pull that fails or is killed part way
  // leaves the rows of the pull before it, never a mix of two cloud states.
  std::optional<SyncError> failed;
  auto applied = db_->in_one_transaction([&]() -> Status {
    auto stop = [&](SyncError e) {
      failed = std::move(e);
      return fail(failed->message());
    };
    std::size_t raw_index = 0;
    for (const auto& r : reply->data) {
      const auto* p = r.as<wire::SyncActionResult::Pull>();
      if (!p) continue;
      const nlohmann::json* raw =
          raw_index < reply->raw_pull_results.size() ? &reply->raw_pull_results[raw_index] : nullptr;
      const wire::PullRecordTexts* texts =
          raw_index < reply->pull_texts.size() ? &reply->pull_texts[raw_index] : nullptr;
      ++raw_index;
      if (auto a = apply_pull_result(*p, raw, texts, protect, keep); !a) return stop(a.error());
    }
    // A forced pull replaces local work: what was queued is now the cloud's copy. Identities
    // whose credentials stay here never reached the cloud and stay queued.
    if (discard_queued)
      for (const auto& e : queued->entries)
        if (!e.held)
          if (auto a = db_->coverage_ack_entity(e.key, e.value); !a)
            LOG_WARN("[Sync] force_pull: queued entity kept key:{} error:{}", e.key, a.error().message);
    if (auto a = db_->coverage_adopt_pull(*epoch); !a) return stop(SyncError::database(a.error().message));
    return ok();
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (!applied) return std::unexpected(SyncError::database(applied.error().message));
  if (removal_in_pull_.total() > 0) {
    removal_in_pull_.at = unix_now();
    std::lock_guard lk(state_mu_);
    last_removal_ = removal_in_pull_;
  }
  return {};
}

wire::SyncResult<void> SyncService::apply_pull_result(const wire::SyncActionResult::Pull& p, const nlohmann::json* raw,
                                                      const wire::PullRecordTexts* texts,
                                                      const std::set<std::string>& protect,
                                                      const QueuedEntities& queued) {
  auto& db = *db_;
  auto dberr = [](const Error& e) { return std::unexpected(SyncError::database(e.message)); };
  mirror_command_notes(p.command_notes);
  LOG_INFO("[Sync] pull_internal hosts:{} identities:{} groups:{} snippets:{} has_settings:{} has_detail:{}",
           p.hosts.size(), p.identities.size(), p.groups.size(), p.snippets.size(), p.settings.has_value(),
           p.details.has_value());
  if (p.details) {
    const auto& d = *p.details;
    std::lock_guard lk(state_mu_);
    state_.cloud_mtime_host = d.hosts.mtime;
    state_.cloud_mtime_identity = d.identities.mtime;
    state_.cloud_mtime_group = d.groups.mtime;
    state_.cloud_mtime_snippet = d.snippets.mtime;
    state_.cloud_mtime_settings = d.settings.mtime;
    LOG_INFO("[Sync] pull cloud mtime host:{} identity:{} group:{} snippet:{} settings:{}", d.hosts.mtime,
             d.identities.mtime, d.groups.mtime, d.snippets.mtime, d.settings.mtime);
  }
  const bool unlocked = vault_ && vault_->is_unlocked();
  // What this result removed, added up for the whole pull, which records it once its
  // transaction is in: a pull that fails part way removes nothing.
  struct RemovalNote {
    SyncService& sync;
    PullRemoval removed;
    ~RemovalNote() {
      sync.removal_in_pull_.hosts += removed.hosts;
      sync.removal_in_pull_.identities += removed.identities;
      sync.removal_in_pull_.groups += removed.groups;
      sync.removal_in_pull_.snippets += removed.snippets;
    }
  } note{*this, {}};
  // A record past its bounds is left out whole (its local row, if any, stays as it was, and it
  // is no stale row either); the rest of the pull goes on.
  auto refused = [&](std::string_view kind, std::string_view id, std::optional<std::string> fault) {
    if (!fault) return false;
    auto shown = wire::shown_id(id);
    // The first few in full; past them a line each would fill the log with one reply's faults.
    constexpr std::size_t kLogged = 20;
    if (refused_records_.count < kLogged)
      LOG_WARN("[Sync] pull: refused invalid cloud {} id:{} reason:{}", kind, shown, *fault);
    else if (refused_records_.count == kLogged)
      LOG_WARN("[Sync] pull: more cloud records refused as invalid; they are counted, not logged");
    if (refused_records_.count++ == 0) refused_records_.first = fmt::format("{} {}: {}", kind, shown, *fault);
    return true;
  };

  // Identities. With the credential toggle off a local identity holding a secret was never
  // pushed, so the cloud lacking it says nothing: keep it.
  const bool toggle_off = !encrypt_secrets_before_sync_enabled();
  // A queued identity or group is newer here than in the cloud: its row stays as it is.
  std::set<std::string> queued_identities, queued_groups;
  for (const auto& e : queued.entries) (e.type == "group" ? queued_groups : queued_identities).insert(e.id);
  std::set<std::string> cloud_ids;
  for (auto i : p.identities) {
    cloud_ids.insert(i.id);
    if (queued_identities.contains(i.id)) continue;
    if (refused("identity", i.id, wire::out_of_bounds(i))) continue;
    if (unlocked)
      for (auto [field, name] : {std::pair{&i.password, "password"}, std::pair{&i.private_key, "private_key"},
                                 std::pair{&i.passphrase, "passphrase"}})
        open_field(*vault_, *field, Coord::make("identities", i.id, {name}), "identity");
    if (auto r = sync_rows::upsert_identity_from_wire(db, i); !r)
      LOG_WARN("[Sync] upsert_identity failed id:{} error:{}", i.id, r.error().message);
  }
  if (auto local = db.get_all_identities())
    for (const auto& i : *local) {
      if (cloud_ids.contains(i.id) || queued_identities.contains(i.id)) continue;
      if (toggle_off && wire_identity_has_credentials(identity_to_wire(i))) continue;
      LOG_INFO("[Sync] pull: deleting stale local identity id:{}", i.id);
      if (db.delete_identity(i.id)) ++note.removed.identities;
    }

  // Groups.
  std::set<std::string> cloud_groups;
  for (const auto& g : p.groups) {
    cloud_groups.insert(g.id);
    if (queued_groups.contains(g.id)) continue;
    if (refused("group", g.id, wire::out_of_bounds(g))) continue;
    if (auto r = sync_rows::upsert_group_from_wire(db, g); !r)
      LOG_WARN("[Sync] upsert_group failed id:{} error:{}", g.id, r.error().message);
  }
  if (auto local = db.get_all_groups())
    for (const auto& g : *local) {
      if (cloud_groups.contains(g.id) || queued_groups.contains(g.id)) continue;
      LOG_INFO("[Sync] pull: deleting stale local group id:{}", g.id);
      if (db.delete_group(g.id)) ++note.removed.groups;
    }

  // The coverage bookkeeping of a pulled host or snippet, from the record as received (secrets
  // still sealed): a last good copy while a key can be had, and the snapshot of its raw form
  // (the record's own JSON form when the raw list lacks it).
  auto note_coverage = [&](DatabaseService::WireRows& rows, std::string_view store, const std::string& id,
                           bool commands, const auto& record, const std::string& snapshot) -> Status {
    if (unlocked && commands)
      if (auto key = vault_->key_snapshot()) TRY(rows.preserve_last_good(store, wire::to_json(record), &*key));
    return rows.save_snapshot_text(store, id, snapshot);
  };
  auto snapshot_of = [](const RawForms& forms, std::size_t index, const auto& record) {
    auto text = forms.text(index, record.id);
    return text ? std::move(*text) : to_text(wire::to_json(record));
  };

  // Hosts, after the groups and identities they name, each statement prepared once for all.
  // The ids are the records' own: an ordered set of copies cost a node and a walk down the
  // tree a host, both growing with the registry.
  // A host is read from the reply's text each time it is needed, so only its place is kept.
  std::unordered_set<std::string_view> cloud_hosts;
  cloud_hosts.reserve(p.hosts.size());
  std::vector<std::size_t> hosts;
  hosts.reserve(p.hosts.size());
  bool needs_policy = false;
  bool unique_hosts = true;
  wire::WireHost scratch;
  for (std::size_t i = 0; i < p.hosts.size(); ++i) {
    const std::string& id = p.hosts.id(i);
    unique_hosts = cloud_hosts.insert(id).second && unique_hosts;
    if (protect.contains(id)) {
      LOG_INFO("[Sync] pull: preserving validation-rejected pending host id:{}", id);
      continue;
    }
    hosts.push_back(i);
    needs_policy = needs_policy || has_startup_list(p.hosts.at(i, scratch));
  }
  // The list is the command under the policy: an older, maybe plain, scalar must not stay.
  bool policy_active = false;
  if (needs_policy) {
    auto policy = coverage_policy();
    if (!policy) return std::unexpected(SyncError::invalid_request(policy.error().message));
    policy_active = policy->active();
  }
  const RawForms raw_hosts(raw, p.hosts, texts ? &texts->hosts : nullptr, "hosts", unique_hosts);
  auto written =
      db.write_in_batches(hosts.size(), hosts.size(), [&](std::size_t n, DatabaseService::WireRows& rows) -> Status {
        const auto& h = p.hosts.at(hosts[n], scratch);
        const std::string snapshot = snapshot_of(raw_hosts, hosts[n], h);
        if (refused("host", h.id, wire::out_of_bounds(h, snapshot.size()))) return ok();
        TRY(note_coverage(rows, "hosts", h.id, has_command_fields(h), h, snapshot));
        if (policy_active && has_startup_list(h)) TRY(rows.clear_startup_scalar(h.id));
        if (!unlocked) return rows.host(h);
        auto opened = h;
        open_host_secrets(*vault_, opened);
        return rows.host(opened);
      });
  if (!written) return dberr(written.error());
  // Only the ids of the local rows are needed: reading them as whole records cost more than
  // the writes above, and more per row the more rows there are.
  std::vector<std::string> stale;
  auto seen = visible_host_ids(db, [&](std::string_view id) {
    if (!cloud_hosts.contains(id) && !protect.contains(std::string(id))) stale.emplace_back(id);
  });
  if (!seen) {
    LOG_WARN("[Sync] pull: get_all_hosts failed error:{}", seen.error().message);
  } else {
    for (const auto& id : stale) {
      LOG_INFO("[Sync] pull: deleting stale local host id:{}", id);
      if (auto r = db.hard_delete_host(id); !r)
        LOG_WARN("[Sync] pull: hard_delete_host failed id:{} error:{}", id, r.error().message);
      else
        ++note.removed.hosts;
    }
  }

  // Snippets. The queue is read once, when there is a snippet to check against it: snippet
  // edits wait for the sync operation lock this pull holds, so it cannot change meanwhile.
  std::optional<std::set<std::string>> queue;
  auto queued_snippet = [&](const std::string& id) -> Result<bool> {
    if (!queue) {
      std::set<std::string> ids;
      for (auto& e : TRY(db.coverage_pending_snippets())) ids.insert(std::move(e.first));
      // A damaged entry is still this device's change: its row stays until it is dropped.
      for (auto& damaged : TRY(db.coverage_damaged_snippets())) ids.insert(std::move(damaged));
      queue = std::move(ids);
    }
    return queue->contains(id);
  };
  std::set<std::string> cloud_snippets;
  bool unique_snippets = true;
  std::vector<const wire::WireSnippet*> snippets;
  for (const auto& s : p.snippets) {
    unique_snippets = cloud_snippets.insert(s.id).second && unique_snippets;
    auto q = queued_snippet(s.id);
    if (!q) return dberr(q.error());
    if (!*q) snippets.push_back(&s);
  }
  const RawForms raw_snippets(raw, p.snippets, texts ? &texts->snippets : nullptr, "snippets", unique_snippets);
  written = db.write_in_batches(snippets.size(), snippets.size(),
                                [&](std::size_t n, DatabaseService::WireRows& rows) -> Status {
                                  const auto& s = *snippets[n];
                                  const std::string snapshot =
                                      snapshot_of(raw_snippets, static_cast<std::size_t>(&s - p.snippets.data()), s);
                                  if (refused("snippet", s.id, wire::out_of_bounds(s, snapshot.size()))) return ok();
                                  TRY(note_coverage(rows, "snippets", s.id, true, s, snapshot));
                                  return rows.snippet(s);
                                });
  if (!written) return dberr(written.error());
  if (auto local = db.get_all_snippets())
    for (const auto& s : *local) {
      if (cloud_snippets.contains(s.id)) continue;
      auto q = queued_snippet(s.id);
      if (!q) return dberr(q.error());
      if (*q) continue;
      LOG_INFO("[Sync] pull: deleting stale local snippet id:{}", s.id);
      if (db.delete_snippet(s.id)) ++note.removed.snippets;
    }

  // Settings.
  if (p.settings) {
    auto pending = db.get_setting("coverage_settings_pending");
    if (!pending) return dberr(pending.error());
    if (!(*pending && **pending == "true")) {
      if (auto r = db.set_setting(kCloudSettingsKey, *p.settings); r)
        LOG_INFO("[Sync] pull_internal settings stored len:{}", p.settings->size());
      else
        LOG_WARN("[Sync] pull_internal settings store failed error:{} — local settings unchanged", r.error().message);
    }
  }
  return {};
}

}  // namespace kt

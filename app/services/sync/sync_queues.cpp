// The coverage entity and snippet queues as the sync engine drains them: every queued record
// in one push, in batches, each acknowledged only when the stored text still equals what was
// sent; a record the server refuses is found by sending its batch's records alone, so it keeps
// none of the others back. An identity whose credentials stay on this device
// (encrypt_secrets_before_sync off) is held in the queue instead of going out, and does not
// hold back the records after it or the pull.
#include <functional>
#include <set>

#include "app/models/wire/sync_action.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/coverage_hooks.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "kt/runtime/clock.hpp"
#include "logger_qm.hpp"

namespace kt {

bool SyncService::entity_held_here(const wire::SyncAction& action) const {
  const auto* u = action.as<wire::SyncAction::Upsert>();
  if (!u) return false;
  const auto* i = std::get_if<wire::WireIdentity>(&u->data);
  return i && wire_identity_has_credentials(*i) && !encrypt_secrets_before_sync_enabled();
}

namespace {

constexpr std::uint32_t kRefusedForGood = 3;

}  // namespace

std::optional<std::string> refusal_record(const wire::SyncAction& a) {
  if (const auto* u = a.as<wire::SyncAction::Upsert>())
    return fmt::format("{}:{}", wire::to_string(u->type),
                       std::visit([](const auto& r) -> const std::string& { return r.id; }, u->data));
  if (const auto* d = a.as<wire::SyncAction::Delete>()) return fmt::format("{}:{}", wire::to_string(d->type), d->id);
  return std::nullopt;
}

Result<QueuedEntities> SyncService::queued_entities() const {
  if (!db_) return fail("no database");
  const auto counts = TRY(db_->coverage_refusals());
  QueuedEntities out;
  for (const auto& [key, value] : TRY(db_->coverage_pending_entities())) {
    QueuedEntities::Entry e;
    e.key = key;
    e.value = value;
    // "coverage_entity_pending:{type}:{id}"
    const auto rest = std::string_view(key).substr(std::string_view("coverage_entity_pending:").size());
    const auto colon = rest.find(':');
    e.type = std::string(rest.substr(0, colon));
    e.id = colon == std::string_view::npos ? std::string() : std::string(rest.substr(colon + 1));
    if (auto action = wire::parse_sync_action(value)) {
      e.deleted = action->as<wire::SyncAction::Delete>() != nullptr;
      e.held = entity_held_here(*action);
      if (const auto* u = action->as<wire::SyncAction::Upsert>()) {
        if (const auto* i = std::get_if<wire::WireIdentity>(&u->data)) e.label = i->label;
        if (const auto* g = std::get_if<wire::WireGroup>(&u->data)) e.label = g->label;
      }
    } else {
      e.invalid = true;
    }
    if (e.label.empty()) e.label = e.id;
    if (auto it = counts.find(fmt::format("{}:{}", e.type, e.id));
        it != counts.end() && it->second.count >= kRefusedForGood) {
      e.refused = true;
      e.reason = it->second.reason;
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<QueuedEntities::Entry>> SyncService::queued_snippets() const {
  if (!db_) return fail("no database");
  const auto counts = TRY(db_->coverage_refusals());
  std::vector<QueuedEntities::Entry> out;
  auto add = [&](const std::string& id, const std::optional<nlohmann::json>* doc) {
    QueuedEntities::Entry e;
    e.key = "coverage_snippet_pending:" + id;
    e.type = "snippet";
    e.id = id;
    // Not JSON, or JSON that is no snippet: either way it cannot go out.
    e.invalid = doc == nullptr || (doc->has_value() && !json::decode<wire::WireSnippet>(**doc));
    if (doc) {
      e.deleted = !doc->has_value();
      if (e.deleted) {
        e.value = "null";
      } else {
        e.value = to_text(**doc);
        if (auto l = (*doc)->find("label"); l != (*doc)->end() && l->is_string()) e.label = l->get<std::string>();
      }
    }
    if (e.label.empty()) e.label = id;
    if (auto it = counts.find("snippet:" + id); it != counts.end() && it->second.count >= kRefusedForGood) {
      e.refused = true;
      e.reason = it->second.reason;
    }
    out.push_back(std::move(e));
  };
  for (const auto& [id, doc] : TRY(db_->coverage_pending_snippets())) add(id, &doc);
  for (const auto& id : TRY(db_->coverage_damaged_snippets())) add(id, nullptr);
  return out;
}

std::size_t QueuedEntities::blocking() const {
  std::size_t n = 0;
  for (const auto& e : entries)
    if (!e.held && !e.refused && !e.invalid) ++n;
  return n;
}

bool SyncService::unsent_as_sent(const wire::SyncAction& sent) const {
  const auto record = refusal_record(sent);
  if (!record || !db_) return false;
  // A store that cannot be read says nothing against the count.
  if (record->starts_with("host:")) {
    const auto status = db_->get_host_sync_status(std::string_view(*record).substr(5));
    return status && *status != 0;
  }
  if (record->starts_with("snippet:")) {
    auto pending = db_->coverage_pending_snippets();
    if (!pending) return true;
    const auto* u = sent.as<wire::SyncAction::Upsert>();
    const std::string_view id = std::string_view(*record).substr(8);
    for (const auto& [queued_id, doc] : *pending) {
      if (queued_id != id) continue;
      if (!u) return !doc.has_value();
      if (!doc) return false;
      auto queued = json::decode<wire::WireSnippet>(*doc);
      return queued && wire::to_json(*queued) == wire::to_json(std::get<wire::WireSnippet>(u->data));
    }
    return false;
  }
  auto queued = db_->get_setting("coverage_entity_pending:" + *record);
  if (!queued) return true;
  return *queued && **queued == wire::to_text(sent);
}

void SyncService::note_push_refusals(const std::vector<wire::SyncAction>& sent, const wire::SyncResult<void>& outcome) {
  if (!db_) return;
  const bool refused = !outcome && outcome.error().kind() == wire::SyncError::Kind::ValidationRejected;
  if (!outcome && !refused) return;
  if (outcome) {
    std::vector<std::string> taken;
    taken.reserve(sent.size());
    for (const auto& a : sent)
      if (auto record = refusal_record(a)) taken.push_back(std::move(*record));
    {
      std::lock_guard lk(rejections_mu_);
      for (const auto& record : taken)
        if (record.starts_with("host:")) credential_held_hosts_.erase(record.substr(5));
    }
    if (auto r = db_->coverage_clear_refusals(taken); !r)
      LOG_WARN("[Sync] refusal counts not cleared records:{} error:{}", taken.size(), r.error().message);
    return;
  }
  for (const auto& a : sent) {
    const auto record = refusal_record(a);
    if (!record) continue;
    const bool host = record->starts_with("host:");
    // Only what still waits here, as it was sent, is refused: an edit made while this one was
    // out starts its own count, and a record the cloud holds has nothing unsent to refuse.
    if (!unsent_as_sent(a)) continue;
    auto n = db_->coverage_count_refusal(*record, outcome.error().message());
    if (!n) {
      LOG_WARN("[Sync] refusal not counted record:{} error:{}", *record, n.error().message);
      continue;
    }
    if (*n != kRefusedForGood) continue;
    if (host)
      LOG_WARN("[Sync] host push validation-rejected {} time(s) — no longer blocks pulls id:{} error:{}", *n,
               record->substr(5), outcome.error().message());
    else
      LOG_WARN("[Sync] queued edit validation-rejected {} time(s) — no longer blocks pulls record:{} error:{}", *n,
               *record, outcome.error().message());
  }
}

bool SyncService::host_refused(std::string_view host_id) const {
  if (!db_) return false;
  auto counts = db_->coverage_refusals();
  if (!counts) return false;
  auto it = counts->find(fmt::format("host:{}", host_id));
  return it != counts->end() && it->second.count >= kRefusedForGood;
}

bool SyncService::refused_for_good(const wire::SyncAction& action) const {
  const auto record = refusal_record(action);
  if (!record || !db_) return false;
  auto counts = db_->coverage_refusals();
  if (!counts) return false;
  auto it = counts->find(*record);
  return it != counts->end() && it->second.count >= kRefusedForGood;
}

Result<std::set<std::string>> SyncService::kept_entity_keys() const {
  std::set<std::string> out;
  for (const auto& e : TRY(queued_entities()).entries)
    if (e.held || e.refused) out.insert(e.key);
  return out;
}

Result<bool> SyncService::drop_queued_entity(std::string_view type, std::string_view id) {
  if (!db_) return fail("no database");
  if (type == "snippet") {
    for (const auto& e : TRY(queued_snippets())) {
      if (e.id != id) continue;
      TRY(db_->coverage_drop_snippet_entry(id));
      LOG_INFO("[Sync] queued edit dropped key:{}", e.key);
      return true;
    }
    return false;
  }
  for (const auto& e : TRY(queued_entities()).entries) {
    if (e.type != type || e.id != id) continue;
    TRY(db_->coverage_ack_entity(e.key, e.value));
    TRY(db_->coverage_clear_refusal(fmt::format("{}:{}", e.type, e.id)));
    LOG_INFO("[Sync] queued edit dropped key:{}", e.key);
    return true;
  }
  return false;
}

Result<nlohmann::ordered_json> SyncService::refused_changes() const {
  if (!db_) return fail("no database");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto add = [&](std::string_view type, const std::string& id, const std::string& label, const std::string& reason,
                 bool damaged) {
    nlohmann::ordered_json o;
    o["type"] = type;
    o["id"] = id;
    o["label"] = label;
    o["reason"] = reason;
    o["damaged"] = damaged;
    out.push_back(std::move(o));
  };
  const auto counts = TRY(db_->coverage_refusals());
  for (const auto& h : TRY(db_->get_pending_hosts()))
    if (auto it = counts.find("host:" + h.id); it != counts.end() && it->second.count >= kRefusedForGood)
      add("host", h.id, h.label.empty() ? h.id : h.label, "Rejected by server validation", false);
  auto entries = TRY(queued_entities()).entries;
  for (auto& s : TRY(queued_snippets())) entries.push_back(std::move(s));
  for (const auto& e : entries) {
    if (e.invalid)
      add(e.type, e.id, e.label, std::string(kQueuedChangeDamaged), true);
    else if (e.refused)
      add(e.type, e.id, e.label, e.reason, false);
  }
  return out;
}

Status SyncService::coverage_flush_entity_queues() {
  if (!db_) return fail("no database");
  // One entry the server keeps refusing must not keep the ones after it from going out, and
  // one it refuses for good, or one that does not read, is this device's to keep: listed with
  // a way out, it is no failure of this drain.
  std::optional<std::string> first;
  auto failed = [&](const wire::SyncAction& action, const std::string& e) {
    if (refused_for_good(action)) return;
    if (!first) first = e;
  };
  bool held = false;
  const std::string session = session_token();  // before the queue is read
  // Every entry goes out in one push, in batches; each is settled by its own result.
  struct Queued {
    std::string key;  // for the log
    std::function<Status()> ack;
  };
  std::vector<wire::SyncAction> actions;
  std::vector<Queued> queued;
  for (auto& [key, value] : TRY(db_->coverage_pending_entities())) {
    auto action = wire::parse_sync_action(value);
    if (!action) {
      LOG_WARN("[Sync] queued edit unreadable, passed over key:{}", key);
      continue;
    }
    if (entity_held_here(*action)) {
      // Stays queued: it goes out once credentials may be synced again.
      held = true;
      continue;
    }
    actions.push_back(std::move(*action));
    queued.push_back({key, [this, key, value] { return db_->coverage_ack_entity(key, value); }});
  }
  auto snippets = db_->coverage_pending_snippets();
  if (snippets) {
    for (auto& [id, doc] : *snippets) {
      wire::SyncAction action = wire::SyncAction::remove(wire::EntityType::Snippet, id);
      if (doc) {
        auto snippet = json::decode<wire::WireSnippet>(*doc);
        if (!snippet) {
          LOG_WARN("[Sync] queued snippet unreadable, passed over id:{}", id);
          continue;
        }
        action = wire::SyncAction::upsert(*snippet);
      }
      actions.push_back(std::move(action));
      queued.push_back(
          {"coverage_snippet_pending:" + id, [this, id, doc] { return db_->coverage_ack_snippet(id, doc); }});
    }
  }
  if (!actions.empty()) {
    auto r = push_each(actions, session);
    if (!r) {
      LOG_WARN("[Sync] queued edits not sent count:{} error:{}", actions.size(), r.error().message());
      for (const auto& a : actions) failed(a, r.error().message());
    } else {
      const std::set<std::string> dropped(r->dropped_identities.begin(), r->dropped_identities.end());
      for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto record = refusal_record(actions[i]);
        if (auto it = record ? r->refused.find(*record) : r->refused.end(); it != r->refused.end()) {
          LOG_WARN("[Sync] queued edit not sent key:{} error:{}", queued[i].key, it->second);
          failed(actions[i], it->second);
          continue;
        }
        if (const auto* u = actions[i].as<wire::SyncAction::Upsert>()) {
          if (const auto* id = std::get_if<wire::WireIdentity>(&u->data); id && dropped.contains(id->id)) {
            held = true;
            continue;
          }
        }
        if (auto a = queued[i].ack(); !a && !first) first = a.error().message;
      }
    }
  }
  if (!snippets) return first ? fail(*first) : std::unexpected(snippets.error());
  if (first) return fail(*first);
  if (held) return fail(std::string(coverage_text::kCredentialSyncDisabled));
  return ok();
}

void SyncService::record_cycle(std::optional<std::string> error) {
  std::lock_guard lk(state_mu_);
  cycle_.at = std::chrono::duration_cast<std::chrono::seconds>(kt::clock().wall_now().time_since_epoch()).count();
  cycle_.error = std::move(error);
}

SyncService::CycleOutcome SyncService::last_cycle() const {
  std::lock_guard lk(state_mu_);
  return cycle_;
}

std::optional<SyncService::PullRemoval> SyncService::last_pull_removal() const {
  std::lock_guard lk(state_mu_);
  return last_removal_;
}

std::optional<std::string> SyncService::last_pull_error() const {
  std::lock_guard lk(state_mu_);
  return last_pull_error_;
}

Result<nlohmann::ordered_json> SyncService::unsent_changes() const {
  if (!db_) return fail("no database");
  const bool toggle_off = !encrypt_secrets_before_sync_enabled();
  std::uint64_t hosts = 0, identities = 0, groups = 0, kept = 0;
  for (const auto& h : TRY(db_->get_pending_hosts())) {
    ++hosts;
    if (h.sync_status == 1 && toggle_off && wire_host_has_credentials(host_to_wire(h))) ++kept;
  }
  const auto queued = TRY(queued_entities());
  for (const auto& e : queued.entries) {
    ++(e.type == "group" ? groups : identities);
    if (e.held) ++kept;
  }
  const std::uint64_t snippets = TRY(queued_snippets()).size();
  // A parked note waits for the person's choice; it has not reached the cloud either.
  auto counted = db_->with_conn([](const db::Conn& c) -> Result<std::uint64_t> {
    auto st = TRY(db::Stmt::prepare(c, "SELECT COUNT(*) FROM command_notes WHERE sync_status IN (1, 2)"));
    if (!TRY(st.step())) return std::uint64_t{0};
    return static_cast<std::uint64_t>(TRY(st.integer(0)));
  });
  if (!counted) return std::unexpected(counted.error());
  const std::uint64_t notes = *counted;
  const std::uint64_t settings = get_state().pending_settings_push ? 1 : 0;
  nlohmann::ordered_json o;
  o["hosts"] = hosts;
  o["identities"] = identities;
  o["groups"] = groups;
  o["snippets"] = snippets;
  o["notes"] = notes;
  o["settings"] = settings;
  o["kept_here"] = kept;
  o["total"] = hosts + identities + groups + snippets + notes + settings;
  std::lock_guard lk(state_mu_);
  last_unsent_.emplace(auth_ ? auth_->local_account_key() : std::nullopt, o);
  return o;
}

std::optional<nlohmann::ordered_json> SyncService::last_unsent_changes() const {
  const auto account = auth_ ? auth_->local_account_key() : std::nullopt;
  std::lock_guard lk(state_mu_);
  // Nobody signed in: the rows wait for the account that left them.
  if (!last_unsent_ || (account && last_unsent_->first != account)) return std::nullopt;
  return last_unsent_->second;
}

Status push_every_record(SyncService& sync, std::vector<wire::SyncAction> actions, std::string_view token) {
  auto r = sync.push(std::move(actions), token);
  if (!r) return fail(r.error().message());
  if (!r->dropped_hosts.empty() || !r->dropped_identities.empty()) return fail(std::string(kCredentialsKeptHere));
  return ok();
}

}  // namespace kt

// The coverage entity and snippet queues as the sync engine drains them: each queued record in
// a push of its own, acknowledged only when the stored text still equals what was sent. An
// identity whose credentials stay on this device (encrypt_secrets_before_sync off) is held in
// the queue instead of going out, and does not hold back the records after it or the pull.
#include "app/models/wire/sync_action.hpp"
#include "app/models/wire_conversion.hpp"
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

Result<QueuedEntities> SyncService::queued_entities() const {
  if (!db_) return fail("no database");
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
    {
      std::lock_guard lk(rejections_mu_);
      if (auto it = entity_refusals_.find(e.key);
          it != entity_refusals_.end() && it->second.value == e.value && it->second.count >= 3) {
        e.refused = true;
        e.reason = it->second.reason;
      }
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

std::size_t QueuedEntities::blocking() const {
  std::size_t n = 0;
  for (const auto& e : entries)
    if (!e.held && !e.refused) ++n;
  return n;
}

void SyncService::note_entity_push_outcome(const std::string& key, const std::string& value,
                                           const wire::SyncError* error) {
  std::lock_guard lk(rejections_mu_);
  if (!error) {
    entity_refusals_.erase(key);
    return;
  }
  if (error->kind() != wire::SyncError::Kind::ValidationRejected) return;
  auto& r = entity_refusals_[key];
  // A new edit of the record starts its own count.
  if (r.value != value) r = EntityRefusal{value, 0, {}};
  r.reason = error->message();
  if (++r.count == 3)
    LOG_WARN("[Sync] queued edit validation-rejected {} time(s) — no longer blocks pulls key:{} error:{}", r.count,
             key, r.reason);
}

bool SyncService::host_refused(std::string_view host_id) const {
  std::lock_guard lk(rejections_mu_);
  auto it = validation_rejections_.find(std::string(host_id));
  return it != validation_rejections_.end() && it->second >= 3;
}

Result<std::set<std::string>> SyncService::kept_entity_keys() const {
  std::set<std::string> out;
  for (const auto& e : TRY(queued_entities()).entries)
    if (e.held || e.refused) out.insert(e.key);
  return out;
}

Result<bool> SyncService::drop_queued_entity(std::string_view type, std::string_view id) {
  for (const auto& e : TRY(queued_entities()).entries) {
    if (e.type != type || e.id != id) continue;
    TRY(db_->coverage_ack_entity(e.key, e.value));
    std::lock_guard lk(rejections_mu_);
    entity_refusals_.erase(e.key);
    LOG_INFO("[Sync] queued edit dropped key:{}", e.key);
    return true;
  }
  return false;
}

Result<nlohmann::ordered_json> SyncService::refused_changes() const {
  if (!db_) return fail("no database");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto add = [&](std::string_view type, const std::string& id, const std::string& label, const std::string& reason) {
    nlohmann::ordered_json o;
    o["type"] = type;
    o["id"] = id;
    o["label"] = label;
    o["reason"] = reason;
    out.push_back(std::move(o));
  };
  for (const auto& h : TRY(db_->get_pending_hosts()))
    if (host_refused(h.id)) add("host", h.id, h.label.empty() ? h.id : h.label, "Rejected by server validation");
  for (const auto& e : TRY(queued_entities()).entries)
    if (e.refused) add(e.type, e.id, e.label, e.reason);
  return out;
}

Status SyncService::coverage_flush_entity_queues() {
  if (!db_) return fail("no database");
  // One entry the server keeps refusing must not keep the ones after it from going out.
  std::optional<std::string> first;
  auto failed = [&](std::string text) {
    if (!first) first = std::move(text);
  };
  bool held = false;
  for (const auto& [key, value] : TRY(db_->coverage_pending_entities())) {
    auto action = wire::parse_sync_action(value);
    if (!action) {
      failed(std::string(coverage::kQueueInvalid));
      continue;
    }
    if (entity_held_here(*action)) {
      // Stays queued: it goes out once credentials may be synced again.
      held = true;
      continue;
    }
    auto r = push({*action}, "");
    if (!r) {
      LOG_WARN("[Sync] queued edit not sent key:{} error:{}", key, r.error().message());
      note_entity_push_outcome(key, value, &r.error());
      failed(r.error().message());
      continue;
    }
    if (!r->dropped_identities.empty()) {
      held = true;
      continue;
    }
    note_entity_push_outcome(key, value, nullptr);
    if (auto a = db_->coverage_ack_entity(key, value); !a) failed(a.error().message);
  }
  auto snippets = db_->coverage_pending_snippets();
  if (!snippets) return first ? fail(*first) : std::unexpected(snippets.error());
  for (const auto& [id, doc] : *snippets) {
    wire::SyncAction action = wire::SyncAction::remove(wire::EntityType::Snippet, id);
    if (doc) {
      auto snippet = json::decode<wire::WireSnippet>(*doc);
      if (!snippet) {
        failed(std::string(coverage::kQueueInvalid));
        continue;
      }
      action = wire::SyncAction::upsert(*snippet);
    }
    if (auto r = push({action}, ""); !r) {
      LOG_WARN("[Sync] queued snippet not sent id:{} error:{}", id, r.error().message());
      failed(r.error().message());
      continue;
    }
    if (auto a = db_->coverage_ack_snippet(id, doc); !a) failed(a.error().message);
  }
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
  const std::uint64_t snippets = TRY(db_->coverage_pending_snippets()).size();
  const std::uint64_t notes = TRY(db_->get_pending_command_notes()).size();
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
  return o;
}

Status push_every_record(SyncService& sync, std::vector<wire::SyncAction> actions, std::string_view token) {
  auto r = sync.push(std::move(actions), token);
  if (!r) return fail(r.error().message());
  if (!r->dropped_hosts.empty() || !r->dropped_identities.empty())
    return fail(std::string(kCredentialsKeptHere));
  return ok();
}

}  // namespace kt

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
    out.entries.push_back(std::move(e));
  }
  return out;
}

std::size_t QueuedEntities::blocking() const {
  std::size_t n = 0;
  for (const auto& e : entries)
    if (!e.held) ++n;
  return n;
}

Status SyncService::coverage_flush_entity_queues() {
  if (!db_) return fail("no database");
  bool held = false;
  for (const auto& [key, value] : TRY(db_->coverage_pending_entities())) {
    auto action = wire::parse_sync_action(value);
    if (!action) return fail(std::string(coverage::kQueueInvalid));
    if (entity_held_here(*action)) {
      // Stays queued: it goes out once credentials may be synced again.
      held = true;
      continue;
    }
    auto r = push({*action}, "");
    if (!r) return fail(r.error().message());
    if (!r->dropped_identities.empty()) {
      held = true;
      continue;
    }
    TRY(db_->coverage_ack_entity(key, value));
  }
  for (const auto& [id, doc] : TRY(db_->coverage_pending_snippets())) {
    wire::SyncAction action = wire::SyncAction::remove(wire::EntityType::Snippet, id);
    if (doc) {
      auto snippet = json::decode<wire::WireSnippet>(*doc);
      if (!snippet) return fail(std::string(coverage::kQueueInvalid));
      action = wire::SyncAction::upsert(*snippet);
    }
    if (auto r = push({action}, ""); !r) return fail(r.error().message());
    TRY(db_->coverage_ack_snippet(id, doc));
  }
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

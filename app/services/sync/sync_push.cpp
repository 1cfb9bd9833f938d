// The push pipeline: the guarded push (generation checks, the sync operation lock, the vault-id
// pre-check, state and events) and its body (credential toggle and sealing, batches of 100,
// per-action results, validation-rejection counts).
#include <chrono>

#include "app/services/coverage/command_coverage.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "kt/runtime/clock.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using wire::SyncAction;
using wire::SyncError;

// Formats the names for the log lines only. The separator goes in front of each element but the
// first, so {"a", "b"} gives ["a", "b"] and an empty list gives []. Nothing is escaped.
std::string categories_text(const std::vector<std::string>& c) {
  std::string out = "[";
  for (std::size_t i = 0; i < c.size(); ++i) out += (i ? ", \"" : "\"") + c[i] + "\"";
  return out + "]";
}

// "none" keeps a category without a new mtime apart from one whose mtime is 0.
std::string opt_text(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "none"; }

// Whole seconds, cut and not rounded: 1999 ms gives 1.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(kt::clock().wall_now().time_since_epoch()).count();
}

// Seals one field in place. A field that holds no plaintext secret is a success and stays as it
// is, which lets callers pass all their fields without looking first. The field is overwritten
// only once sealing has worked, so a failure leaves the old value.
wire::SyncResult<void> seal_field(const VaultService& vault, std::optional<std::string>& field, const Coord& coord) {
  if (!is_plaintext_secret(field)) return {};
  auto s = vault.seal(*field, coord);
  if (!s) return std::unexpected(SyncError::server(s.error().message));
  field = std::move(*s);
  return {};
}

// Seals the command fields of a host or snippet document as the active coverage policy asks,
// whatever the stored row holds: a row written before the policy, or re-sent as it is, goes
// out sealed too.
template <typename Record>
wire::SyncResult<void> seal_commands(Record& record, std::string_view store, const VaultKey& key) {
  // The sealer works on JSON, so the record goes out to a document and is decoded back into its
  // own type. It is replaced only after both steps succeed; a failure leaves it unsealed and must
  // end the push.
  auto sealed = command_coverage::seal_document(store, wire::to_json(record), key, true);
  if (!sealed) return std::unexpected(SyncError::invalid_request(sealed.error().message));
  auto back = json::decode<Record>(*sealed);
  if (!back) return std::unexpected(SyncError::serialization(back.error().message));
  record = std::move(*back);
  return {};
}

}  // namespace

// Seals password, private key and passphrase of a host, all or none. A host without plaintext
// credentials passes even with a null or locked vault; that test has to come first, or a locked
// device could not push hosts that carry no secret.
wire::SyncResult<void> seal_wire_host(const VaultService* vault, wire::WireHost& h) {
  if (!wire_host_has_plaintext_credentials(h)) return {};
  if (!vault || !vault->is_unlocked()) return std::unexpected(SyncError::vault_locked());
  // The work is done on a copy: if the passphrase fails after the password was sealed, the
  // caller's record is still untouched and not half sealed. The pairs below point into this copy,
  // so it must outlive the loop.
  wire::WireHost copy = h;
  for (auto [field, name] :
       {std::pair{&copy.ssh_config.password, "password"}, std::pair{&copy.ssh_config.private_key, "private_key"},
        std::pair{&copy.ssh_config.passphrase, "passphrase"}}) {
    // The coordinate spells the field's place, here hosts / id / ssh_config / password. It has to
    // match the place the reader opens the value from, so renaming a part of it affects values
    // already stored in the cloud.
    auto r = seal_field(*vault, *field, Coord::make("hosts", copy.id, {"ssh_config", name}));
    if (!r) return r;
  }
  h = std::move(copy);
  return {};
}

// Same contract as seal_wire_host: nothing to seal is a success without a vault, and the identity
// changes only when all three fields went through. Its secrets sit at the top level, so the
// coordinate path has one part instead of two.
wire::SyncResult<void> seal_wire_identity(const VaultService* vault, wire::WireIdentity& i) {
  if (!wire_identity_has_plaintext_credentials(i)) return {};
  if (!vault || !vault->is_unlocked()) return std::unexpected(SyncError::vault_locked());
  wire::WireIdentity copy = i;
  for (auto [field, name] : {std::pair{&copy.password, "password"}, std::pair{&copy.private_key, "private_key"},
                             std::pair{&copy.passphrase, "passphrase"}}) {
    auto r = seal_field(*vault, *field, Coord::make("identities", copy.id, {name}));
    if (!r) return r;
  }
  i = std::move(copy);
  return {};
}

// Only the exact text "false" turns the setting off; a missing value, "False" or "0" counts as on.
// On means credentials are sent sealed, off means push_internal holds such records back. Falling
// back to on never sends plaintext, since sealing still has to succeed.
bool SyncService::encrypt_secrets_before_sync_enabled() const {
  if (!db_) return true;
  auto v = db_->get_setting("encrypt_secrets_before_sync");
  if (!v) {
    LOG_WARN("[Sync] read setting key:encrypt_secrets_before_sync failed error:{} — defaulting to true",
             v.error().message);
    return true;
  }
  return !(*v && **v == "false");
}

wire::SyncResult<PushReport> SyncService::push(std::vector<SyncAction> actions, std::string_view token) {
  return push_with_options_full(std::move(actions), {}, token);
}
// Force skips only verify_vault_id. The generation checks, the lock and the test for a vault
// changed during the wait still apply.
wire::SyncResult<PushReport> SyncService::force_push(std::vector<SyncAction> actions, std::string_view token) {
  return push_with_options_full(std::move(actions), {.credentialed = false, .force = true}, token);
}
// With each set, a validation refusal does not fail the push: the caller gets a report and must
// look at its refused records before marking anything synced. Other errors still fail it.
wire::SyncResult<PushReport> SyncService::push_each(std::vector<SyncAction> actions, std::string_view token) {
  return push_with_options_full(std::move(actions), {.credentialed = false, .force = false, .each = true}, token);
}
// Sends records with credentials even when the setting is off. They are sealed like the others, so
// plaintext secrets still need an unlocked vault.
wire::SyncResult<PushReport> SyncService::push_force_credentialed(std::vector<SyncAction> actions,
                                                                  std::string_view token) {
  return push_with_options_full(std::move(actions), {.credentialed = true, .force = false}, token);
}

// Compares this device's vault id with the one in the cloud settings kept in the local database.
// With no database, no stored settings or no vault data in them there is nothing to contradict,
// and the push may go on.
wire::SyncResult<void> SyncService::verify_vault_id(const std::optional<std::string>& local_id) {
  if (!db_) return {};
  auto text = db_->get_setting(kCloudSettingsKey);
  // Unreadable is not "no cloud vault": a push must not go out under a vault it cannot check.
  if (!text) {
    LOG_WARN("[Sync] push blocked — cloud settings unreadable error:{}", text.error().message);
    return std::unexpected(SyncError::database(text.error().message));
  }
  if (!*text) return {};
  auto meta = wire::extract_vault_meta(**text);
  if (!meta) return {};
  // A device without an id may still hold the right key, so the vault is asked to adopt the
  // cloud's id. An error means it could not decide (not ready), while false means the key does not
  // fit (mismatch); callers see two different codes.
  if (!local_id) {
    if (!vault_) return std::unexpected(SyncError::vault_mismatch());
    auto adopted = vault_->try_adopt_cloud_vault_id(*meta);
    if (!adopted) {
      LOG_WARN("[Sync] push blocked — vault not ready for pre-check error:{}", adopted.error().message);
      return std::unexpected(SyncError::vault_not_ready(adopted.error().message));
    }
    if (!*adopted) {
      LOG_WARN("[Sync] push blocked — cloud verifier doesn't match local key vault_id:{}", meta->vault_id);
      return std::unexpected(SyncError::vault_mismatch());
    }
    LOG_INFO("[Sync] adopted cloud vault_id during push pre-check vault_id:{}", meta->vault_id);
    return {};
  }
  if (*local_id == meta->vault_id) return {};
  LOG_WARN("[Sync] vault_id mismatch local:{} cloud:{}", *local_id, meta->vault_id);
  return std::unexpected(SyncError::vault_mismatch());
}

// Runs the checks, takes the sync lock, and wraps push_internal in state changes and events. A
// return before the pre-check emits neither sync:pushStart nor sync:pushDone from here, so a
// listener can't count on hearing of every call.
wire::SyncResult<PushReport> SyncService::push_with_options_full(std::vector<SyncAction> actions, PushOptions options,
                                                                 std::string_view token) {
  auto vault_id = [&] { return vault_ ? vault_->get_vault_id() : std::nullopt; };
  // Read before the generation refresh and the wait for the lock, as the value to compare with
  // once the lock is held.
  const auto local0 = vault_id();
  if (auto r = refresh_generation(); !r) return std::unexpected(r.error());
  if (auto r = ensure_generation_writable(); !r) return std::unexpected(r.error());
  const auto categories = categories_in(actions);
  const auto cats = categories_text(categories);
  LOG_INFO("[Sync] push enqueue action_count:{} categories:{}", actions.size(), cats);
  // Held until this function returns, so the final state and the done event are also written under
  // it. An empty result means the wait ran out of time.
  auto held = lock_sync();
  if (!held) return std::unexpected(SyncError::network("time limit reached"));
  LOG_INFO("[Sync] push start action_count:{} categories:{}", actions.size(), cats);
  // Asked again because another operation may have changed the generation while this one waited
  // for the lock.
  if (auto r = ensure_generation_writable(); !r) return std::unexpected(r.error());
  // The actions were prepared under the earlier vault, so a changed id ends the push before
  // anything is sent. Two absent ids are equal and pass.
  if (vault_id() != local0) return std::unexpected(SyncError::vault_rotated());

  if (!options.force) {
    if (auto pre = verify_vault_id(local0); !pre) {
      LOG_WARN("[Sync] push aborted vault_id_mismatch local_action_count:{}", actions.size());
      // This failure comes before syncing is set, so there is no flag to take back, and the done
      // event goes out with no start event before it.
      set_error(pre.error().message());
      emit("sync:pushDone", {{"categories", categories}, {"ok", false}, {"vault_mismatch", true}});
      return std::unexpected(pre.error());
    }
  }
  {
    // The mutex covers just the field writes and is released before the event and the network
    // work, so readers of the state don't wait for the push.
    std::lock_guard lk(state_mu_);
    state_.syncing = true;
    state_.error.reset();
  }
  // Read again, since the pre-check may have adopted the cloud's id: with no id at first, the
  // request would otherwise carry none.
  const auto sent_id = vault_id();
  emit("sync:pushStart", {{"categories", categories}});
  // Counted now because the actions are moved away below and the log lines still need the number.
  const std::size_t count = actions.size();
  PushReport report;
  auto result = push_internal(std::move(actions), sent_id, options.credentialed, token, &report, options.each);
  // Read after push_internal, when the refusals and successes of this push have been noted.
  const auto standing = standing_validation_error();
  {
    std::lock_guard lk(state_mu_);
    state_.syncing = false;
    if (!result) {
      state_.error = result.error().message();
      LOG_WARN("[Sync] push failed action_count:{} error:{}", count, result.error().message());
    } else {
      state_.last_push_at = unix_now();
      const auto& m = *result;
      // Only categories the server gave an mtime for are replaced; the others keep the value of an
      // earlier sync.
      if (m.host) state_.cloud_mtime_host = *m.host;
      if (m.identity) state_.cloud_mtime_identity = *m.identity;
      if (m.group) state_.cloud_mtime_group = *m.group;
      if (m.snippet) state_.cloud_mtime_snippet = *m.snippet;
      if (m.settings) state_.cloud_mtime_settings = *m.settings;
      // Success does not simply clear the error: a validation refusal that still stands stays
      // visible.
      state_.error = standing;
      LOG_INFO(
          "[Sync] push ok action_count:{} categories:{} mtimes:host={} identity={} group={} snippet={} settings={}",
          count, cats, opt_text(m.host), opt_text(m.identity), opt_text(m.group), opt_text(m.snippet),
          opt_text(m.settings));
    }
  }
  const bool mismatch = !result && result.error().code() == wire::SyncErrorCode::VaultMismatch;
  emit("sync:pushDone", {{"categories", categories}, {"ok", result.has_value()}, {"vault_mismatch", mismatch}});
  if (!result) return std::unexpected(result.error());
  return report;
}

wire::SyncResult<PushMtimes> SyncService::push_internal(std::vector<SyncAction> actions,
                                                        const std::optional<std::string>& vault_id, bool credentialed,
                                                        std::string_view token, PushReport* report, bool each) {
  if (!db_) return std::unexpected(SyncError::database("no database"));
  // Taken before anything is sent and handed back when the settings are acknowledged, so that the
  // acknowledgement carries the epoch from before the push and not one reached by an edit made
  // during it.
  auto epoch = db_->coverage_edit_epoch();
  if (!epoch) return std::unexpected(SyncError::database(epoch.error().message));
  bool has_settings = false;
  for (const auto& a : actions)
    if (a.as<SyncAction::SetSettings>()) has_settings = true;
  const bool send_credentials = credentialed || encrypt_secrets_before_sync_enabled();
  auto policy = coverage_policy();
  if (!policy) return std::unexpected(SyncError::invalid_request(policy.error().message));

  // With the toggle off no credential leaves the device: such records are not pushed at all,
  // and the caller learns which ones, so it does not mark them synced.
  PushReport local;
  if (!send_credentials) {
    std::vector<SyncAction> kept;
    kept.reserve(actions.size());
    for (auto& a : actions) {
      if (const auto* u = a.as<SyncAction::Upsert>()) {
        // The test is for any credentials, sealed ones included, not just plaintext. Deletes,
        // settings and records without credentials fall through and keep their order.
        if (const auto* h = std::get_if<wire::WireHost>(&u->data); h && wire_host_has_credentials(*h)) {
          local.dropped_hosts.push_back(h->id);
          continue;
        }
        if (const auto* i = std::get_if<wire::WireIdentity>(&u->data); i && wire_identity_has_credentials(*i)) {
          local.dropped_identities.push_back(i->id);
          continue;
        }
      }
      kept.push_back(std::move(a));
    }
    const auto dropped = local.dropped_hosts.size() + local.dropped_identities.size();
    if (dropped) LOG_WARN("[Sync] push skipped credentialed entities — toggle off dropped:{}", dropped);
    actions = std::move(kept);
  }
  {
    std::lock_guard lk(rejections_mu_);
    for (const auto& id : local.dropped_hosts) credential_held_hosts_.insert(id);
  }

  // Refusals are counted against what was queued, before any sealing.
  const auto unsealed = wire::chunk_actions(actions);
  // Fetched at the first upsert that needs it and then reused, so a push of deletes alone works
  // with a locked vault and all command fields of one push are sealed under the same key.
  std::optional<VaultKey> key;
  for (auto& a : actions) {
    auto* u = a.as<SyncAction::Upsert>();
    if (!u) continue;
    if (policy->active()) {
      // Under the policy every upsert needs the key, although identities and groups seal nothing.
      if (!key) {
        auto k = vault_ ? vault_->key_snapshot() : Result<VaultKey>(fail("no vault"));
        if (!k) return std::unexpected(SyncError::vault_locked());
        key = std::move(*k);
      }
      if (auto* h = std::get_if<wire::WireHost>(&u->data)) {
        if (auto r = seal_commands(*h, "hosts", *key); !r) return std::unexpected(r.error());
      } else if (auto* sn = std::get_if<wire::WireSnippet>(&u->data)) {
        if (auto r = seal_commands(*sn, "snippets", *key); !r) return std::unexpected(r.error());
      }
    }
    if (auto* h = std::get_if<wire::WireHost>(&u->data)) {
      if (auto r = seal_wire_host(vault_.get(), *h); !r) return std::unexpected(r.error());
    } else if (auto* i = std::get_if<wire::WireIdentity>(&u->data)) {
      if (auto r = seal_wire_identity(vault_.get(), *i); !r) return std::unexpected(r.error());
    }
  }
  // A last look at the final records before the first request. One record still in plaintext stops
  // the whole push, so no batch has gone out by then.
  for (const auto& a : actions) {
    const auto* u = a.as<SyncAction::Upsert>();
    if (!u) continue;
    if (const auto* h = std::get_if<wire::WireHost>(&u->data); h && wire_host_has_plaintext_credentials(*h)) {
      LOG_ERROR("[Sync] push refused — plaintext credentials in host id:{}", h->id);
      return std::unexpected(SyncError::invalid_request("Vault must be unlocked to sync this host."));
    }
    if (const auto* i = std::get_if<wire::WireIdentity>(&u->data); i && wire_identity_has_plaintext_credentials(*i)) {
      LOG_ERROR("[Sync] push refused — plaintext credentials in identity id:{}", i->id);
      return std::unexpected(SyncError::invalid_request("Vault must be unlocked to sync this identity."));
    }
  }

  auto batches = wire::chunk_actions(std::move(actions));
  if (batches.size() >= 2) LOG_INFO("[Sync] push chunked batches:{}", batches.size());
  PushMtimes mtimes;
  // The first record refused on its own: known by name, it keeps none of the others back.
  std::optional<SyncError> refusal;
  for (std::size_t n = 0; n < batches.size(); ++n) {
    const std::size_t size = batches[n].size();
    const std::size_t refused_before = local.refused.size();
    auto outcome = send_batch(batches[n], unsealed[n], vault_id, token, mtimes, local);
    if (!outcome) {
      // Only a validation refusal lets the loop go on: if batch 2 of 3 is refused, batch 3 is
      // still sent, whereas a network failure in batch 2 ends the push there.
      if (outcome.error().kind() != SyncError::Kind::ValidationRejected) return std::unexpected(outcome.error());
      if (!refusal) refusal = outcome.error();
      LOG_WARN("[Sync] push batch {}/{} refused records:{} error:{}", n + 1, batches.size(),
               local.refused.size() - refused_before, outcome.error().message());
      continue;
    }
    if (batches.size() >= 2) LOG_INFO("[Sync] push batch {}/{} ok actions:{}", n + 1, batches.size(), size);
  }
  // Done before the refusal is returned, so settings the server took are acknowledged even when
  // some host was refused.
  if (has_settings && !local.refused.contains(kRefusedSettings))
    if (auto r = db_->coverage_ack_settings(*epoch); !r) return std::unexpected(SyncError::database(r.error().message));
  if (refusal && !each) return std::unexpected(*refusal);
  // Filled only on success; on an error return the caller's report stays as it was.
  if (report) *report = std::move(local);
  return mtimes;
}

namespace {

bool refused_by_validation(const wire::SyncResult<void>& outcome) {
  return !outcome && outcome.error().kind() == SyncError::Kind::ValidationRejected;
}

}  // namespace

// Sends one batch and, if validation refuses it, sends its actions singly to find the culprits. A
// refused batch of 100 therefore costs 101 requests. The two lists must match index by index: the
// sealed one is sent, the unsealed one is used for counting and naming.
wire::SyncResult<void> SyncService::send_batch(const std::vector<SyncAction>& batch,
                                               const std::vector<SyncAction>& unsealed,
                                               const std::optional<std::string>& vault_id, std::string_view token,
                                               PushMtimes& mtimes, PushReport& report) {
  // Succeeds only if the request went through and each write in it was acknowledged; mtimes are
  // touched in that case alone.
  auto send = [&](const std::vector<SyncAction>& actions) -> wire::SyncResult<void> {
    auto reply = send_request(wire::SyncRequest{actions, vault_id}, token);
    return reply ? apply_push_results(actions, *reply, mtimes) : std::unexpected(reply.error());
  };
  auto refused = [&](const SyncAction& a, const SyncError& e) {
    if (auto name = refusal_record(a))
      report.refused.emplace(std::move(*name), e.message());
    else if (a.as<SyncAction::SetSettings>())
      report.refused.emplace(kRefusedSettings, e.message());
  };
  auto outcome = send(batch);
  // The outcome is final here: success, an error other than a refusal, or a refusal of a lone
  // action, which already names its record.
  if (batch.size() < 2 || !refused_by_validation(outcome)) {
    note_push_refusals(unsealed, outcome);
    if (refused_by_validation(outcome)) refused(unsealed.front(), outcome.error());
    return outcome;
  }
  // The refusal names no record: each goes again alone, so that it is counted against the one
  // refused and the others are not kept back with it.
  LOG_INFO("[Sync] push batch refused, sending its actions one at a time actions:{}", batch.size());
  std::optional<SyncError> first;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto one = send({batch[i]});
    note_push_refusals({unsealed[i]}, one);
    if (one) continue;
    // Anything but a refusal ends the push: what was not sent stays pending.
    if (!refused_by_validation(one)) return one;
    refused(unsealed[i], one.error());
    if (!first) first = one.error();
  }
  // The caller gets the first refusal as the error; the report holds the refused records by name.
  if (first) return std::unexpected(*first);
  return {};
}

wire::SyncResult<void> SyncService::apply_push_results(const std::vector<SyncAction>& sent,
                                                       const wire::SyncResponse& reply, PushMtimes& mtimes) {
  // Collected in a copy and assigned at the end, so a reply that fails half way through leaves the
  // mtimes of earlier batches unchanged.
  PushMtimes next = mtimes;
  // The last result of a category wins: two hosts answered with mtimes 5 and then 7 leave 7.
  auto store = [&](wire::EntityType t, std::uint64_t v) {
    switch (t) {
      case wire::EntityType::Host: next.host = v; break;
      case wire::EntityType::Identity: next.identity = v; break;
      case wire::EntityType::Group: next.group = v; break;
      case wire::EntityType::Snippet: next.snippet = v; break;
    }
  };
  // A refused request is not a success, whatever its per-action list says.
  if (reply.status != 0)
    return std::unexpected(SyncError::server(
        fmt::format("status {}{}", reply.status, reply.message ? ": " + *reply.message : std::string())));
  // One entry for each sent action, at the same index, and null where the reply has no result for
  // it.
  const auto results = wire::results_of_writes(sent, reply);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& a = sent[i];
    // Command notes are settled by their own drain.
    if (a.as<SyncAction::Pull>() || a.as<SyncAction::UpsertNote>() || a.as<SyncAction::DeleteNote>()) continue;
    const auto* r = results[i];
    // A write the reply does not acknowledge was not taken: it stays pending here.
    if (!r)
      return std::unexpected(SyncError::server(fmt::format("No result for {} in the reply", wire::write_subject(a))));
    // An accepted write may come without data; it counts as done and leaves the category's mtime
    // as it was.
    if (const auto* u = r->as<wire::SyncActionResult::Upsert>()) {
      if (!u->ok) return std::unexpected(SyncError::server(fmt::format("Failed to upsert {}", u->id)));
      if (u->data) store(u->type, u->data->mtime);
    } else if (const auto* d = r->as<wire::SyncActionResult::Delete>()) {
      if (!d->ok) return std::unexpected(SyncError::server(fmt::format("Failed to delete {}", d->id)));
      if (d->data) store(d->type, d->data->mtime);
    } else if (const auto* s = r->as<wire::SyncActionResult::SetSettings>()) {
      if (!s->ok) return std::unexpected(SyncError::server("Failed to set settings"));
      if (s->data) next.settings = s->data->mtime;
    }
  }
  mtimes = next;
  return {};
}

}  // namespace kt

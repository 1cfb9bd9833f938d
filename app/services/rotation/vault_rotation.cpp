// The vault password change of SyncService: creation with the browser approval, staging and
// the inventory re-encryption, commit, install, finish, recovery at unlock, abort, and the
// bounded cancellation at quit. Every step is recorded in the open-rotation slot and the
// marker file, so that a crash or a failed request at any point is resolved at the next
// unlock. Only request ids are logged; passwords and keys never are.
#include <chrono>
#include <future>
#include <thread>

#include "app/models/wire_conversion.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/coverage/coverage_policy.hpp"
#include "app/services/database/database.hpp"
#include "app/services/database/local_rewrap.hpp"
#include "app/services/rotation/rotation_state.hpp"
#include "app/services/rotation/rotation_support.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/keychain_service.hpp"
#include "app/services/vault/password_policy.hpp"
#include "app/services/vault/vault_format_floor.hpp"
#include "app/services/vault/vault_legacy.hpp"
#include "app/services/vault/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

using Json = nlohmann::json;
using rotation::Transition;

// Leaves per "fields" request: 250 leaves go out as 100, 100 and 50.
constexpr std::size_t kFieldsChunk = 100;
// Counts the first pass too, so a conflict is followed by at most four more inventories.
constexpr int kInventoryPasses = 5;

std::string request_suffix(const std::string& request_id, std::string_view tail) {
  return "requests/" + request_id + "/" + std::string(tail);
}

// A new generation of the given format for the password.
Result<Generation> new_generation(std::string_view password, bool v2) {
  // Only the older format is built by hand below: its key comes straight from the password, and
  // the verifier must be made before the raw key is moved into the result.
  if (v2) return vault_crypto_v2::mint_generation(password);
  auto raw = TRY(VaultService::derive_key_static(password));
  VaultMeta meta;
  meta.vault_id = TRY(vault_crypto_v2::new_uuid_v4());
  meta.verifier = TRY(vault_legacy::make_verifier(raw));
  meta.verifier_v = 1;
  meta.format = 1;
  return Generation{std::move(meta), VaultKey::legacy(std::move(raw))};
}

// Gives 0 for a reply without such an array. It only feeds a log line, so a malformed reply need
// not fail here.
std::size_t count_array(const Json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? it->size() : 0;
}

std::optional<std::string> text_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Runs `f` on its own thread and waits at most `limit`; a stop request then ends what it waits
// for. True when it finished in time with success.
bool run_bounded(std::chrono::milliseconds limit, std::function<Status(std::stop_token)> f) {
  // Shared with the thread, which is detached and may still be running after this function has
  // returned.
  auto stop = std::make_shared<std::stop_source>();
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  std::thread([stop, done, f = std::move(f)] { done->set_value(static_cast<bool>(f(stop->get_token()))); }).detach();
  if (fut.wait_for(limit) == std::future_status::ready) return fut.get();
  // Only asks the thread to stop and does not wait for it, so the caller gets its answer at the
  // limit. What f captures must therefore stay alive by itself.
  stop->request_stop();
  return false;
}

}  // namespace

// The new generation may not have a lower format than the cloud's meta, the key in use or the
// stored floor, whichever is highest. With cloud 1, key 1 and floor 2 the lowest allowed is 2: a
// minted format 1 is refused and 2 passes. An absent meta or key counts as 1.
Status refuse_downgrade(DatabaseService& db, const std::optional<VaultMeta>& current,
                        const std::optional<VaultKey>& current_key, const VaultMeta& minted) {
  const auto minted_format = vault_format_floor::offered_format(minted);
  std::uint32_t lowest = 1;
  if (current) lowest = std::max(lowest, vault_format_floor::offered_format(*current));
  if (current_key) lowest = std::max(lowest, current_key->format());
  auto floor_path = TRY(db.vault_floor_path());
  lowest = std::max(lowest, TRY(vault_format_floor::read(floor_path)));
  if (minted_format < lowest) return fail(vault_format_floor::kDowngradeText);
  return ok();
}

// ---- creation ----

Result<json::OrderedJson> SyncService::rotation_create(std::string_view current_password, std::string_view new_password,
                                          bool upgrade, bool remembered) {
  auto coverage = TRY(coverage_transition_guard());
  if (rot_->reset_in_progress.load()) return fail("Vault reset operation in progress");
  TRY(ensure_no_local_transition());
  TRY(password_policy::check(new_password));
  if (!upgrade && new_password == current_password) return fail("New password must differ");
  // The view is refreshed first, so that the check after it does not judge by an old one.
  if (auto r = refresh_generation(); !r) return fail(r.error().message());
  if (auto r = ensure_generation_writable(); !r) return fail(r.error().message());
  if (db_) {
    auto op = TRY(db_->get_setting(kCoverageOperationKey));
    auto recovery = TRY(db_->get_setting("coverage_recovery_required"));
    // Stricter than ensure_generation_writable, which lets a staging operation pass: here any
    // stored coverage operation stops the change.
    if (op || (recovery && *recovery == "true")) return fail(std::string(kCoverageResumeRequired));
  }
  if (!db_ || !vault_) return fail(vault_errors::kLocked);

  // What this device has not sent yet goes out first: the new generation must start from the
  // cloud's whole state. Every queued edit is tried; what stays must be kept here (held, or
  // refused by the server for good), and is then re-wrapped with this device's rows.
  auto flushed = coverage_flush_entity_queues();
  auto queued = TRY(queued_entities()).entries;
  for (auto& e : TRY(queued_snippets())) queued.push_back(std::move(e));
  bool queued_unsent = false;
  for (const auto& e : queued) {
    // A change that does not read cannot be re-wrapped: the user drops it first.
    if (e.invalid)
      return fail(fmt::format("The queued change to the {} \"{}\" cannot be read. Drop it on the Sync screen, then "
                              "change the password.",
                              e.type, e.label));
    // An edit that is neither held nor refused should have gone out with the flush.
    if (!e.held && !e.refused) queued_unsent = true;
  }
  // The flush may have failed and still not matter: if the edits left over are all held or
  // refused, the change goes on with them kept.
  if (queued_unsent && !flushed) return fail(flushed.error().message);
  // Hosts whose credentials stay here were not sent, and hosts the server refuses for good
  // cannot be: both stay pending (the pull keeps them) and are re-wrapped with the rest.
  std::set<std::string> kept_here;
  for (const auto& h : TRY(db_->get_pending_hosts())) {
    // A sync_status of 2 stands for a host deleted here, so a removal is sent; other pending hosts
    // go out as they are now.
    auto action = h.sync_status == 2 ? wire::SyncAction::remove(wire::EntityType::Host, h.id)
                                     : wire::SyncAction::upsert(host_to_wire(h));
    auto p = push({std::move(action)});
    if (!p) {
      if (host_refused(h.id)) {
        kept_here.insert(h.id);
        continue;
      }
      if (p.error().kind() == wire::SyncError::Kind::ValidationRejected)
        return fail(fmt::format("The sync service refused the host \"{}\" ({}). Edit it and save it again, or try the "
                                "password change again: a host refused three times stays on this device.",
                                h.label.empty() ? h.id : h.label, p.error().message()));
      return fail(p.error().message());
    }
    // The push as a whole succeeded, but this host was left out of it. It is not acknowledged and
    // so stays pending.
    if (p->dropped(h.id)) {
      kept_here.insert(h.id);
      continue;
    }
    // Acknowledged only once the push has gone through, so a failure leaves the host pending for
    // the next attempt.
    TRY(db_->coverage_ack_host(h));
  }
  if (auto n = sync_notes(); !n) return fail(n.error().message());
  // Comes after the pushes, so that the local rows reflect the cloud's state including what was
  // just sent.
  if (auto p = pull(); !p) return fail(p.error().message());

  // The sync lock across the approval request; edits wait only for the local steps below.
  auto held = lock_sync();
  // Runs twice: once the sync lock is held, and again under the edit lock, since edits can still
  // arrive in between. Hosts in kept_here do not count, because they are known to stay on this
  // device.
  auto refuse_unsent = [&]() -> Status {
    bool unsent = !TRY(db_->get_pending_command_notes()).empty() || get_state().pending_settings_push;
    for (const auto& h : TRY(db_->get_pending_hosts()))
      if (!kept_here.contains(h.id)) unsent = true;
    if (unsent) return fail("Sync pending changes before changing the vault password");
    return ok();
  };
  TRY(refuse_unsent());
  // Repeated because the pushes and the pull above took time in which the generation can have
  // changed.
  if (auto r = ensure_generation_writable(); !r) return fail(r.error().message());
  auto cloud = generation_state().cloud_vault_meta;
  if (!cloud) return fail("Cloud vault is not initialized");
  auto local_key = TRY(vault_->key_snapshot());
  if (auto a = accept_cloud_meta(*cloud); !a) return fail(a.error().message());
  const auto account = auth_ ? auth_->get_tolven_id() : std::nullopt;
  if (upgrade && cloud->is_v2()) return fail("Vault encryption is already up to date");
  // An ordinary password change keeps the cloud's format, and only an upgrade moves format 1 to
  // the newer one. A v2 cloud stays v2 either way.
  const bool v2 = upgrade || cloud->is_v2();

  Transition t;
  {
    // Checks the current password by deriving the cloud generation's key from it and comparing
    // that with the key the vault is unlocked with. A difference means that this device does not
    // hold the cloud's generation.
    auto old_key = TRY(VaultService::key_for_meta(*cloud, current_password));
    if (!(old_key == local_key)) return fail("Current local vault differs from cloud");
    auto gen = TRY(new_generation(new_password, v2));
    TRY(refuse_downgrade(*db_, *cloud, local_key, gen.meta));
    // From the last look at what is unsent to the pause of writes, no edit lands in between.
    auto edits = lock_edits();
    TRY(refuse_unsent());
    const auto kept = TRY(kept_entity_keys());
    // Done while the backend still knows nothing of the change, so a row that cannot be re-wrapped
    // ends it here without anything to undo.
    TRY(db_->rewrap_vault_fields(old_key, gen.key, true, kept));
    auto sh = TRY(rotation::secret_and_hash());
    t.account = account;
    t.old_key = std::move(old_key);
    t.new_key = std::move(gen.key);
    t.old_meta = *cloud;
    t.meta = std::move(gen.meta);
    t.old_vault_id = cloud->vault_id;
    t.secret = sh.secret;
    t.committing = false;
    if (remembered) t.remembered_password = std::string(new_password);

    // From here on other checks see an open change. The request id is still empty; the complete
    // transition replaces this one after the reply.
    rot_->set_transition(t);
    if (auto p = db_->pause_writes(true); !p) {
      // Nothing is open at the backend yet: the slot must not keep blocking local edits.
      rot_->set_transition(std::nullopt);
      return fail(p.error());
    }
    // The write pause has taken over from the edit lock, which must not be held across the request
    // below.
    edits.reset();

    // Undoes the two local steps, the slot and the write pause, for each failure from here on. If
    // writes cannot be resumed, that error is returned in place of the first one.
    auto fail_after_request = [&](const Error& e) -> Error {
      LOG_WARN("[VaultRotation] Approval request failed error:{}", e.message);
      rot_->set_transition(std::nullopt);
      if (auto r = db_->pause_writes(false); !r) return r.error();
      return e;
    };
    Json body = {{"secret_hash", sh.hash},
                 {"label", rotation::device_label()},
                 {"platform", "linux"},
                 {"new_format", t.new_key.format()}};
    auto written = rotation_post_ordered("requests", body);
    if (!written) return fail(fail_after_request(written.error()));
    // A copy for looking up members; the ordered original goes back to the page.
    const Json reply(*written);
    auto request_id = text_member(reply, "request_id");
    if (!request_id) return fail(fail_after_request(Error("Missing request ID")));
    auto approval_url = text_member(reply, "approval_url");
    if (!approval_url) return fail(fail_after_request(Error("Missing approval URL")));
    if (auto v = rotation::validate_approval_url(*approval_url, *request_id, approval_origin()); !v)
      return fail(fail_after_request(v.error()));
    t.request_id = *request_id;
    // The marker is written only now because recovery needs the request id to call the request off
    // at the backend. Slot and page learn of the id after the marker is in place.
    if (auto p = persist_transition(t); !p) return fail(fail_after_request(p.error()));
    LOG_INFO(
        "[VaultRotation] Approval requested request_id:{} old_vault_id:{} new_vault_id:{} format:{}->{} "
        "outdated_devices:{}",
        t.request_id, t.old_vault_id, t.meta.vault_id, t.old_key.format(), t.new_key.format(),
        count_array(reply, "blocking_devices"));
    rot_->set_transition(t);
    return std::move(*written);
  }
}

// ---- staging ----

Result<SyncService::Staged> SyncService::stage_inventory(const Json& body, const VaultKey& old_key,
                                                         const VaultKey& new_key) {
  // Each pass fetches the inventory, re-encrypts it leaf by leaf and sends the results in chunks.
  // The old value travels along, and if the backend reports any leaf as not ok, the whole pass
  // starts again from a fresh inventory.
  for (int attempt = 0; attempt < kInventoryPasses; ++attempt) {
    auto reply = TRY(rotation_post("inventory", body));
    if (!reply.is_object() || !reply.contains("inventory") || !reply["inventory"].is_array())
      return fail("invalid type: expected a sequence of inventory leaves");
    // Begun anew in each pass, so counts and leftovers describe the last inventory only and do not
    // add up over attempts.
    Staged staged;
    Json items = Json::array();
    for (const auto& leaf : reply["inventory"]) {
      if (!leaf.is_object()) return fail("invalid type: expected an inventory leaf");
      for (const char* k : {"store", "entity_id", "path", "current_value"})
        if (!leaf.contains(k)) return failf("missing field `{}`", k);
      if (!leaf["store"].is_string() || !leaf["entity_id"].is_string() || !leaf["current_value"].is_string() ||
          !leaf["path"].is_array())
        return fail("invalid type in inventory leaf");
      const auto& entity = leaf["entity_id"].get_ref<const std::string&>();
      const auto& current = leaf["current_value"].get_ref<const std::string&>();
      // A leaf over one of these limits ends the staging instead of being left out, since a leaf
      // passed over in silence would not reach the new generation.
      if (leaf["path"].size() > 64 || current.size() > 262144 || entity.size() > 128)
        return fail("Inventory exceeds rotation protocol limits");
      Coord coord{leaf["store"].get<std::string>(), entity, {}};
      for (const auto& seg : leaf["path"]) coord.path.push_back(TRY(read_path_segment(seg)));
      auto sealed = transform_leaf(current, coord, old_key, new_key);
      if (!sealed) {
        // Not an error here: the leaf is listed with its coordinates, and the caller decides
        // whether the change may go on without it.
        staged.untransformable.push_back(
            {{"store", coord.store}, {"entity_id", entity}, {"path", nlohmann::ordered_json(leaf["path"])}});
        continue;
      }
      items.push_back({{"store", coord.store},
                       {"entity_id", entity},
                       {"path", leaf["path"]},
                       {"old_value", current},
                       {"new_value", *sealed}});
    }
    LOG_INFO("[VaultRotation] Inventory staged attempt:{} transformable:{} untransformable:{}", attempt, items.size(),
             staged.untransformable.size());
    bool conflicted = false;
    // A conflict in one chunk does not stop the loop; the remaining chunks are still sent before
    // the pass is repeated.
    for (std::size_t i = 0; i < items.size(); i += kFieldsChunk) {
      Json chunk = Json::array();
      for (std::size_t j = i; j < std::min(items.size(), i + kFieldsChunk); ++j) chunk.push_back(items[j]);
      Json req = body;
      req["items"] = chunk;
      auto r = TRY(rotation_post("fields", req));
      if (!r.is_object() || !r.contains("results") || !r["results"].is_array()) return fail("Invalid fields response");
      // Only the returned entries are examined below, so a shorter list would let unanswered
      // leaves count as stored.
      if (r["results"].size() != chunk.size()) return fail("Incomplete fields response");
      for (const auto& e : r["results"])
        if (!e.is_object() || e.value("result", Json()) != "ok") conflicted = true;
    }
    if (!conflicted) {
      staged.reencrypted = items.size();
      return staged;
    }
    LOG_INFO("[VaultRotation] Fields conflicted, refreshing inventory attempt:{}", attempt);
  }
  return fail("Inventory kept changing; rotation aborted without changing live data");
}

Result<nlohmann::ordered_json> SyncService::rotation_stage(bool acknowledge_devices) {
  using O = nlohmann::ordered_json;
  // Writes are paused while the change is open: no edit lock to hold across the requests.
  auto held = lock_sync();
  // Can be called repeatedly: it reports pending until the approval is there, then begins the
  // rotation once and stages the inventory. A later call finds the rotation id in the slot, skips
  // the begin and only stages again.
  auto open = rot_->transition_copy();
  if (!open) return fail("No active rotation");
  Transition t = std::move(*open);
  if (t.committing) return fail("Commit started; retry commit");
  if (!rotation::is_request_id(t.request_id)) return fail(std::string(rotation::kInvalidRequestId));
  auto status = TRY(rotation_post(request_suffix(t.request_id, "status"), {{"secret", t.secret}}));
  if (text_member(status, "state") == "pending") return O{{"state", "pending"}};
  // The id may be known from an earlier call, from the status if a begin went through but its
  // reply was lost, or from the begin below. Taking it from the status avoids beginning twice.
  if (!t.rotation_id) {
    if (auto rid = text_member(status, "rotation_id")) {
      t.rotation_id = rid;
    } else {
      auto grant = text_member(status, "grant");
      if (!grant) return fail("Approval rejected or expired");
      // Only the step from format 1 to 2 asks about blocking devices. The question is returned
      // before the begin, so nothing has started yet, and the page calls again with
      // acknowledge_devices set to go on.
      if (t.old_key.format() == 1 && t.new_key.format() == 2 && !acknowledge_devices) {
        bool blocking = false;
        if (status.is_object() && status.contains("blocking_devices") && status["blocking_devices"].is_array())
          for (const auto& d : status["blocking_devices"])
            if (d.is_object() && d.value("blocking", false) == true) blocking = true;
        if (blocking) return O{{"state", "needs_acknowledgement"}};
      }
      Json begin = {{"grant", *grant},
                    {"old_vault_id", t.old_vault_id},
                    {"new_vault_id", t.meta.vault_id},
                    {"new_verifier", t.meta.verifier},
                    {"verifier_v", t.meta.verifier_v}};
      if (t.meta.is_v2()) {
        begin["kdf"] = wire::kdf_to_json(t.meta.kdf);
        begin["wrapped_dek"] = t.meta.wrapped_dek ? Json(*t.meta.wrapped_dek) : Json(nullptr);
        begin["acknowledge_blocking_devices"] = acknowledge_devices;
      }
      auto began = TRY(rotation_post("begin", begin));
      auto begun_id = text_member(began, "rotation_id");
      if (!begun_id) return fail("Missing rotation ID");
      t.rotation_id = begun_id;
      LOG_INFO("[VaultRotation] Rotation begun request_id:{} rotation_id:{}", t.request_id, *t.rotation_id);
    }
  }
  // The marker gets the rotation id before any leaf is sent, so that after a crash recovery can
  // abort the rotation directly.
  TRY(persist_transition(t));
  rot_->set_transition(t);

  const Json body = {{"rotation_id", *t.rotation_id}, {"secret", t.secret}};
  auto staged = stage_inventory(body, t.old_key, t.new_key);
  if (!staged) {
    LOG_WARN("[VaultRotation] Staging failed, aborting error:{}", staged.error().message);
    // The backend is told first. If that fails, slot, marker and write pause stay as they are, and
    // rotation_abort or the next unlock can try again.
    TRY(rotation_post("abort", body));
    rot_->set_transition(std::nullopt);
    TRY(db_->pause_writes(false));
    TRY(rotation_clear_marker());
    return fail(staged.error());
  }
  // With an active policy no leaf may be lost, so leftovers are refused, while the rotation itself
  // stays open. Without one they are reported to the page, and the commit clears them.
  auto policy = TRY(coverage_policy());
  if (policy.active() && !staged->untransformable.empty()) return fail("COVERAGE_ROTATION_INCOMPLETE");
  if (!staged->untransformable.empty())
    LOG_WARN("[VaultRotation] Untransformable leaves will be cleared at commit count:{}",
             staged->untransformable.size());
  return O{{"state", "ready"}, {"untransformable", staged->untransformable}, {"reencrypted", staged->reencrypted}};
}

// ---- commit, install, finish ----

Result<nlohmann::ordered_json> SyncService::rotation_commit() {
  auto held = lock_sync();
  auto open = rot_->transition_copy();
  if (!open) return fail("No active rotation");
  Transition t = std::move(*open);
  // Without the id there is nothing to commit: rotation_stage has to have begun the rotation
  // first.
  if (!t.rotation_id) return fail("Rotation has not begun");
  const Json body = {{"rotation_id", *t.rotation_id}, {"secret", t.secret}};
  // These checks run only before the first commit request, while aborting is still possible. A
  // retry finds committing set and goes straight to sending the request again.
  if (!t.committing) {
    auto policy = TRY(coverage_policy());
    if (policy.active()) {
      // Staged again right before the commit, because cloud values can have changed since
      // rotation_stage ran.
      auto staged = TRY(stage_inventory(body, t.old_key, t.new_key));
      if (!staged.untransformable.empty()) return fail("COVERAGE_ROTATION_INCOMPLETE");
    }
    const auto kept = TRY(kept_entity_keys());
    // Another trial of the local rows: one that cannot be re-wrapped has to show up now, since
    // after the commit there is no way back to the old key.
    TRY(db_->rewrap_vault_fields(t.old_key, t.new_key, true, kept));
    t.committing = true;
  }
  // The marker must say committing before the request leaves. If the app ends before the reply
  // arrives, recovery then knows that the backend may have switched, and goes forward instead of
  // aborting.
  TRY(persist_transition(t));
  rot_->set_transition(t);
  LOG_INFO("[VaultRotation] Commit sent rotation_id:{}", *t.rotation_id);
  // The commit object goes back to the page as the server wrote it, members in its order.
  auto reply = TRY(rotation_post_ordered("commit", body));
  auto meta = TRY(kt::json::decode<VaultMeta>(reply.is_object() && reply.contains("vault_meta") ? Json(reply["vault_meta"])
                                                                                                : Json(nullptr)));
  // The local install below uses this device's own meta, so the backend must have committed
  // exactly that generation.
  if (meta.vault_id != t.meta.vault_id) return fail("Unexpected committed generation");
  LOG_INFO("[VaultRotation] Commit accepted rotation_id:{} vault_id:{} cleared:{}", *t.rotation_id, meta.vault_id,
           reply.is_object() && reply.contains("cleared") ? reply["cleared"].dump() : std::string("null"));
  // Keeps edits out while the local rows move from the old key to the new one.
  auto edits = lock_edits();
  TRY(apply_transition(t));
  LOG_INFO("[VaultRotation] Local generation installed vault_id:{}", meta.vault_id);
  return reply;
}

// Switches the local vault to the new generation, for rotation_commit as well as for recovery. The
// cached view is updated only after the install has succeeded, so a failed install leaves the
// password flag as it was; the new ticket then outdates replies about the former generation.
Status SyncService::apply_transition(const Transition& t) {
  if ((auth_ ? auth_->get_tolven_id() : std::nullopt) != t.account) return fail("Account changed during rotation");
  if (!vault_) return fail(vault_errors::kLocked);
  // A following device's marker (no request of its own) keeps every queued edit, as its unlock does.
  const bool following = t.request_id.empty();
  if (following)
    TRY(install_following(t.old_key, t.new_key, t.meta));
  else
    TRY(vault_->install_rotation(t.old_key, t.new_key, t.meta, [this] { return kept_entity_keys(); }));
  auto view = generation_state();
  view.requires_password = false;
  view.cloud_vault_meta = t.meta;
  record_generation_state(std::move(view));
  mark_generation_updated_locally(next_generation_ticket());
  return ok();
}

// The marker goes last. If storing the password or the pull fails, it is still there, and the next
// unlock can take the change up again.
Status SyncService::finish_rotation() {
  auto open = rot_->transition_copy();
  if (!open) return fail("No active rotation");
  // Without a password to remember the stored one is deleted, because it belongs to the former
  // generation.
  if (keychain_) {
    if (open->remembered_password)
      TRY(keychain_->set_password(*open->remembered_password));
    else
      TRY(keychain_->delete_password());
  }
  if (auto p = pull_after_rotation(); !p) {
    // Edits kept across the change (a follower's) go out first under the new generation, and
    // the pull waits for them; the change itself is done, and a marker kept would refuse
    // their push.
    auto queued = queued_entities();
    // Without blocking edits to explain it, the failed pull is a real error, and the marker stays.
    if (!queued || queued->blocking() == 0) return fail(p.error().message());
    LOG_INFO("[VaultRotation] Finished with the pull deferred reason:queued_edits count:{}", queued->blocking());
  }
  TRY(rotation_clear_marker());
  emit("sync:pullCompleted", nullptr);
  return ok();
}

// ---- recovery at unlock ----

Result<bool> SyncService::recover_transition(std::string_view password) {
  // True means that the new generation is installed; false means that there was nothing to recover
  // or that the change was aborted. The password is first tried as the old one, which can only
  // abort, and then as the new one, which can also finish.
  if (!db_) return false;
  auto path = TRY(db_->rotation_marker_path());
  const auto account = auth_ ? auth_->get_tolven_id() : std::nullopt;
  auto old = TRY(rotation::OldRecovery::read(path, password));
  if (old) {
    if (old->account != account) return fail("Rotation belongs to a different account");
    // After the commit request the backend may already have switched, and going forward takes the
    // new key, which the old password does not give.
    if (old->committing) return fail(std::string(rotation::kEnterNewPassword));
    // The marker is cleared only after the backend has agreed, so a failed request leaves it for
    // the next unlock.
    TRY(abort_uncommitted_request(old->request_id, old->rotation_id, old->secret));
    TRY(db_->pause_writes(false));
    TRY(rotation_clear_marker());
    LOG_INFO("[VaultRotation] Rotation aborted request_id:{} live data unchanged", old->request_id);
    return false;
  }
  auto loaded = TRY(rotation::recover_with_new_password(path, password));
  if (!loaded) return false;
  Transition t = std::move(*loaded);
  if (t.account != account) return fail("Rotation belongs to a different account");
  LOG_INFO("[VaultRotation] Recovering persisted transition committing:{} new_vault_id:{}", t.committing,
           t.meta.vault_id);
  // rotation_commit and rotation_abort take the change from the slot, so it has to be filled
  // before either is called below.
  rot_->set_transition(t);
  // The cloud's current vault id decides how the change ends. If it is the new id, the commit went
  // through and only the install is left. If it is the old id, the commit is sent again when it
  // had started, and aborted otherwise. A third id means that another change came later.
  auto reply = send_request_without_records(wire::SyncRequest::pull());
  if (!reply) return fail(reply.error().message());
  std::optional<VaultMeta> cloud;
  for (const auto& r : reply->data)
    if (const auto* p = r.as<wire::SyncActionResult::Pull>(); p && p->vault_meta) {
      cloud = p->vault_meta;
      break;
    }
  if (!cloud) return fail("Cannot reconcile cloud generation");
  if (auto a = accept_cloud_meta(*cloud); !a) return fail(a.error().message());
  if (cloud->vault_id == t.meta.vault_id) {
    TRY(apply_transition(t));
    return true;
  }
  if (cloud->vault_id == t.old_vault_id) {
    if (t.committing) {
      TRY(rotation_commit());
      return true;
    }
    TRY(rotation_abort());
    return false;
  }
  return fail("Another rotation superseded this transition; enter the latest password");
}

// ---- abort and quit ----

Status SyncService::abort_uncommitted_request(const std::string& request_id,
                                              const std::optional<std::string>& rotation_id, const std::string& secret,
                                              std::stop_token stop) {
  // A 404 counts as done: the backend no longer knows the request, which is all the caller wants.
  // The test searches the error text, so it depends on the wording "HTTP 404".
  auto gone = [](const Result<Json>& r) { return r || r.error().message.find("HTTP 404") != std::string::npos; };
  std::optional<std::string> rid = rotation_id;
  const Json secret_body = {{"secret", secret}};
  // With no id noted here, the status is asked, because a begin can have succeeded without its
  // reply arriving. A rotation that has begun must be aborted; a mere request is cancelled, unless
  // it has already ended.
  if (!rid) {
    if (!rotation::is_request_id(request_id)) return fail(std::string(rotation::kInvalidRequestId));
    auto st = rotation_post(request_suffix(request_id, "status"), secret_body, stop);
    if (!st) {
      if (gone(st)) return ok();
      return fail(st.error());
    }
    rid = text_member(*st, "rotation_id");
    if (!rid) {
      auto state = text_member(*st, "state");
      if (state == "expired" || state == "cancelled" || state == "rejected") return ok();
      auto c = rotation_post(request_suffix(request_id, "cancel"), secret_body, stop);
      if (gone(c)) return ok();
      return fail(c.error());
    }
  }
  auto a = rotation_post("abort", {{"rotation_id", *rid}, {"secret", secret}}, stop);
  if (gone(a)) return ok();
  return fail(a.error());
}

// Tells the backend first and cleans up locally after that. With no open change it succeeds, so it
// can be repeated. Once the commit has started it refuses, because the backend may already be on
// the new generation.
Status SyncService::rotation_abort(std::stop_token stop) {
  auto held = TRY(lock_op_until(stop));
  auto open = rot_->transition_copy();
  if (!open) return ok();
  if (open->committing) return fail("Commit started; only forward recovery is permitted");
  TRY(abort_uncommitted_request(open->request_id, open->rotation_id, open->secret, stop));
  // A quit that ran out of time leaves the rest for the recovery at the next unlock.
  if (stop.stop_requested()) return fail("Rotation network failure; retry to reconcile");
  rot_->set_transition(std::nullopt);
  if (db_) TRY(db_->pause_writes(false));
  // Cleared last: if the app ends before this line, the marker leads the next unlock through the
  // same abort, where a 404 from the backend counts as done.
  TRY(rotation_clear_marker());
  LOG_INFO("[VaultRotation] Rotation aborted request_id:{} live data unchanged", open->request_id);
  return ok();
}

void SyncService::drop_pending_transitions() {
  // Copied before the slot is emptied, because the decision about the marker below needs to know
  // whether the commit had started.
  auto open = rot_->transition_copy();
  rot_->set_transition(std::nullopt);
  {
    std::lock_guard lk(rot_->reset_mu);
    rot_->reset.reset();
  }
  if (!db_) return;
  // Failures are only logged from here on, so that one step that fails does not keep the next from
  // running.
  if (auto r = db_->pause_writes(false); !r)
    LOG_WARN("[VaultRotation] Writes not resumed after the dropped change error:{}", r.error().message);
  // The marker of a change whose commit had started is kept: the backend may have switched, and
  // the next unlock must be able to finish it.
  if (open && !open->committing)
    if (auto r = rotation_clear_marker(); !r)
      LOG_WARN("[VaultRotation] Marker of the dropped change kept error:{}", r.error().message);
  if (open) LOG_INFO("[VaultRotation] Pending change dropped request_id:{} committing:{}", open->request_id, open->committing);
}

void SyncService::cancel_rotation_on_quit(std::chrono::milliseconds limit) {
  // The two tasks may outlive this call after a timeout, so each holds a reference that keeps the
  // service alive.
  auto self = shared_from_this();
  (void)run_bounded(limit, [self](std::stop_token stop) { return self->reset_cancel(stop); });
  // The reset and the rotation each get the full limit, one after the other, so a limit of 2
  // seconds can delay the quit by about 4. Only the rotation leaves something to recover, as its
  // marker stays on disk.
  if (!run_bounded(limit, [self](std::stop_token stop) { return self->rotation_abort(stop); }))
    LOG_INFO("[VaultRotation] Quit cancellation deferred to recovery");
}

}  // namespace kt

// Following a generation change made on another device: the unlock of the local vault under
// the cached generation checks, and the receiver unlock that moves this device to the
// account's new generation (re-sealing the local data from the old key, or restoring from the
// cloud when no old key is at hand).
#include <filesystem>

#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/rotation/rotation_state.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/keychain_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

using rotation::Transition;

// "1 host", "2 identities": the kinds a restore would set aside, in the Sync screen's order.
std::string unsent_changes_text(const DatabaseService::UnsentChanges& u) {
  // One row of the message: a count with its singular and plural noun.
  struct Kind {
    std::int64_t n;
    const char* one;
    const char* many;
  };
  const Kind kinds[] = {{u.hosts, "host", "hosts"},
                        {u.groups, "group", "groups"},
                        {u.identities, "identity", "identities"},
                        {u.snippets, "snippet", "snippets"},
                        {u.notes, "note", "notes"}};
  // Kinds with a zero count are left out, and the comma goes in only once something precedes it: 1
  // host and 3 notes give "1 host, 3 notes".
  std::string what;
  for (const auto& k : kinds) {
    if (k.n == 0) continue;
    if (!what.empty()) what += ", ";
    what += fmt::format("{} {}", k.n, k.n == 1 ? k.one : k.many);
  }
  return fmt::format(
      "{} changes made on this device have not been sent. Enter the old password to keep them, or restore from the "
      "cloud without them. Not sent: {}.",
      u.total(), what);
}

}  // namespace

// Keeps only the keys of the pending entities. The rotation install receives this as a callback,
// and an error here is passed on to it instead of an empty set.
Result<std::set<std::string>> SyncService::queued_entity_keys() const {
  if (!db_) return fail("no database");
  std::set<std::string> out;
  for (const auto& [key, value] : TRY(db_->coverage_pending_entities())) out.insert(key);
  return out;
}

// Wraps the vault's install with clean-up for failure. The marker must outlive a failure that may
// have moved data, because it is what lets a later unlock finish the job.
Status SyncService::install_following(const VaultKey& old_key, const VaultKey& new_key, const wire::VaultMeta& meta) {
  auto installed = vault_->install_rotation(old_key, new_key, meta, [this] { return queued_entity_keys(); });
  if (installed || !db_) return installed;
  // If the file still opens with the old key, the re-keying did not take hold and the marker can
  // go. If it does not, the marker stays.
  if (db_->apply_key(old_key.db_key().span())) {
    if (auto cleared = rotation_clear_marker(); !cleared)
      LOG_WARN("[VaultRotation] Marker of a follow that moved nothing kept error:{}", cleared.error().message);
  }
  // The vault stays locked, and so does its file.
  if (auto r = db_->relock(); !r) LOG_WARN("[VaultRotation] relock after a failed follow error:{}", r.error().message);
  // The caller gets the install error itself; trouble in clearing the marker or relocking is only
  // logged.
  return installed;
}

Status SyncService::unlock_local_vault(std::string_view password) {
  if (!vault_) return fail(vault_errors::kLocked);
  // Held until the function returns, so the checks, the unlock and the state updates form one
  // operation.
  auto held = lock_op();
  if (auto e = enforce_cached_generation(); !e) return fail(e.error().message());
  // An error here ends the call before the password is tried, leaving the pending change to
  // unlock_rotated, which handles recovery first.
  TRY(ensure_no_local_transition());
  auto r = vault_->unlock(password);
  // Only missing local metadata leads to the cloud copy; other unlock errors go back to the caller
  // unchanged. The cached copy is preferred, and a fetch is made only when it is absent or not v2.
  if (!r && r.error().message == vault_errors::kLocalMetaMissing) {
    std::optional<VaultMeta> candidate = generation_state().cloud_vault_meta;
    if (!candidate || !candidate->is_v2()) {
      candidate = TRY(fetch_canonical_meta());
      if (candidate && !candidate->is_v2()) candidate.reset();
    }
    // With no v2 metadata there is nothing to check the password against, so the caller sees the
    // ordinary invalid password error.
    if (!candidate) return fail(vault_errors::kInvalidPassword);
    LOG_WARN("[VaultRotation] Local vault metadata missing, unlocking from cloud meta vault_id:{}",
             candidate->vault_id);
    TRY(vault_->unlock_existing_with_meta(*candidate, password));
    auto view = generation_state();
    view.account = auth_ ? auth_->get_tolven_id() : std::nullopt;
    view.session = auth_ ? auth_->get_session() : std::nullopt;
    view.cloud_vault_meta = *candidate;
    record_generation_state(std::move(view));
    mark_generation_updated_locally(next_generation_ticket());
  } else if (!r) {
    return r;
  }
  // With nothing cached, the metadata is taken from the cloud settings stored in the database. If
  // none is stored, the account and session are still recorded and the metadata stays empty.
  if (!generation_state().cloud_vault_meta) {
    std::optional<VaultMeta> meta;
    if (db_)
      if (auto s = db_->get_setting(kCloudSettingsKey); s && *s) meta = wire::extract_vault_meta(**s);
    auto view = generation_state();
    if (meta)
      if (auto a = accept_cloud_meta(*meta); !a) return fail(a.error().message());
    view.cloud_vault_meta = meta;
    view.account = auth_ ? auth_->get_tolven_id() : std::nullopt;
    view.session = auth_ ? auth_->get_session() : std::nullopt;
    record_generation_state(std::move(view));
  }
  // A vault without an id tries to take the cloud's. An error suspends the vault again and fails
  // the unlock; a plain false keeps it unlocked but flags that a password is required.
  if (!vault_->get_vault_id()) {
    if (auto cloud = generation_state().cloud_vault_meta) {
      auto adopted = vault_->try_adopt_cloud_vault_id(*cloud);
      if (!adopted) {
        TRY(vault_->suspend_for_rotation());
        return fail(adopted.error());
      }
      if (!*adopted) {
        auto view = generation_state();
        view.requires_password = true;
        record_generation_state(std::move(view));
      }
    }
  }
  // Repeated because the steps above may have recorded new metadata or set requires_password since
  // the first check.
  if (auto e = enforce_cached_generation(); !e) return fail(e.error().message());
  return ok();
}

// Tries the routes from least to most drastic: finish a change already in the marker, accept a
// file already under the new key, re-key from an old key, and last restore from the cloud. Success
// is reported as true, everything else as an error.
Result<bool> SyncService::unlock_rotated(std::string_view password, const std::optional<std::string>& old_password,
                                         bool remember, bool without_unsent) {
  if (TRY(recover_transition(password))) {
    TRY(finish_rotation());
    return true;
  }
  // A failed refresh is not fatal, since the cached metadata can still verify the password; the
  // call fails below only if none is cached.
  if (auto r = refresh_generation(); !r)
    LOG_INFO("[Vault] Receiver using cached verifier refresh_error:{}", to_string(r.error().code()));
  if (!vault_ || !db_) return fail(vault_errors::kLocked);
  {
    auto guard = local_transition_guard();
    auto meta = generation_state().cloud_vault_meta;
    if (!meta) return fail("Cloud verifier unavailable; reconnect to retrieve the current generation");
    if (auto a = accept_cloud_meta(*meta); !a) return fail(a.error().message());

    // Derived before the database is touched, so a password that does not fit the new generation
    // ends the call with the local data unchanged.
    auto new_key = TRY(VaultService::key_for_meta(*meta, password));
    bool moved = false;
    if (db_->apply_key(new_key.db_key().span())) {
      // Re-keyed by an earlier attempt: every value already opens with the new key.
      TRY(vault_->install_rotation(new_key, new_key, *meta, [this] { return queued_entity_keys(); }));
      moved = true;
    } else {
      // A key the vault already holds wins over the typed old password. An empty old password
      // counts as none given and leads to the restore.
      std::optional<VaultKey> old = vault_->receiver_old_key();
      if (!old && old_password && !old_password->empty()) old = TRY(vault_->local_key_for_password(*old_password));
      if (old) {
        // The old key must prove itself on the file before a marker is written, so a mistyped
        // password leaves no marker behind.
        if (!db_->apply_key(old->db_key().span()))
          return fail("Old password did not open this device; retry or leave it empty to restore from cloud");
        // The request id and secret stay empty, which marks this as a follower's record: there is
        // no request of this device's to cancel.
        Transition t;
        t.account = auth_ ? auth_->get_tolven_id() : std::nullopt;
        t.old_key = *old;
        t.new_key = new_key;
        t.meta = *meta;
        if (auto cfg = db_->public_vault_config()) t.old_meta = cfg->meta();
        t.old_vault_id = vault_->get_vault_id().value_or("");
        t.committing = true;
        // The marker must be on disk before re-keying starts. If the process ends in between, the
        // next call finds it through recover_transition and finishes.
        TRY(persist_transition(t));
        TRY(install_following(*old, new_key, *meta));
        auto path = TRY(db_->rotation_marker_path());
        std::error_code ec;
        // A marker that is already gone does not set the error code, so only a real failure to
        // remove it is reported.
        std::filesystem::remove(path, ec);
        if (ec) return fail(ec.message());
        moved = true;
      }
    }
    if (!moved) {
      // The restore sets this file aside for an empty one: what it holds that the cloud has
      // not got is the person's, and goes only by their choice.
      const auto unsent = db_->unsent_summary();
      // With 4 unsent changes the first call is refused with their list; calling again with
      // without_unsent set goes on to the restore.
      if (unsent && unsent->total() > 0 && !without_unsent) {
        LOG_INFO("[Vault] Receiver restore refused unsent:{}", unsent->total());
        return fail(unsent_changes_text(*unsent));
      }
      const bool rebuilt = TRY(vault_->unlock_with_cloud_meta(*meta, password, 15));
      LOG_INFO("[Vault] Receiver restored from the cloud rebuilt:{} unsent_set_aside:{}", rebuilt,
               unsent ? unsent->total() : 0);
    }
    // Reached only after one of the routes has succeeded, so a failed attempt does not clear the
    // password requirement or alter the keychain.
    auto view = generation_state();
    view.requires_password = false;
    record_generation_state(std::move(view));
    mark_generation_updated_locally(next_generation_ticket());
    if (keychain_) {
      if (remember)
        TRY(keychain_->set_password(password));
      else
        TRY(keychain_->delete_password());
    }
  }
  // VaultRotated means the generation has changed yet again, so this unlock cannot count as done.
  // Other pull errors leave the vault unlocked and the pull for later.
  if (auto p = pull_after_rotation(); !p) {
    if (p.error().code() == wire::SyncErrorCode::VaultRotated) return fail(p.error().message());
    LOG_INFO("[Vault] Receiver unlocked with pull deferred error:{}", to_string(p.error().code()));
  } else {
    emit("sync:pullCompleted", nullptr);
  }
  return true;
}

}  // namespace kt

namespace kt {

// True only when the stored password was deleted. The metadata is fetched before the lock is
// taken, so the vault's state is checked afterwards, when another unlock may already have
// succeeded.
Result<bool> SyncService::forget_remembered_if_dead() {
  if (!keychain_) return false;
  auto canonical = fetch_canonical_meta();
  auto held = lock_op();
  if ((vault_ && vault_->is_unlocked()) || generation_state().requires_password) return false;
  if (!canonical || !*canonical) {
    LOG_INFO("[VaultRotation] Remembered password kept reason:generation_unknown");
    return false;
  }
  bool forgotten = false;
  if (auto pw = keychain_->get_password()) {
    // Tested against the account's current metadata, not the local copy: a password that still
    // opens the current generation is worth keeping even if the local unlock failed.
    auto key = VaultService::key_for_meta(**canonical, pw->view());
    // Only a plain refusal proves the password dead.
    if (!key && key.error().message == vault_errors::kInvalidPassword) {
      TRY(keychain_->delete_password());
      forgotten = true;
    }
  }
  LOG_INFO("[VaultRotation] Remembered password {} after failed startup unlock", forgotten ? "forgotten" : "kept");
  return forgotten;
}

Status SyncService::resolve_quarantine(bool requeue) {
  if (auto r = refresh_generation(); !r) return fail(r.error().message());
  {
    auto held = lock_op();
    if (auto w = ensure_generation_writable(); !w) return fail(w.error().message());
    if (!vault_) return fail(vault_errors::kLocked);
    // The key itself is not used; the call is here for its error, which stops the change before
    // the quarantine is touched.
    TRY(vault_->key_snapshot());
    if (!db_) return fail("no database");
    TRY(db_->resolve_rotation_quarantine(requeue));
  }
  // Runs after the lock's block has closed. If the pull fails, the caller gets an error although
  // the quarantine has already been resolved.
  if (!requeue)
    if (auto p = pull_after_rotation(); !p) return fail(p.error().message());
  emit("sync:pullCompleted", nullptr);
  return ok();
}

}  // namespace kt

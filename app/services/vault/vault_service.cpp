/*
 * Holds the vault's key, configuration and status in memory and keeps them in step with the local
 * database, which is encrypted under a key taken from the vault key. A password becomes a key
 * through the legacy or the version 2 routines; the database then has to accept that key or be
 * encrypted with it before the vault counts as unlocked. install_mu_ serialises installs, locks
 * and reloads, while a reader-writer mutex per field guards short reads and writes. Key derivation
 * is slow and runs before install_mu_ is taken, so status and meta checks are repeated under it.
 */
#include "app/services/vault/vault_service.hpp"

#include <chrono>
#include <system_error>

#include "app/services/database/database.hpp"
#include "app/services/vault/password_policy.hpp"
#include "app/services/vault/vault_format_floor.hpp"
#include "app/services/vault/vault_legacy.hpp"
#include "kt/runtime/clock.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().wall_now().time_since_epoch()).count();
}

bool is_wrong_key(const Error& e) { return e.code == kWrongKeyCode; }

// Names one credential field: id h1 and field password give hosts, h1 and the path ssh_config,
// password.
Coord host_coord(std::string_view host_id, const char* field) {
  return Coord::make("hosts", std::string(host_id), {"ssh_config", field});
}

}  // namespace

std::string_view to_string(VaultStatus s) {
  switch (s) {
    case VaultStatus::NotSetup: return "not_setup";
    case VaultStatus::Locked: return "locked";
    case VaultStatus::Unlocked: break;
  }
  return "unlocked";
}

// ---- construction and loading -------------------------------------------------------------

VaultService::VaultService(std::shared_ptr<DatabaseService> db) : db_(std::move(db)) {
  // No lock is needed, as no other thread can hold the object yet. key_ stays empty, so even a
  // vault with a stored configuration starts out locked.
  auto [config, status] = load_config_from_db(*db_);
  config_ = std::move(config);
  status_ = status;
}

// A file that cannot be read without its key counts as locked with no configuration, since the row
// lies inside it; unlock then works from the public configuration or from the key alone. A
// readable file with a row is locked as well, because finding the configuration yields no key.
std::pair<std::optional<VaultConfig>, VaultStatus> VaultService::load_config_from_db(DatabaseService& db) {
  if (!db.is_accessible()) {
    LOG_INFO("[Vault] DB unreadable (likely SQLCipher-encrypted) status:locked");
    return {std::nullopt, VaultStatus::Locked};
  }
  auto row = db.get_vault_config();
  if (!row) {
    LOG_WARN("[Vault] Failed to load vault config from DB error:{}", row.error().message);
    return {std::nullopt, VaultStatus::NotSetup};
  }
  if (*row) {
    LOG_INFO("[Vault] Loaded vault config from DB status:locked");
    return {std::move(*row), VaultStatus::Locked};
  }
  LOG_INFO("[Vault] No vault config in DB status:not_setup");
  return {std::nullopt, VaultStatus::NotSetup};
}

// Holds install_mu_ throughout, so no unlock or rotation can install a key between the steps. Each
// field mutex is released before the next is taken, so readers may briefly see the new
// configuration beside the old key.
void VaultService::reload_from_db() {
  std::lock_guard install(install_mu_);
  {
    std::unique_lock lk(old_key_mu_);
    old_key_.reset();
  }
  auto [config, status] = load_config_from_db(*db_);
  {
    std::unique_lock lk(config_mu_);
    config_ = std::move(config);
  }
  {
    std::unique_lock lk(status_mu_);
    status_ = status;
  }
  {
    std::unique_lock lk(key_mu_);
    key_.reset();
  }
  LOG_INFO("[Vault] Reloaded vault config from per-user DB");
}

// ---- state queries ------------------------------------------------------------------------

bool VaultService::is_unlocked() const {
  std::shared_lock lk(key_mu_);
  return key_.has_value();
}

VaultStatus VaultService::status() const {
  std::shared_lock lk(status_mu_);
  return status_;
}

// Returns a copy, so the caller can seal or open without holding key_mu_, and a lock() that comes
// meanwhile does not disturb the work in hand.
Result<VaultKey> VaultService::key_snapshot() const {
  std::shared_lock lk(key_mu_);
  if (!key_) return fail(vault_errors::kLocked);
  return *key_;
}

std::optional<std::uint32_t> VaultService::key_format() const {
  std::shared_lock lk(key_mu_);
  if (!key_) return std::nullopt;
  return key_->format();
}

std::optional<VaultConfig> VaultService::config() const {
  std::shared_lock lk(config_mu_);
  return config_;
}

// The configuration in memory wins; the public one serves while config_ is empty or has no id, as
// when the row is still hidden in an encrypted file.
std::optional<std::string> VaultService::get_vault_id() const {
  std::shared_lock lk(config_mu_);
  if (config_ && config_->vault_id) return config_->vault_id;
  if (auto pub = db_->public_vault_config()) return pub->vault_id;
  return std::nullopt;
}

std::optional<std::string> VaultService::get_verifier() const {
  std::shared_lock lk(config_mu_);
  if (!config_) return std::nullopt;
  return config_->verifier;
}

// Saves a changed copy first and replaces config_ afterwards, so a failed save leaves memory as it
// was.
Status VaultService::set_vault_id(const std::string& vault_id) {
  std::optional<VaultConfig> copy = config();
  if (!copy) return fail("Vault not set up");
  copy->vault_id = vault_id;
  if (auto saved = db_->save_vault_config(*copy); !saved)
    return failf("Failed to persist vault_id: {}", saved.error().message);
  std::unique_lock lk(config_mu_);
  config_ = std::move(copy);
  return ok();
}

// Mints an id only when neither source of get_vault_id has one. Storing it needs config_, so with
// no configuration in memory this fails rather than return an id that was not saved.
Result<std::string> VaultService::ensure_vault_id() {
  if (auto id = get_vault_id()) return *id;
  auto id = TRY(vault_crypto_v2::new_uuid_v4());
  TRY(set_vault_id(id));
  LOG_INFO("[Vault] Backfilled vault_id during ensure (legacy upgrade)");
  return id;
}

// An id is ensured first because a configuration without one gives no meta. The public
// configuration can satisfy that step while config_ is empty, and then the check below still
// fails.
Result<VaultMeta> VaultService::local_meta() {
  TRY(ensure_vault_id());
  std::shared_lock lk(config_mu_);
  if (!config_) return fail("Local vault not set up");
  auto meta = config_->meta();
  if (!meta) return fail("Local vault not set up");
  return std::move(*meta);
}

Result<std::filesystem::path> VaultService::floor_path() const {
  auto p = TRY(db_->vault_floor_path());
  return std::filesystem::path(p);
}

// The methods that install a given meta call this before they touch the database, so a refused
// generation leaves key, file and configuration alone.
Status VaultService::accept_meta(const VaultMeta& meta) const {
  auto path = TRY(floor_path());
  if (auto r = vault_format_floor::accept(path, meta); !r) return fail(r.error().message);
  return ok();
}

// Reduces the format to 1 or 2: format 0 with verifier_v 1 gives 1, format 1 with verifier_v 2
// gives 2. kdf and wrapped_dek go along because a later unlock rebuilds the meta from this
// configuration. created_at is the time of this call, not a value from the meta.
VaultConfig VaultService::config_for(const VaultMeta& meta, std::uint32_t timeout_minutes) {
  VaultConfig c;
  c.verifier = meta.verifier;
  c.vault_id = meta.vault_id;
  c.timeout_minutes = timeout_minutes;
  c.created_at = now_ms();
  c.format = meta.format >= 2 || meta.verifier_v >= 2 ? 2 : 1;
  c.kdf = meta.kdf;
  c.wrapped_dek = meta.wrapped_dek;
  return c;
}

// Decides by proof: the salt is fixed, so the same password gives the same legacy key, and a held
// key that opens the cloud verifier to the fixed text fits the cloud vault too. Returns false when
// the generation or the held key is not legacy, or when the verifier does not open to that text; a
// locked vault is an error if the generation is legacy.
Result<bool> VaultService::try_adopt_cloud_vault_id(const VaultMeta& cloud) {
  TRY(accept_meta(cloud));
  if (!(cloud.verifier_v == 1 && cloud.format < 2)) return false;
  auto key = TRY(key_snapshot());
  if (!key.is_legacy()) return false;
  auto opened = vault_legacy::decrypt_with_key(cloud.verifier, key.material());
  if (!opened || !vault_legacy::is_verifier_text(*opened)) return false;
  TRY(set_vault_id(cloud.vault_id));
  LOG_INFO("[Vault] Adopted cloud vault_id during unlock vault_id:{}", cloud.vault_id);
  return true;
}

// ---- values -------------------------------------------------------------------------------

Result<std::string> VaultService::seal(std::string_view plaintext, const Coord& coord) const {
  auto key = TRY(key_snapshot());
  return key.seal(plaintext, coord);
}

Result<std::string> VaultService::open(std::string_view value, const Coord& coord) const {
  auto key = TRY(key_snapshot());
  return key.open(value, coord);
}

// Gives nothing for plain text, for a locked vault and for a value that does not open; the caller
// then keeps the stored text. The key comes as a Result so that one snapshot, or one failure to
// get it, can serve many fields.
std::optional<std::string> VaultService::open_host_credential(const Result<VaultKey>& key, std::string_view stored,
                                                              std::string_view host_id, const char* field) {
  if (!is_vault_encrypted(stored)) return std::nullopt;
  if (!key) {
    LOG_DEBUG("[Vault] decrypt_credential skipped: vault locked");
    return std::nullopt;
  }
  auto opened = key->open(stored, host_coord(host_id, field));
  if (!opened) {
    LOG_WARN("[Vault] decrypt_credential failed error:{}", opened.error().message);
    return std::nullopt;
  }
  return std::move(*opened);
}

namespace {

// Each field stands alone: one that fails keeps its sealed text and the others are still opened.
// With an opened password and a passphrase that failed, the result is true, because something is
// still sealed.
bool open_in_place(const Result<VaultKey>& key, std::string_view host_id, std::optional<std::string>& password,
                   std::optional<std::string>& private_key, std::optional<std::string>& passphrase) {
  auto one = [&](std::optional<std::string>& field, const char* name) {
    if (!field) return;
    if (auto opened = VaultService::open_host_credential(key, *field, host_id, name)) field = std::move(*opened);
  };
  one(password, "password");
  one(private_key, "private_key");
  one(passphrase, "passphrase");
  auto sealed = [](const std::optional<std::string>& f) { return f && is_vault_encrypted(*f); };
  return sealed(password) || sealed(private_key) || sealed(passphrase);
}

}  // namespace

bool VaultService::decrypt_host_credentials(const std::string& host_id, std::optional<std::string>& password,
                                            std::optional<std::string>& private_key,
                                            std::optional<std::string>& passphrase) const {
  const auto sealed = [](const std::optional<std::string>& f) { return f && is_vault_encrypted(*f); };
  // The key is only looked up when something is sealed.
  if (!sealed(password) && !sealed(private_key) && !sealed(passphrase)) return false;
  return open_in_place(key_snapshot(), host_id, password, private_key, passphrase);
}

Host VaultService::decrypt_host_credentials(Host host) const {
  return open_host_credentials(key_snapshot(), std::move(host));
}

// Takes the key from outside, so a caller with many hosts can open them all with one snapshot.
// credentials_locked tells whoever reads the host that a field still holds sealed text.
Host VaultService::open_host_credentials(const Result<VaultKey>& key, Host host) {
  auto& c = host.ssh_config;
  host.credentials_locked = open_in_place(key, host.id, c.password, c.private_key, c.passphrase);
  return host;
}

// ---- legacy routines ----------------------------------------------------------------------

Result<SecretBytes> VaultService::derive_key_static(std::string_view password) {
  return vault_legacy::derive_key(password);
}
Result<std::string> VaultService::encrypt_with_key_static(std::string_view plaintext, const SecretBytes& key) {
  return vault_legacy::encrypt_with_key(plaintext, key);
}
Result<std::string> VaultService::decrypt_with_key_static(std::string_view body, const SecretBytes& key) {
  return vault_legacy::decrypt_with_key(body, key);
}

// ---- deriving keys ------------------------------------------------------------------------

Result<VaultKey> VaultService::key_for_meta(const VaultMeta& meta, std::string_view password) {
  // The pairs must match: verifier_v 2 goes with format 2, verifier_v 1 with format 0 or 1. A
  // mixed pair such as verifier_v 1 with format 2 reaches the error at the end without any
  // derivation.
  if (meta.verifier_v == 2 && meta.format == 2) return vault_crypto_v2::unlock_generation(password, meta);
  if (meta.verifier_v == 1 && meta.format <= 1) {
    auto key = TRY(vault_legacy::derive_key(password));
    // Deriving succeeds for a wrong password too, so the verifier is what tells: it must open and
    // hold the fixed text.
    auto opened = vault_legacy::decrypt_with_key(meta.verifier, key);
    if (!opened || !vault_legacy::is_verifier_text(*opened)) return fail(vault_errors::kInvalidPassword);
    return VaultKey::legacy(std::move(key));
  }
  return fail("Unsupported cloud vault verifier version");
}

// Does not prove a legacy password: a wrong one simply gives another key, and the caller has to
// compare it. The configuration is copied under the lock, which is released before the slow
// derivation.
Result<VaultKey> VaultService::local_key_for_password(std::string_view password) const {
  std::optional<VaultConfig> cfg;
  {
    std::shared_lock lk(config_mu_);
    cfg = config_ ? config_ : db_->public_vault_config();
  }
  if (cfg && cfg->format >= 2) {
    if (auto meta = cfg->meta()) return vault_crypto_v2::unlock_generation(password, *meta);
  }
  auto key = TRY(vault_legacy::derive_key(password));
  return VaultKey::legacy(std::move(key));
}

// Compares whole keys, so no verifier is needed on the legacy path. A locked vault is an error,
// while a key that cannot be derived counts as no match.
Result<bool> VaultService::password_matches_unlocked(std::string_view password) const {
  auto held = TRY(key_snapshot());
  auto derived = local_key_for_password(password);
  if (!derived) return false;
  return *derived == held;
}

// ---- installs -----------------------------------------------------------------------------

bool VaultService::holds(const VaultKey& key) const {
  std::shared_lock lk(key_mu_);
  return key_ && *key_ == key;
}

// Called with install_mu_ held, once the database work has succeeded. The status comes last, so
// the key is already there when this call turns it to Unlocked. An empty config leaves config_ as
// it is. The three locks are taken in turn and do not overlap.
void VaultService::hold(VaultKey key, std::optional<VaultConfig> config) {
  {
    std::unique_lock lk(key_mu_);
    key_ = std::move(key);
  }
  if (config) {
    std::unique_lock lk(config_mu_);
    config_ = std::move(config);
  }
  std::unique_lock lk(status_mu_);
  status_ = VaultStatus::Unlocked;
}

Status VaultService::open_with_key(VaultKey key, VaultConfig config) {
  std::lock_guard install(install_mu_);
  return open_with_key_locked(std::move(key), std::move(config));
}

// Expects install_mu_ to be held. Three routes lead to hold: the key is already installed, the
// file is still plaintext and gets encrypted, or the file is encrypted and has to accept the key.
// A key the file refuses is an error here, whereas persist_unlock_state_locked replaces the file.
Status VaultService::open_with_key_locked(VaultKey key, VaultConfig config) {
  auto meta = config.meta();
  if (!meta) return fail("Vault generation has no id");
  TRY(accept_meta(*meta));
  const SecretBytes dbk = key.db_key();
  if (holds(key)) {
    // Unlocked with this very key already (a second unlock that waited for the first): the
    // database is keyed with it.
    TRY(db_->save_vault_config(config));
  } else if (db_->is_accessible()) {
    // The row is written while the file is still plain, so it is in place when the encryption
    // starts.
    TRY(db_->save_vault_config(config));
    if (auto r = db_->migrate_to_encrypted(dbk.span()); !r)
      return failf("Failed to encrypt local DB: {}", r.error().message);
  } else {
    // An encrypted file takes no writes before its key is applied, and a refused key returns here
    // before the configuration is saved.
    TRY(db_->apply_key(dbk.span()));
    TRY(db_->save_vault_config(config));
  }
  hold(std::move(key), std::move(config));
  LOG_INFO("[Vault] Vault unlocked format:2");
  return ok();
}

Status VaultService::set_aside_mismatched_db() {
  // The old file may hold rows not yet synced: keep it (with its WAL) under another name.
  const std::string path = db_->path();
  // Each part keeps its ending behind the new name, because SQLite looks for the log under the
  // database's full name plus -wal. At time 1700, x.db becomes x.db followed by kMismatchSuffix
  // and 1700, and its log gets the same name with -wal after it.
  const std::string aside = path + kMismatchSuffix + std::to_string(now_ms());
  for (const char* ext : {"", "-wal", "-shm", ".unsent"}) {
    std::error_code ec;
    const std::filesystem::path from = path + ext;
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::rename(from, aside + ext, ec);
    if (ec) return failf("Failed to set aside the mismatched local DB: {}", ec.message());
  }
  LOG_WARN("[Vault] Mismatched local DB kept as {}", aside);
  return ok();
}

Result<bool> VaultService::persist_unlock_state(VaultKey key, const VaultMeta& meta, std::uint32_t timeout_minutes) {
  std::lock_guard install(install_mu_);
  auto r = TRY(persist_unlock_state_locked(std::move(key), meta, timeout_minutes));
  return r.first;
}

// Runs with install_mu_ held, so create_vault can repeat its status check and install in one step.
// The bool is true when the local file was replaced by a fresh one; the configuration is the one
// saved.
Result<std::pair<bool, VaultConfig>> VaultService::persist_unlock_state_locked(VaultKey key, const VaultMeta& meta,
                                                                               std::uint32_t timeout_minutes) {
  TRY(accept_meta(meta));
  VaultConfig config = config_for(meta, timeout_minutes);
  // A legacy verifier is sealed anew with the key being installed, so the stored one opens under
  // this key whatever text the meta carried.
  if (key.is_legacy()) config.verifier = TRY(vault_legacy::make_verifier(key.material()));
  const SecretBytes dbk = key.db_key();
  bool rebuilt = false;
  auto save = [&]() -> Status {
    if (auto r = db_->save_vault_config(config); !r) return failf("Failed to save vault config: {}", r.error().message);
    return ok();
  };
  if (holds(key)) {
    TRY(save());
  } else if (db_->is_accessible()) {
    TRY(save());
    LOG_INFO("[Vault] Migrating plaintext DB to SQLCipher (cloud-first unlock)");
    if (auto r = db_->migrate_to_encrypted(dbk.span()); !r)
      return failf("Failed to encrypt local DB: {}", r.error().message);
  } else if (auto applied = db_->apply_key(dbk.span()); applied) {
    TRY(save());
  } else if (is_wrong_key(applied.error())) {
    // Reached only for a wrong key; other failures to apply it end in the last branch with the
    // file left in place. The old file is moved away before a fresh one is made, and the row is
    // saved before the new file is encrypted.
    LOG_WARN("[Vault] Local DB key mismatch after cloud verifier passed \u2014 rebuilding mirror");
    TRY(set_aside_mismatched_db());
    TRY(db_->recreate_fresh());
    TRY(save());
    if (auto r = db_->migrate_to_encrypted(dbk.span()); !r)
      return failf("Failed to encrypt rebuilt DB: {}", r.error().message);
    rebuilt = true;
  } else {
    return failf("Failed to key local DB: {}", applied.error().message);
  }
  hold(std::move(key), config);
  LOG_INFO("[Vault] Vault unlocked (cloud-first) rebuilt:{}", rebuilt);
  return std::pair<bool, VaultConfig>{rebuilt, std::move(config)};
}

// Checks the meta before the costly derivation; open_with_key checks it again under install_mu_. A
// local file under another key makes this fail and is not replaced.
Status VaultService::unlock_existing_with_meta(const VaultMeta& meta, std::string_view password) {
  TRY(accept_meta(meta));
  auto key = TRY(key_for_meta(meta, password));
  return open_with_key(std::move(key), config_for(meta, 15));
}

// Differs from unlock_existing_with_meta when the local file is under another key: here it is set
// aside, a fresh one is made and the result is true.
Result<bool> VaultService::unlock_with_cloud_meta(const VaultMeta& meta, std::string_view password,
                                                  std::uint32_t timeout_minutes) {
  TRY(accept_meta(meta));
  auto key = TRY(key_for_meta(meta, password));
  return persist_unlock_state(std::move(key), meta, timeout_minutes);
}

// Replaces the local database outright: the key is not tried on the old file, and
// set_aside_mismatched_db is not called. That is why the meta has to be accepted first.
Status VaultService::install_reset_generation(VaultKey key, const VaultMeta& meta, std::uint32_t timeout_minutes) {
  std::lock_guard install(install_mu_);
  TRY(accept_meta(meta));
  TRY(db_->recreate_fresh());
  VaultConfig config = config_for(meta, timeout_minutes);
  if (auto r = db_->save_vault_config(config); !r) return failf("Failed to save vault config: {}", r.error().message);
  if (auto r = db_->migrate_to_encrypted(key.db_key().span()); !r)
    return failf("Failed to encrypt fresh DB: {}", r.error().message);
  hold(std::move(key), std::move(config));
  LOG_INFO("[Vault] Reset generation installed; fresh DB encrypted");
  return ok();
}

// Moves the key aside instead of dropping it, so receiver_old_key() can still supply it for
// re-wrapping the values. The vault counts as locked from then on, and a failed relock is
// returned, unlike in lock().
Status VaultService::suspend_for_rotation() {
  std::lock_guard install(install_mu_);
  std::optional<VaultKey> taken;
  {
    std::unique_lock lk(key_mu_);
    taken = std::move(key_);
    // A moved-from optional still counts as holding a value; without the reset is_unlocked() would
    // go on returning true.
    key_.reset();
  }
  // A second call finds no key and must not overwrite the old one kept by the first.
  if (taken) {
    std::unique_lock lk(old_key_mu_);
    old_key_ = std::move(taken);
  }
  {
    std::unique_lock lk(status_mu_);
    status_ = VaultStatus::Locked;
  }
  return db_->relock();
}

// Empty unless suspend_for_rotation() has kept a key; lock(), reload_from_db() and a finished
// install_rotation() drop it.
std::optional<VaultKey> VaultService::receiver_old_key() const {
  std::shared_lock lk(old_key_mu_);
  return old_key_;
}

// Moves the database from the old key to the new one and can be run again after an interruption.
// If the new key does not open the file, the old one does, the re-wrap is tried out and the file
// is re-keyed. Then the values are re-wrapped, the configuration is stored and memory changes at
// the very end, so an earlier error leaves config_, key_ and status_ as they were.
Status VaultService::install_rotation(const VaultKey& old_key, VaultKey new_key, const VaultMeta& new_meta,
                                      const KeptEntities& kept_entities) {
  std::lock_guard install(install_mu_);
  TRY(accept_meta(new_meta));
  // The install goes through whatever a queued edit holds: one that does not read stays as it
  // is, listed as damaged with Drop, instead of keeping the device off the new generation.
  constexpr auto kKeep = DatabaseService::DamagedQueued::Keep;
  const SecretBytes new_dbk = new_key.db_key();
  const SecretBytes old_dbk = old_key.db_key();
  // A file that accepts the new key was re-keyed by an earlier run, so the trial and the re-key
  // are skipped. Only a wrong key leads on to the old one; another error does not tell which key
  // the file has.
  if (auto applied = db_->apply_key(new_dbk.span()); !applied) {
    if (!is_wrong_key(applied.error())) return fail(applied.error().message);
    TRY(db_->apply_key(old_dbk.span()));
    // Nothing is re-keyed before every value is known to re-wrap: a file under the new key
    // with values that will not move could be opened by no password at all.
    const auto kept = kept_entities ? TRY(kept_entities()) : std::set<std::string>{};
    // The pass with true is the trial; the one with false below does the moving.
    TRY(db_->rewrap_vault_fields(old_key, new_key, true, kept, kKeep));
    TRY(db_->rekey(old_dbk.span(), new_dbk.span()));
  }
  // Asked afresh after the re-key, with its error held in the Result instead of returned by TRY:
  // leaving here would keep the file under the new key with its values under the old.
  const auto kept = kept_entities ? kept_entities() : Result<std::set<std::string>>(std::set<std::string>{});
  Status rewrapped =
      kept ? db_->rewrap_vault_fields(old_key, new_key, false, *kept, kKeep) : Status(std::unexpected(kept.error()));
  if (!rewrapped) {
    // The pass is one transaction, so its failure left every value under the old key: the
    // file goes back under it too (also when an earlier run re-keyed it), and opens as before.
    if (!(old_key == new_key))
      if (auto back = db_->rekey(new_dbk.span(), old_dbk.span()); !back)
        LOG_WARN("[Vault] re-key not undone after a failed re-wrap error:{}", back.error().message);
    // The caller gets the reason for the failed re-wrap, also when undoing the re-key failed and
    // was just logged.
    return rewrapped;
  }
  TRY(db_->quarantine_rotation_queues());
  VaultConfig config = config_for(new_meta, 15);
  TRY(db_->save_vault_config(config));
  {
    std::unique_lock lk(config_mu_);
    config_ = std::move(config);
  }
  {
    std::unique_lock lk(key_mu_);
    key_ = std::move(new_key);
  }
  {
    std::unique_lock lk(old_key_mu_);
    old_key_.reset();
  }
  std::unique_lock lk(status_mu_);
  status_ = VaultStatus::Unlocked;
  return ok();
}

// ---- create, unlock, lock -----------------------------------------------------------------

Result<VaultConfig> VaultService::create_vault(std::string_view password, std::uint32_t timeout_minutes) {
  // A refused password costs no derivation. The floor read next chooses the format: 2 or more
  // mints a version 2 generation, anything lower creates a legacy vault.
  TRY(password_policy::check(password));
  auto path = TRY(floor_path());
  const std::uint32_t floor = TRY(vault_format_floor::read(path));

  // Creation over an existing vault would re-key or replace it: refuse it outright. The key is
  // derived before the install mutex is taken (no vault lock is held during derivation); the
  // check is made again under the mutex, so two creations cannot race.
  if (status() != VaultStatus::NotSetup) return fail(vault_errors::kAlreadySetUp);
  if (floor >= 2) {
    auto gen = TRY(vault_crypto_v2::mint_generation(password));
    std::lock_guard install(install_mu_);
    if (status() != VaultStatus::NotSetup) return fail(vault_errors::kAlreadySetUp);
    // The configuration that was stored, so that the caller sees the stored created_at.
    auto persisted = TRY(persist_unlock_state_locked(std::move(gen.key), gen.meta, timeout_minutes));
    return std::move(persisted.second);
  }

  auto key = TRY(vault_legacy::derive_key(password));
  std::lock_guard install(install_mu_);
  if (status() != VaultStatus::NotSetup) return fail(vault_errors::kAlreadySetUp);
  VaultConfig config;
  config.verifier = TRY(vault_legacy::make_verifier(key));
  config.timeout_minutes = timeout_minutes;
  config.created_at = now_ms();
  config.vault_id = TRY(vault_crypto_v2::new_uuid_v4());
  // This 0 and the 1 from config_for are both below 2, so unlock() takes the legacy path for
  // either.
  config.format = 0;
  if (auto r = db_->save_vault_config(config); !r) return failf("Failed to save vault config: {}", r.error().message);
  // The legacy key itself encrypts the file, which is why unlock() can try a derived key on it
  // without any stored configuration.
  if (auto r = db_->migrate_to_encrypted(key.span()); !r)
    return failf("Failed to encrypt local DB: {}", r.error().message);
  hold(VaultKey::legacy(std::move(key)), config);
  LOG_INFO("[Vault] Vault created and local DB encrypted");
  return config;
}

// Works from what is stored on this device. With a configuration the password is checked against
// it; without one, a legacy key is proved by opening the file itself.
Status VaultService::unlock(std::string_view password) {
  std::optional<VaultConfig> cfg = config();
  if (!cfg) {
    auto pub = db_->public_vault_config();
    // A public configuration is taken over only from format 2 up, where unlocking needs the stored
    // meta. A legacy one is left out, because the password alone gives the key and the file can
    // test it.
    if (pub && pub->format >= 2) cfg = std::move(pub);
  }

  if (cfg && cfg->format >= 2) {
    auto meta = cfg->meta();
    if (!meta) return fail("Vault generation has no id");
    auto key = TRY(vault_crypto_v2::unlock_generation(password, *meta));
    return open_with_key(std::move(key), std::move(*cfg));
  }

  auto key = TRY(vault_legacy::derive_key(password));
  std::lock_guard install(install_mu_);
  // True when, for example, a second unlock waited for the first: the file is keyed already and is
  // neither migrated nor keyed again, but a verifier in memory is still checked.
  const bool already = holds(VaultKey::legacy(key));
  if (cfg && already) {
    auto opened = TRY(vault_legacy::decrypt_with_key(cfg->verifier, key));
    if (!vault_legacy::is_verifier_text(opened)) return fail(vault_errors::kInvalidPassword);
  } else if (cfg) {
    auto opened = TRY(vault_legacy::decrypt_with_key(cfg->verifier, key));
    if (!vault_legacy::is_verifier_text(opened)) return fail(vault_errors::kInvalidPassword);
    // A file that is readable without a key is still plaintext, so the proven key encrypts it;
    // otherwise the file has to accept that key.
    if (db_->is_accessible()) {
      LOG_INFO("[Vault] Upgrading plaintext DB to SQLCipher with vault key");
      if (auto r = db_->migrate_to_encrypted(key.span()); !r)
        return failf("Failed to encrypt local DB: {}", r.error().message);
    } else {
      TRY(db_->apply_key(key.span()));
      // Only a read that succeeds and finds no row leads to a new save; a failed read is not taken
      // for a missing row.
      if (auto row = db_->get_vault_config(); row && !*row) {
        if (auto r = db_->save_vault_config(*cfg); !r)
          return failf("Failed to re-persist vault config: {}", r.error().message);
        LOG_WARN("[Vault] vault_config row missing in keyed DB \u2014 re-persisted in-memory config");
      }
    }
  } else if (!already) {
    if (auto applied = db_->apply_key(key.span()); !applied) {
      // A refused key is reported as a wrong password if a public configuration exists. Without
      // one there is nothing to check the password against, so the error names the missing
      // metadata.
      if (is_wrong_key(applied.error()))
        return fail(db_->has_public_vault_config() ? vault_errors::kInvalidPassword : vault_errors::kLocalMetaMissing);
      return fail(applied.error().message);
    }
    auto row = db_->get_vault_config();
    if (!row) return failf("Failed to read vault config after unlock: {}", row.error().message);
    if (*row) {
      std::unique_lock lk(config_mu_);
      config_ = std::move(*row);
    } else {
      VaultConfig rebuilt;
      // The file opened under this key, which proves it, so a verifier can be sealed from it. The
      // vault id is left unset; ensure_vault_id() can supply one later.
      rebuilt.verifier = TRY(vault_legacy::make_verifier(key));
      rebuilt.timeout_minutes = 15;
      rebuilt.created_at = now_ms();
      rebuilt.format = 0;
      if (auto r = db_->save_vault_config(rebuilt); !r)
        return failf("Failed to rebuild vault config: {}", r.error().message);
      {
        // The scope ends before config() below takes the same mutex, which is not recursive.
        std::unique_lock lk(config_mu_);
        config_ = std::move(rebuilt);
      }
      LOG_WARN("[Vault] vault_config row missing in keyed DB \u2014 rebuilt from the proven key");
    }
  }
  if (auto held = config()) TRY(db_->save_vault_config(*held));
  // No configuration is passed, so config_ keeps what the branches above left there.
  hold(VaultKey::legacy(std::move(key)), std::nullopt);
  LOG_INFO("[Vault] Vault unlocked");
  return ok();
}

// Drops both keys before the database is asked to relock, so even a failed relock, which is logged
// and not returned, leaves no key held in the service.
Status VaultService::lock() {
  std::lock_guard install(install_mu_);
  {
    std::unique_lock lk(old_key_mu_);
    old_key_.reset();
  }
  {
    std::unique_lock lk(key_mu_);
    key_.reset();
  }
  {
    std::unique_lock lk(status_mu_);
    status_ = VaultStatus::Locked;
  }
  if (auto r = db_->relock(); !r) LOG_WARN("[Vault] db.relock failed during lock error:{}", r.error().message);
  LOG_INFO("[Vault] Vault locked");
  return ok();
}

// ---- cloud --------------------------------------------------------------------------------

Result<VaultService::SampleUnlock> VaultService::unlock_with_sample(std::string_view password, std::string_view sample,
                                                                    std::uint32_t timeout_minutes) {
  // Asks whether a legacy generation is acceptable at all, using a meta with verifier_v 1 and
  // format 1, before any time is spent on derivation.
  TRY(accept_meta(VaultMeta{"", "", 1, 1, std::nullopt, std::nullopt}));
  if (sample.size() < kVaultLegacyPrefix.size() || !sample.starts_with(kVaultLegacyPrefix))
    return fail("Sample is not a vault:AES256: blob");
  auto key = TRY(vault_legacy::derive_key(password));
  // Opening is proof enough, as the Poly1305 tag does not verify under a wrong key; the text
  // itself is not used. The prefix is cut off because decrypt_with_key takes the body alone.
  if (!vault_legacy::decrypt_with_key(sample.substr(kVaultLegacyPrefix.size()), key))
    return fail(vault_errors::kInvalidPassword);
  // No cloud meta is given, so the verifier and the id are made here and returned in SampleUnlock.
  VaultMeta meta;
  meta.verifier = TRY(vault_legacy::make_verifier(key));
  meta.vault_id = TRY(vault_crypto_v2::new_uuid_v4());
  meta.verifier_v = 1;
  meta.format = 1;
  // The verifier had to be sealed before this line, which moves the key away. The stored
  // configuration gets a verifier of its own, so it need not be the same text as the one returned.
  bool rebuilt = TRY(persist_unlock_state(VaultKey::legacy(std::move(key)), meta, timeout_minutes));
  return SampleUnlock{std::move(meta), rebuilt};
}

}  // namespace kt

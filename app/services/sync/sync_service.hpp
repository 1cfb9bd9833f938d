// SyncService: the cloud sync engine. It pushes local changes of hosts, identities, groups,
// snippets, settings and command notes to the backend's sync endpoint, pulls the account's
// cloud copy back into the local database, queues and drains command notes under a
// compare-and-swap token, and upgrades cloud copies that still hold plaintext credentials.
// Built once at start-up with its own HTTP client and shared by every command and background
// task. The vault hooks (sync_service_vault.cpp) are what the vault, rotation and coverage
// work ask of the engine; the rotation and coverage policies are inactive here (the generation
// is always current, the coverage policy disabled).
//
// Thread-safe; every operation may block (run it on an executor worker). One sync operation
// lock serialises pulls, pushes, note drains and local host and snippet edits; the state,
// the validation counts and the generation view each have their own short lock, never held
// across a request or a call into another service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/env/http_client.hpp"
#include "app/env/session_request.hpp"
#include "app/models/wire/command_note.hpp"
#include "app/models/wire/sync_action.hpp"
#include "app/models/wire/sync_error.hpp"
#include "app/models/wire/sync_response.hpp"
#include "app/models/wire/vault_meta.hpp"
#include "app/services/coverage/coverage_policy.hpp"
#include "kt/result.hpp"
#include "kt/runtime/once_slot.hpp"

#include <stop_token>

namespace kt {

namespace http {
class Client;
}
class DatabaseService;
class VaultService;
class AuthService;
class KeychainService;
class ShellApi;
class VaultKey;
struct Host;
namespace rotation {
struct Transition;
struct ResetTransition;
struct Slots;
}  // namespace rotation
struct Identity;

// The engine's view of the account's vault generation, as the sync endpoint last reported it.
struct GenerationState {
  std::optional<wire::VaultMeta> cloud_vault_meta;  // the newest cloud metadata seen
  bool requires_password = false;                   // a vault change needs the password typed in
  bool rotating = false;                            // a password change is under way on the account
  std::optional<std::string> label;                 // the device that is changing or changed it
  std::optional<std::string> transition_kind;       // "rotation" or "reset"
  std::optional<std::string> account;
  std::vector<std::string> retired_vault_ids;
  std::optional<std::string> session;  // never shown
};
// Seven keys in order; the session is not written.
nlohmann::ordered_json to_ordered_json(const GenerationState& g);

// The status snapshot shown to the interface; JSON keys are the field names in this order.
struct SyncState {
  bool enabled = false;
  bool syncing = false;
  std::optional<std::int64_t> last_pull_at;  // Unix seconds
  std::optional<std::int64_t> last_push_at;
  std::uint64_t cloud_mtime_host = 0;
  std::uint64_t cloud_mtime_identity = 0;
  std::uint64_t cloud_mtime_group = 0;
  std::uint64_t cloud_mtime_snippet = 0;
  std::uint64_t cloud_mtime_settings = 0;
  std::uint64_t pending_count = 0;
  bool pending_settings_push = false;
  std::optional<std::string> error;

  bool operator==(const SyncState&) const = default;
};
nlohmann::ordered_json to_ordered_json(const SyncState& s);

// The cloud change times one push learned, by kind (seconds).
struct PushMtimes {
  std::optional<std::uint64_t> host, identity, group, snippet, settings;
};

// `credentialed`: seal and send credentials even with "encrypt_secrets_before_sync" off.
// `force`: leave out the vault-id pre-check.
// `each`: records the server's validation refuses on their own are listed in the report
// instead of failing the push (a drain that settles each record by itself).
struct PushOptions {
  bool credentialed = false;
  bool force = false;
  bool each = false;
};

// What a successful push left on this device: the host and identity upserts that carried a
// credential while "encrypt_secrets_before_sync" was off. Their rows are not in the cloud's
// state, so callers must not acknowledge them as synced.
// A push whose batch the server refused sends that batch's records again one at a time; the
// ones refused on their own are listed here (the record's refusal_record name, or
// kRefusedSettings, to the refusal's text), the others went through.
struct PushReport {
  std::vector<std::string> dropped_hosts;
  std::vector<std::string> dropped_identities;
  std::map<std::string, std::string, std::less<>> refused;
  bool dropped(std::string_view host_id) const;
};

// The identity and group edits the coverage entity queue holds, in the database's order.
struct QueuedEntities {
  struct Entry {
    std::string key;
    std::string value;  // the queued action's text
    std::string type;   // "identity" or "group"
    std::string id;
    std::string label;
    bool deleted = false;
    bool held = false;     // credentials that stay on this device: not sent, no pull deferral
    bool invalid = false;  // text that does not read as a sync action
    // The server's validation refused this very text three times: it stays queued and its
    // row stays as it is, but it no longer holds back pulls.
    bool refused = false;
    std::string reason;  // the last refusal, when refused
  };
  std::vector<Entry> entries;
  // The entries a pull must wait for.
  std::size_t blocking() const;
};

// Ids whose cloud copies hold a plaintext credential.
struct CloudPlaintextIds {
  std::set<std::string> hosts;
  std::set<std::string> identities;
};

// ---- credential predicates (pure) ----
// Present, not empty, and neither "vault:v2:" nor "vault:AES256:" at its start.
bool is_plaintext_secret(const std::optional<std::string>& v);
bool host_has_plaintext_credentials(const Host& h);
bool identity_has_plaintext_credentials(const Identity& i);
bool wire_host_has_plaintext_credentials(const wire::WireHost& h);
bool wire_identity_has_plaintext_credentials(const wire::WireIdentity& i);
// Any of the three secrets present and not empty, sealed or not.
bool wire_host_has_credentials(const wire::WireHost& h);
bool wire_identity_has_credentials(const wire::WireIdentity& i);
// "{type}:{id}" of an upsert or delete: the name its refusal count is kept under. None for
// the other actions.
std::optional<std::string> refusal_record(const wire::SyncAction& a);
inline constexpr std::string_view kRefusedSettings = "settings";
// Distinct record kinds of the actions, in order of first appearance.
std::vector<std::string> categories_in(const std::vector<wire::SyncAction>& actions);
// An error text of a database keyed for a locked vault.
bool is_locked_db_error(std::string_view text);
// Seal the plaintext secrets of a record in place (store "hosts" / "identities"); VaultLocked
// when there is plaintext and no unlocked vault. Already sealed or empty values stay.
wire::SyncResult<void> seal_wire_host(const VaultService* vault, wire::WireHost& h);
wire::SyncResult<void> seal_wire_identity(const VaultService* vault, wire::WireIdentity& i);

// An authenticated POST to one of the account's endpoints, with the session it carries.
struct AccountRequest {
  SessionRequest session;
  http::RequestBuilder builder;
};

// While alive, every sync request this thread sends ends by `until`: one bound for a whole
// step (the sign-out) instead of the client's limit per request. A request due after it fails
// at once with a network error. The thread's waits for the sync operation lock, the generation
// probe and the coverage lock end by then too, and while it waits the sync requests in flight
// on other threads are ended, so that their holders let go: what they did not send stays
// pending. Nests: the earlier bound holds.
class SyncRequestDeadline {
 public:
  explicit SyncRequestDeadline(std::chrono::steady_clock::time_point until);
  ~SyncRequestDeadline();
  SyncRequestDeadline(const SyncRequestDeadline&) = delete;
  SyncRequestDeadline& operator=(const SyncRequestDeadline&) = delete;
  static std::optional<std::chrono::steady_clock::time_point> current();
  // Locks `mu`, waiting no later than the thread's bound (none: without limit) and calling
  // `meanwhile` while it waits; false when the bound passed first.
  static bool lock(std::timed_mutex& mu, const std::function<void()>& meanwhile);
  static bool lock(std::recursive_timed_mutex& mu, const std::function<void()>& meanwhile);

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// The integer `status` of a sync or vault reply of at most 64 KiB, only it built: none when the
// reply is not an object holding one that fits a signed 64-bit integer.
std::optional<std::int64_t> sync_reply_status(std::string_view body);

class SyncService;
inline constexpr std::string_view kQueuedChangeDamaged =
    "The queued change cannot be read; drop it to take the cloud's copy";
inline constexpr std::string_view kCredentialsKeptHere =
    "Credentials stay on this device: encrypt_secrets_before_sync is off";
// A push that succeeds only when every record reached the cloud: one whose credentials stayed
// on this device fails it, so its host stays pending and its identity queued (the registry's
// push of an edit).
Status push_every_record(SyncService& sync, std::vector<wire::SyncAction> actions, std::string_view token);

class SyncService : public std::enable_shared_from_this<SyncService> {
 public:
  // `http` absent: the service builds its own client with a 30 s limit per request.
  SyncService(std::shared_ptr<DatabaseService> db, std::shared_ptr<VaultService> vault,
              std::shared_ptr<AuthService> auth, std::string base_url, std::shared_ptr<http::Client> http = nullptr);
  ~SyncService();

  SyncService& with_client_id(std::string id) {
    client_id_ = std::move(id);
    return *this;
  }
  void set_keychain(std::shared_ptr<KeychainService> keychain) { keychain_ = std::move(keychain); }
  void set_app_handle(ShellApi* app) { app_.set(std::make_shared<ShellApi*>(app)); }
  // Cancels a pending vault reset, then aborts an uncommitted rotation, each within `limit`;
  // what does not finish in time stays for the recovery at the next unlock. Never fails.
  void cancel_rotation_on_quit(std::chrono::milliseconds limit = std::chrono::seconds(3));

  const std::string& base_url() const { return base_url_; }
  const std::string& client_id() const { return client_id_; }

  // ---- state and events ----
  SyncState get_state() const;
  void set_enabled(bool enabled);
  void set_settings_push_pending(bool pending);
  // What the automatic cycle last met: when it ran, and its first failure in its own text.
  struct CycleOutcome {
    std::optional<std::int64_t> at;  // Unix seconds
    std::optional<std::string> error;
  };
  void record_cycle(std::optional<std::string> error);
  CycleOutcome last_cycle() const;
  // The local rows the latest pull that removed any took away because the cloud no longer has
  // them, by kind: the interface says so, since a removal is never silent.
  struct PullRemoval {
    std::int64_t at = 0;  // Unix seconds
    std::uint64_t hosts = 0, identities = 0, groups = 0, snippets = 0;
    std::uint64_t total() const { return hosts + identities + groups + snippets; }
  };
  std::optional<PullRemoval> last_pull_removal() const;
  // The last pull's failure, until a pull goes through: a push that succeeds meanwhile clears
  // the state's error, while the cloud's changes have still not arrived.
  std::optional<std::string> last_pull_error() const;
  // This device's changes the cloud has not confirmed: "hosts", "identities", "groups",
  // "snippets", "notes", "settings" (0 or 1), "kept_here" (of those, the hosts and identities
  // whose credentials stay on this device) and "total".
  Result<nlohmann::ordered_json> unsent_changes() const;
  // The last count unsent_changes read, while the database cannot be read now (the vault is
  // locked, as after a sign-out): nothing can change it meanwhile. None when it was read for
  // another account than the one signed in now.
  std::optional<nlohmann::ordered_json> last_unsent_changes() const;
  // Sends a global event to the interface; nothing before the shell handle is set.
  void emit(std::string_view event, const nlohmann::json& payload = nullptr) const;
  // The same with the payload's members in the order written.
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) const;

  // ---- transport ----
  static constexpr std::string_view kSyncPath = "/api/terminal/sync";
  // The most one reply of the account's endpoints may hold, past which it is refused unread:
  // sync, rotation and coverage replies carry the whole account (a pull of the benches' largest,
  // 50,000 hosts, is 10 MB: this leaves room for hosts with twelve times their fields); a
  // reset's reply is its counts.
  static constexpr std::size_t kMaxSyncReplyBytes = 128u << 20;
  static constexpr std::size_t kMaxResetReplyBytes = 64 * 1024;
  // The one builder of requests to the account's endpoints (sync, rotation, reset, coverage):
  // a POST of `path` under the sync base with the session cookie. None while nobody is signed
  // in, and none for a base that is not an https origin of the service, so the cookie never
  // leaves in the clear or for another host.
  std::optional<AccountRequest> account_post(const std::shared_ptr<http::Client>& client, std::string_view path) const;
  // The one road to the sync endpoint: the parsed reply whatever its status, or the error.
  // `token`: the session cookie the records were read under (refused unsent under another one);
  // empty: whichever session is signed in.
  wire::SyncResult<wire::SyncResponse> send_request(wire::SyncRequest request, std::string_view token = {});
  // The signed-in session's cookie, to bind a drain's writes to the account it read them for;
  // empty with nobody signed in.
  std::string session_token() const;
  // The same for a caller that reads none of the record lists of the pull results (the
  // generation probe): those lists come back empty, without raw pull results, unless the body
  // has to be read whole; a reply is refused exactly when send_request would refuse it.
  wire::SyncResult<wire::SyncResponse> send_request_without_records(wire::SyncRequest request);
  // The same for the pull that applies the reply: its hosts are read straight into records and
  // the text of each host and snippet record comes back in pull_texts instead of the raw pull
  // results, unless the body has to be read whole.
  wire::SyncResult<wire::SyncResponse> send_pull_request(wire::SyncRequest request);

  // ---- push ----
  wire::SyncResult<PushReport> push(std::vector<wire::SyncAction> actions, std::string_view token = {});
  wire::SyncResult<PushReport> force_push(std::vector<wire::SyncAction> actions, std::string_view token = {});
  wire::SyncResult<PushReport> push_force_credentialed(std::vector<wire::SyncAction> actions,
                                                       std::string_view token = {});
  // A push for a drain of records settled one by one: a record the server's validation
  // refuses is listed in the report's `refused`, and every other record still goes out.
  wire::SyncResult<PushReport> push_each(std::vector<wire::SyncAction> actions, std::string_view token = {});
  wire::SyncResult<PushReport> push_with_options_full(std::vector<wire::SyncAction> actions, PushOptions options,
                                                      std::string_view token = {});
  // The body without the lock and the generation checks (coverage repair holds its own).
  // `each`: as PushOptions::each.
  wire::SyncResult<PushMtimes> push_internal(std::vector<wire::SyncAction> actions,
                                             const std::optional<std::string>& vault_id, bool credentialed,
                                             std::string_view token, PushReport* report = nullptr, bool each = false);
  bool encrypt_secrets_before_sync_enabled() const;
  // Reads the reply to one batch: every write sent must have its own result with `ok` true.
  static wire::SyncResult<void> apply_push_results(const std::vector<wire::SyncAction>& sent,
                                                   const wire::SyncResponse& reply, PushMtimes& mtimes);

  // Compares the generation a sync reply reports with the local one; VaultRotated when this
  // device's generation was left behind (the vault is then suspended).
  wire::SyncResult<void> inspect_generation(const wire::SyncResponse& reply);

  // ---- pull ----
  wire::SyncResult<void> pull(std::string_view token = {});
  wire::SyncResult<void> force_pull(std::string_view token = {});
  wire::SyncResult<void> pull_after_rotation();
  // The pull made right after a vault unlock: hosts with pending edits and hosts that exist
  // only on this device are kept, as after a rotation.
  wire::SyncResult<void> pull_after_unlock(std::string_view token = {});
  // Needs the sync operation lock held. `discard_queued`: queued identity and group edits do
  // not defer it and give way to the cloud's copies (a forced pull).
  wire::SyncResult<void> pull_internal(std::string_view token, const std::set<std::string>& protected_hosts,
                                       bool keep_local_only = false, bool discard_queued = false);
  std::optional<std::string> standing_validation_error() const;

  // ---- command notes ----
  Status queue_note_save(wire::WireCommandNote note);
  Status queue_note_delete(std::string_view id);
  Status resolve_note_conflict(std::string_view id, std::string_view resolution,
                               const std::optional<wire::WireCommandNote>& theirs,
                               const std::optional<std::string>& fork_id);
  wire::SyncResult<void> sync_notes(std::string_view token = {});
  void re_emit_note_conflicts();
  void mirror_command_notes(const std::optional<std::vector<wire::WireCommandNote>>& notes);
  static constexpr std::string_view kNotesSupportedKey = "command_notes_supported_v1";

  // ---- plaintext upgrade ----
  wire::SyncResult<CloudPlaintextIds> cloud_plaintext_credential_ids();

  // ---- generation (app/services/rotation/vault_generation.cpp) ----
  // Refuses while the local generation is stale or changing, or coverage must be settled first.
  wire::SyncResult<void> ensure_generation_writable() const;
  std::uint64_t next_generation_ticket() { return ticket_counter_.fetch_add(1) + 1; }
  bool generation_response_is_current(std::uint64_t ticket);
  void mark_generation_updated_locally(std::uint64_t ticket);
  void invalidate_rejected_generation();
  wire::SyncResult<void> enforce_cached_generation();
  Result<std::optional<wire::VaultMeta>> fetch_canonical_meta();
  wire::SyncResult<void> forget_remembered_unless_current(const std::optional<wire::VaultMeta>& meta);
  Result<GenerationState> startup_generation_state(bool refresh);

  // ---- vault rotation and reset (app/services/rotation/) ----
  static constexpr std::string_view kRotationPath = "/api/terminal/vault/rotation/";
  // One road to the rotation endpoint: the reply's `data`, or an error text; retried for
  // network failures, 5xx and an unexplained 409 (not for "begin" and "requests").
  Result<nlohmann::json> rotation_post(std::string_view suffix, const nlohmann::json& body, std::stop_token stop = {});
  // The same, the data in the member order the backend wrote (for replies passed to the page).
  Result<nlohmann::ordered_json> rotation_post_ordered(std::string_view suffix, const nlohmann::json& body,
                                                       std::stop_token stop = {});
  Result<nlohmann::ordered_json> rotation_post_once(std::string_view suffix, const nlohmann::json& body,
                                                    std::stop_token stop = {});
  Status check_reset_account(const rotation::ResetTransition& reset) const;
  Status persist_transition(const rotation::Transition& t);
  Status rotation_clear_marker();
  // Whether a rotation is held in memory (the marker file aside).
  bool rotation_open() const;
  // The expired account's unfinished password change and reset are dropped: both slots are
  // emptied and writes resume. An uncommitted change's marker goes too (live data never
  // changed); a committing one's stays for the forward recovery at the next unlock.
  void drop_pending_transitions();
  std::optional<rotation::Transition> open_transition() const;

  // The approval request's reply as the backend wrote it.
  Result<nlohmann::ordered_json> rotation_create(std::string_view current_password, std::string_view new_password,
                                                 bool upgrade, bool remembered);
  // The stage's reply to the page, in its declared member order.
  Result<nlohmann::ordered_json> rotation_stage(bool acknowledge_devices);
  Result<nlohmann::ordered_json> rotation_commit();
  Status apply_transition(const rotation::Transition& t);
  Status rotation_abort(std::stop_token stop = {});
  Status abort_uncommitted_request(const std::string& request_id, const std::optional<std::string>& rotation_id,
                                   const std::string& secret, std::stop_token stop = {});
  // The inventory staging: untransformable leaves and the number re-encrypted.
  struct Staged {
    nlohmann::ordered_json untransformable = nlohmann::ordered_json::array();
    std::uint64_t reencrypted = 0;
  };
  Result<Staged> stage_inventory(const nlohmann::json& body, const VaultKey& old_key, const VaultKey& new_key);
  Result<nlohmann::json> reset_begin(std::string_view password, std::uint32_t timeout_minutes);
  Result<nlohmann::json> reset_poll();
  Status reset_cancel(std::stop_token stop = {});
  // After another device changed the generation: true when this device moved to it. Without
  // an old key the device restores from the cloud, and sets its file aside: while that file
  // holds changes not sent, only with `without_unsent` (the person's choice), else refused with
  // what they are (unsent_changes_text).
  Result<bool> unlock_rotated(std::string_view password, const std::optional<std::string>& old_password,
                              bool remember = false, bool without_unsent = false);
  // Deletes the remembered password once the account's current generation proves it dead.
  Result<bool> forget_remembered_if_dead();
  // Requeues (or drops, then pulls) the rows a generation change set aside.
  Status resolve_quarantine(bool requeue);
  // The web origin of approval pages for the signed-in session.
  std::string approval_origin() const;

  // ---- vault hooks ----
  // The setting that mirrors the cloud settings document.
  static constexpr std::string_view kCloudSettingsKey = "cloud_settings_v1";
  static constexpr std::string_view kTransitionOpen = "Finish or cancel the vault password change first";
  static constexpr std::string_view kCoverageBusy = "COVERAGE_BUSY";

  struct Upgraded {
    std::uint64_t hosts = 0;
    std::uint64_t identities = 0;
  };
  // Held while a coverage operation (or vault_lock) must not overlap another; dropping it
  // releases the coverage lock.
  using CoverageGuard = std::shared_ptr<void>;

  GenerationState generation_state() const;
  // The engine's bookkeeping of what the cloud reported.
  void record_generation_state(GenerationState state);
  // The single-flight probe of the account's generation, in front of push, pull, note sync,
  // automatic sync and the vault changes: one pull request, its reply inspected; callers that
  // arrive meanwhile share its outcome. Signed out: nothing is sent.
  wire::SyncResult<void> refresh_generation();
  // kTransitionOpen while a password change or reset is open on this device.
  Status ensure_no_local_transition() const;
  // True when a committed generation was installed during recovery with this password (the
  // caller then runs finish_rotation).
  Result<bool> recover_transition(std::string_view password);
  Status finish_rotation();
  // VaultService::unlock; with exactly "Local vault metadata is missing" it unlocks against the
  // account's cloud metadata instead.
  Status unlock_local_vault(std::string_view password);
  // The floor check of cloud metadata; the caller tells the page "vault:downgradeRejected" on
  // the VaultDowngradeRejected code.
  wire::SyncResult<void> accept_cloud_meta(const wire::VaultMeta& meta);
  // Writes the metadata into the mirrored settings document, then pushes it, under the sync
  // operation lock. An unreadable mirror fails; an absent one is fetched from the cloud first.
  wire::SyncResult<void> publish_vault_meta(const wire::VaultMeta& meta, std::string_view token = {});
  wire::SyncResult<Upgraded> upgrade_plaintext_credentials(std::string_view token = {});
  // Pushes the sealed records of an earlier upgrade whose push did not go through.
  wire::SyncResult<void> retry_pending_upgrades(std::string_view token);
  static constexpr std::string_view kCoverageResumeRequired = "COVERAGE_RESUME_REQUIRED";
  // The setting that marks an unfinished coverage operation of this account.
  static constexpr std::string_view kCoverageOperationKey = "coverage_operation_v1";
  // The setting that lists credential upgrades whose push has not gone through yet.
  static constexpr std::string_view kUpgradePendingKey = "sync_credential_upgrade_pending_v1";
  // Whether the account may be left now: kCoverageBusy while coverage work holds the lock;
  // with the vault unlocked, kCoverageResumeRequired while an operation is recorded.
  Status coverage_can_leave_account();
  // Without waiting; kCoverageBusy when held elsewhere.
  Result<CoverageGuard> coverage_transition_guard();
  // Waits for the coverage lock; none once the thread's SyncRequestDeadline passed.
  CoverageGuard coverage_lock();
  // Without waiting: the held coverage lock, or none when it is taken.
  CoverageGuard try_coverage_lock();
  // kCoverageResumeRequired while a migration is recorded or a coverage recovery is required.
  Status coverage_can_start_transition();

  // ---- coverage queues (sync_queues.cpp) ----
  // Pushes the queued identity and group actions, then the queued snippet changes, in one push
  // of batches, acknowledging what went out. Every entry is tried: one the server refuses stays
  // queued and the others still go, the drain failing at the end with the first failure's text. Held identities stay
  // queued too and, with nothing else failing, end it with "COVERAGE_CREDENTIAL_SYNC_DISABLED".
  Status coverage_flush_entity_queues();
  Result<QueuedEntities> queued_entities() const;
  // Removes one queued identity, group or snippet change (the user's choice of the cloud's copy,
  // which the next pull brings back), also one that does not read; false when nothing was
  // queued under it.
  Result<bool> drop_queued_entity(std::string_view type, std::string_view id);
  // What the Sync screen lists as refused: the queued edits and the pending hosts the server's
  // validation refused three times, and the queued changes that do not read, each {"type",
  // "id", "label", "reason", "damaged"}.
  Result<nlohmann::ordered_json> refused_changes() const;
  // The queued snippet changes as entries of type "snippet" (key, the queued text, label, and
  // whether it was refused for good or does not read).
  Result<std::vector<QueuedEntities::Entry>> queued_snippets() const;
  // True when the server's validation refused this host three times or more.
  bool host_refused(std::string_view host_id) const;
  // True when the server's validation refused the record this action writes three times or more.
  bool refused_for_good(const wire::SyncAction& action) const;
  // The queued edits (settings keys) that stay on this device across a vault change: the held
  // ones and the ones the server refuses for good. A vault change re-wraps them locally.
  Result<std::set<std::string>> kept_entity_keys() const;
  // Every queued edit: what a device that follows a change made elsewhere keeps across it. Its
  // pushes were refused while it stayed behind, so none of them could have gone out first.
  Result<std::set<std::string>> queued_entity_keys() const;
  // A following device's install from `old_key` (every queued edit kept). One that fails with
  // the file still under the old key moved nothing: its marker is removed, so the next unlock
  // starts over (or restores from the cloud) instead of recovering into the same failure.
  Status install_following(const VaultKey& old_key, const VaultKey& new_key, const wire::VaultMeta& meta);
  // An identity upsert carrying a credential while "encrypt_secrets_before_sync" is off.
  bool entity_held_here(const wire::SyncAction& action) const;

  // ---- coverage policy and adoption ----
  // The policy in force: the floor file beside the database.
  Result<CoveragePolicy> coverage_policy() const;
  Result<std::string> coverage_floor_path() const;
  // Adopts the policy of every pull result of a successful reply.
  Status inspect_coverage(const wire::SyncResponse& reply);
  // The body step: coverage revision and foreign fields of uploaded documents.
  Result<nlohmann::json> coverage_body(nlohmann::json body, bool include);
  // The "KS-Vault-Ready" value; outside probe mode always empty.
  Result<std::string> coverage_readiness(bool probe);
  // The sync operation lock with the edit lock, which vault transitions take; waits.
  // Re-entrant on the holding thread, so a holder may still push.
  std::shared_ptr<void> local_transition_guard();
  // The edit lock alone, which host and snippet edits take; waits. Pushes, pulls and note
  // drains never hold it across a request, so an edit never waits for the network.
  std::shared_ptr<void> local_edit_guard();
  // The sync operation lock alone, for work that holds it across its requests (the coverage
  // migration, restore and conflict resolution); their local writes take local_edit_guard().
  std::shared_ptr<void> sync_operation_guard();
  // Forgets what the engine knew of the signed-out account (state, validation counts,
  // generation view).
  void clear_account_state();
  // Ends every sync request in flight now: each fails with a network error and what it carried
  // stays pending. Requests sent afterwards go out as usual.
  void cancel_requests_in_flight();
  // What the requests of the engine, rotation and coverage clients end on: the next
  // cancel_requests_in_flight stops it.
  std::stop_token in_flight_token() const;

 private:
  struct OpLock;
  // The sync operation lock and the edit lock after it (vault transitions, the upgrade).
  // Both give none when the thread's SyncRequestDeadline passes while they wait.
  std::shared_ptr<void> lock_op();
  // The sync operation lock alone: pushes, pulls and note drains, whose requests edits need not
  // wait for.
  std::shared_ptr<void> lock_sync();
  std::shared_ptr<void> try_lock_op();
  std::shared_ptr<void> lock_edits();
  wire::SyncResult<void> verify_vault_id(const std::optional<std::string>& local_id);
  // Sends one batch and reads its results. A batch of several that the server's validation
  // refuses names no record: each goes again alone, so that a refusal is counted against the
  // record refused and the others still go through. The records refused alone are added to
  // `report.refused`; the first one's error is the outcome.
  wire::SyncResult<void> send_batch(const std::vector<wire::SyncAction>& batch,
                                    const std::vector<wire::SyncAction>& unsealed,
                                    const std::optional<std::string>& vault_id, std::string_view token,
                                    PushMtimes& mtimes, PushReport& report);
  // Counts the validation refusal of the records one request wrote (kept in the database), or
  // clears their counts when the request was taken.
  void note_push_refusals(const std::vector<wire::SyncAction>& sent, const wire::SyncResult<void>& outcome);
  // True while the record sent still waits here as it was sent: a pending host row, or the
  // queued change that was sent (an edit made meanwhile starts its own count, and a record the
  // cloud already holds is no refusal of anything unsent).
  bool unsent_as_sent(const wire::SyncAction& sent) const;
  wire::SyncResult<void> apply_pull_result(const wire::SyncActionResult::Pull& pull, const nlohmann::json* raw,
                                           const wire::PullRecordTexts* texts, const std::set<std::string>& protect,
                                           const QueuedEntities& queued);
  // What the last pull left out as past its bounds, one line a record.
  std::optional<std::string> refusal_error() const;
  // Settles the notes the reply answers; the first note it leaves unanswered, if any.
  std::optional<std::string> apply_note_results(const std::vector<wire::SyncAction>& batch,
                                                const wire::SyncResponse& reply,
                                                const std::map<std::string, wire::CommandNoteRecord>& sent,
                                                std::uint64_t& ok, std::uint64_t& conflicts);
  void park_note_conflict(const std::string& id, const std::optional<wire::CommandNoteRecord>& mine,
                          const std::string& code, const std::optional<wire::WireCommandNote>& theirs,
                          const std::optional<std::string>& message);
  void emit_note_conflict(const std::string& id, const std::string& code,
                          const std::optional<wire::CommandNoteRecord>& mine,
                          const std::optional<wire::WireCommandNote>& theirs,
                          const std::optional<std::string>& message) const;
  wire::SyncResult<void> coverage_push_guard() const;
  void set_error(std::optional<std::string> e);

  std::shared_ptr<DatabaseService> db_;
  std::shared_ptr<VaultService> vault_;
  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<KeychainService> keychain_;
  std::string base_url_;
  std::string client_id_;
  std::shared_ptr<http::Client> http_;
  OnceSlot<ShellApi*> app_;

  mutable std::mutex state_mu_;
  SyncState state_;
  CycleOutcome cycle_;
  std::optional<PullRemoval> last_removal_;
  std::optional<std::string> last_pull_error_;
  // unsent_changes' last reading and the account it was read for.
  mutable std::optional<std::pair<std::optional<std::string>, nlohmann::ordered_json>> last_unsent_;
  // What the running pull removed so far (under the sync operation lock).
  PullRemoval removal_in_pull_;
  // Guards credential_held_hosts_; the refusal counts live in the database.
  mutable std::mutex rejections_mu_;
  // How many cloud records the running or last pull refused, and why the first was (under the
  // sync operation lock): a reply can hold millions of bad records, and only these are shown.
  struct RefusedRecords {
    std::size_t count = 0;
    std::string first;
  } refused_records_;
  // Hosts whose last push left their credentials on this device (toggle off).
  std::set<std::string> credential_held_hosts_;

  std::shared_ptr<OpLock> op_;
  std::shared_ptr<rotation::Slots> rot_;
  wire::SyncResult<void> refresh_generation_once(bool* discarded = nullptr);
  enum class Reading { Records, WithoutRecords, PullTexts };
  // `token` non-empty: the session cookie the request's records were read under; under another
  // session it is refused unsent.
  wire::SyncResult<wire::SyncResponse> exchange(wire::SyncRequest request, Reading reading,
                                                std::string_view token = {});
  Result<std::shared_ptr<void>> lock_op_until(std::stop_token stop);
  bool holds_op_lock() const;
  std::atomic<std::uint64_t> ticket_counter_{0};
  std::atomic<std::uint64_t> newest_ticket_{0};

  mutable std::shared_mutex generation_mu_;
  GenerationState generation_;
  std::shared_ptr<std::timed_mutex> coverage_mu_ = std::make_shared<std::timed_mutex>();
  mutable std::mutex cancel_mu_;
  std::shared_ptr<std::stop_source> in_flight_ = std::make_shared<std::stop_source>();
};

}  // namespace kt

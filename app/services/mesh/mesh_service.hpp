// MeshService: this device's mesh membership. It supervises the mesh daemon, enrols the device
// (browser approval or a saved enrolment), serves the mesh SSH server on mesh port 22 while
// incoming connections are accepted, keeps the admitted keys current while the mesh runs, and
// takes it all down on disable, account change and exit. Thread-safe: lifecycle operations are
// serialised by the operation lock; the record behind the inner lock is only held for short
// reads and writes. Lock order: op lock, self-push lock, inner.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "app/models/mesh_rows.hpp"
#include "app/models/wire/wire_host.hpp"
#include "app/services/mesh/mesh_daemon.hpp"
#include "app/services/mesh/mesh_state.hpp"
#include "app/services/mesh/ssh_access_policy.hpp"
#include "app/services/mesh_localapi/localapi_client.hpp"
#include "kt/result.hpp"
#include "mesh_ssh/enrollment_outbox.hpp"
#include "mesh_ssh/identity.hpp"

namespace kt {

class AppPaths;
class SyncService;
class DatabaseService;
class MeshSshService;
class MeshBroker;
class ShellApi;

struct MeshPingResult {
  std::optional<double> latency_ms;
  std::optional<std::string> error;
  std::string to_json() const;
};

struct MeshDebugInfo {
  std::optional<std::string> control_url;
  std::optional<mesh_localapi::DerpRegionInfo> current_region;
  std::vector<mesh_localapi::DerpRegionInfo> regions;
  std::string to_json() const;
};

// Waits of the enrolment; tests shorten them.
struct MeshTimings {
  std::chrono::milliseconds socket_wait{10000};
  std::chrono::milliseconds running_wait{30000};
  std::chrono::milliseconds enrollment_deadline{600000};
  std::chrono::milliseconds reconnect_deadline{30000};
  std::chrono::milliseconds daemon_poll{1000};
  std::chrono::milliseconds approval_poll{3000};
};

// Queued enrolment cancellations that are still in the outbox after a replay, as the enable
// weighs them: only this account's hold its enrolment back, and each only for its first
// kBlockingTries tries or kBlockingTime after the first of them; after that it stays queued and
// goes out again with every later replay, holding nobody back. Kept in memory, for the records
// still queued; the caller serialises calls (the enable holds the op lock).
class CancellationBacklog {
 public:
  static constexpr int kBlockingTries = 3;
  static constexpr std::chrono::minutes kBlockingTime{10};

  struct Weighed {
    std::size_t blocking = 0;  // this account's, within their bound
    std::size_t kept = 0;      // the others, still queued for a later replay
  };
  // Counts one more try of each record still queued (forgetting those gone) and weighs them.
  Weighed weigh(const std::vector<enrollment_outbox::Cancellation>& queued, const std::string& account,
                std::chrono::steady_clock::time_point now);

 private:
  struct Tries {
    int count = 0;
    std::chrono::steady_clock::time_point first;
  };
  std::map<std::string, Tries> tries_;
};

// Labels of the signed enrolment texts (shared with the verifying service).
inline constexpr std::string_view kRedeemLabel = "kestrune-mesh-redeem-v1";
inline constexpr std::string_view kDeviceValidationLabel = "kestrune-mesh-validate-v1";
inline constexpr std::string_view kTailscaledVersion = "1.86.4";

class MeshService : public std::enable_shared_from_this<MeshService> {
 public:
  static std::shared_ptr<MeshService> new_with_deps(std::shared_ptr<AppPaths> paths, std::shared_ptr<SyncService> sync,
                                                    std::shared_ptr<DatabaseService> db);
  ~MeshService();

  // Kills daemons of the current mesh state directory that an earlier run left behind.
  void reap_stale_sidecars() const;
  MeshStatus status() const;
  Result<std::pair<std::string, std::uint64_t>> account_token() const;
  Status check_account(const ExpectedAccount& e) const;
  void mark_failed(const std::string& reason);

  // mesh_enable: the enrolment configuration, then the enable road; answers once running.
  Result<MeshStatus> enable_browser(ShellApi* app, const std::string& hostname, const ExpectedAccount& bound);
  Result<MeshStatus> enable_internal(ShellApi* app, const std::string& login_server, const std::string& hostname,
                                     const ExpectedAccount& bound);
  Status disable();
  // The caller holds the op lock. NotEnabled when disabled; the rest is best effort.
  Status disable_locked();
  Result<MeshStatus> set_accepting_incoming(bool accept);
  // Re-binds the listener while running and accepting; none when serving is not wanted.
  Result<std::optional<std::string>> rearm_serve();

  Result<std::vector<mesh_localapi::MeshPeer>> peers() const;
  Result<MeshPingResult> ping_peer(const std::string& tailnet_ip) const;
  Result<std::optional<MeshDebugInfo>> debug_info() const;

  // Takes the mesh down for exit or an update: never fails, bounded by its phases.
  void shutdown_sidecar();
  // Makes the mesh give up the signed-in account before a login or logout changes it. The
  // guard keeps the op lock, so no mesh operation of the old account runs until it is dropped.
  Result<std::shared_ptr<void>> begin_account_change();
  std::uint64_t account_epoch() const { return account_generation_.load(); }
  const std::shared_ptr<MeshSshService>& ssh() const { return ssh_; }
  bool accepting_incoming() const;

  Result<MeshSshAccessPolicy> ssh_access_policy();
  Result<MeshSshAccessPolicy> set_ssh_access_policy(MeshSshAccessPolicy edited);
  Result<std::vector<MeshSshAccessDevice>> ssh_access_devices();
  Result<bool> platform_opt_out() const;
  Result<bool> set_platform_opt_out(bool requested);
  // Disables, tombstones this device's host record, deletes the identity and the mesh-state
  // directory; the next use creates a new key pair.
  Status reset_identity();

  enum class SelfPushOutcome { Pushed, PendingDelete, NotPushed };
  // Publishes this device as a synced host row (and mirrors it locally); never fails.
  SelfPushOutcome push_self_to_sync(const std::string& label, const std::string& address,
                                    const std::optional<std::string>& device_id, bool accepting);
  Result<wire::WireHost> build_self_wire_host(const std::string& default_label, const std::string& address,
                                              const std::optional<std::string>& device_id, bool accepting, bool serving,
                                              std::int64_t serving_ts);
  // A rename of this device's own row reaches its display-label file.
  void maybe_sync_self_display_label(const std::string& host_id, const std::string& label);
  // The name this device is published under (its display-label file), for the Mesh screen's
  // name field at every start; none before the first publication or when the file is unreadable.
  std::optional<std::string> device_label() const;

  void set_broker(std::shared_ptr<MeshBroker> broker);
  const std::shared_ptr<MeshBroker>& broker() const { return broker_; }
  bool authority_refresh_running() const;
  void set_timings(MeshTimings t) { timings_ = t; }
  // Runs beside the enable's git probe (tests time a daemon's death there).
  void set_git_probe_hook(std::function<void()> hook) { git_probe_hook_ = std::move(hook); }
  std::optional<std::uint32_t> child_pid() const;

 private:
  struct RefreshTask;
  struct Inner {
    std::unique_ptr<mesh_daemon::KillSender> kill_signal;
    std::optional<std::string> hostname;
    MeshState state;
    std::optional<std::uint32_t> child_pid;
    // The daemon whose own exit the supervisor recorded last (not one that was stopped).
    std::optional<std::uint32_t> exited_pid;
    std::optional<bool> last_serving;
    std::int64_t last_serving_ts = 0;
    std::shared_ptr<mesh_daemon::Supervisor> supervisor;
    std::shared_ptr<RefreshTask> refresh_task;
    bool accepting_incoming = false;
    bool local_git_missing = false;
  };
  struct InnerBox {
    mutable std::mutex mu;
    Inner inner;
  };

  // What a disable leaves (last_serving_ts survives); the caller holds the inner lock.
  static void reset_record(Inner& in);
  std::filesystem::path state_dir() const;
  mesh_localapi::LocalApiClient local_api() const;
  bool token_matches(std::optional<std::uint32_t> token) const;
  // Whether this attempt's daemon ended by itself, waiting up to `grace` for its supervisor to
  // notice (a local API request can fail a moment before the exit is reaped).
  bool daemon_exited(std::optional<std::uint32_t> token, std::chrono::milliseconds grace = {}) const;
  Result<MeshStatus> finalize_enable(OpGuard guard, const ExpectedAccount& bound, std::optional<std::uint32_t> token,
                                     MeshState running, std::optional<enrollment_outbox::PendingCancellation> queued);
  Result<std::optional<enrollment_outbox::PendingCancellation>> wait_browser_enrollment(
      std::optional<std::uint32_t> token, const std::string& login_server, const std::string& label, bool saved,
      const mesh_localapi::LocalApiClient& api, ShellApi* app, const ExpectedAccount& bound);
  Result<std::string> arm_serve(const mesh_localapi::LocalApiClient& api, const std::string& owner);
  Result<std::optional<std::string>> rearm_locked();
  void spawn_child_supervisor(mesh_daemon::Child child, std::shared_ptr<mesh_daemon::Supervisor>& task,
                              std::unique_ptr<mesh_daemon::KillSender>& sender);

  Result<MeshSshAccessPolicy> load_ssh_access_policy_locked();
  Status apply_policy(const MeshSshAccessPolicy& p, std::vector<mesh_ssh::KeyFingerprint> fps);
  void delete_self_from_sync();
  std::shared_ptr<RefreshTask> spawn_authority_refresh(const ExpectedAccount& bound);
  // The unknown-key hook's work: the owner's keys rebuilt from the device rows and applied.
  void refresh_keys_from_rows(const std::string& owner);
  static void authority_loop(std::weak_ptr<MeshService> weak, std::shared_ptr<MeshBroker> broker, ExpectedAccount bound,
                             std::stop_token stop);

  std::shared_ptr<AppPaths> paths_;
  std::shared_ptr<InnerBox> inner_ = std::make_shared<InnerBox>();
  std::shared_ptr<OpLock> op_lock_ = std::make_shared<OpLock>();
  std::shared_ptr<MeshSshService> ssh_;
  std::mutex self_push_lock_;
  std::atomic<std::uint64_t> account_generation_{0};
  std::shared_ptr<SyncService> sync_;
  std::shared_ptr<DatabaseService> db_;
  std::shared_ptr<MeshBroker> broker_;
  MeshTimings timings_;
  CancellationBacklog cancellation_backlog_;  // under the op lock
  std::function<void()> git_probe_hook_;
};

// The admission merge: this device's own rows take the opt-out from its file; with the file
// opted out and no own row, no platform key is passed on.
struct ServeResolve {
  std::vector<std::string> keys;
  std::size_t device_count = 0;
  std::size_t platform_count = 0;  // non-blank platform keys in the rows, admitted or not
  bool self_present = false;
};
ServeResolve resolve_with_file_opt_out(std::vector<mesh_platform_admission::DeviceEntry> devices,
                                       const std::vector<std::string>& platform_keys, const std::string& own_host_id,
                                       bool file_opt_out);
std::optional<std::string> platform_admission_log(std::size_t device_count, std::size_t platform_count, bool opted_out,
                                                  bool self_present, const std::string& own_host_id);

// Enable checks: the saved enrolment against this account and key, the daemon's network key,
// queued cancellations, and what to tell the user when registration does not finish.
Status validate_saved_enrollment(const std::filesystem::path& dir, const std::string& account,
                                 const mesh_ssh::MeshIdentity& identity);
Status validate_browser_identity_before_start(const std::filesystem::path& dir, const std::string& account);
// The `_machinekey` text of the mesh daemon's state file in `dir`, as it stands.
Result<std::string> machine_key_member(const std::filesystem::path& dir);
std::optional<std::string> derive_machine_key_sha256(const std::filesystem::path& dir);
Result<bool> has_pending_enrollment_cancellation(const std::filesystem::path& outbox);
Status ensure_no_pending_enrollment_cancellation(const std::filesystem::path& outbox);
// After a replay: the pending-cancellation error while a record still holds back an enrolment
// of `account` (a record that cannot be read holds back nobody), else how many stay queued.
Result<std::size_t> weigh_queued_cancellations(const std::filesystem::path& outbox, const std::string& account,
                                               CancellationBacklog& backlog,
                                               std::chrono::steady_clock::time_point now);
std::string registration_timeout_reason(const mesh_localapi::BackendState& state,
                                        const std::vector<std::string>& health, std::string_view login_server);
// The registration key of a daemon's registration URL, checked against the login server.
Result<std::string> registration_key(std::string_view registration_url, std::string_view login_server);
// The approval page, checked exactly; the normalised URL to open.
Result<std::string> check_approval_url(std::string_view approval_url, std::string_view expected_host,
                                       std::string_view request_id);
// The host approval pages live on when the session has no regional one.
std::string default_web_host();
// "{"account":…,"counter":0,"cursor":0,"device_id":…,"ssh_public_key":…}"
std::string enrollment_json(const std::string& account, const std::string& device_id, const std::string& pubkey);

}  // namespace kt

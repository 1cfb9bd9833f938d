// MeshService: supervises the mesh daemon and this device's mesh membership. Until mesh
// enrolment is built it sweeps daemons an earlier run left behind and runs the mesh SSH server
// on loopback while incoming connections are accepted. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/models/mesh_rows.hpp"
#include "app/services/mesh/ssh_access_policy.hpp"
#include "kt/result.hpp"

namespace kt {

class AppPaths;
class SyncService;
class DatabaseService;
class MeshSshService;

class MeshBroker;

class MeshService : public std::enable_shared_from_this<MeshService> {
 public:
  static std::shared_ptr<MeshService> new_with_deps(std::shared_ptr<AppPaths> paths, std::shared_ptr<SyncService> sync,
                                                    std::shared_ptr<DatabaseService> db);
  // Kills mesh daemons of this user started with the current mesh state directory.
  void reap_stale_sidecars() const;
  // Takes this device's mesh presence down and stops the daemon; nothing to do when not running.
  void shutdown_sidecar();

  // Makes the mesh give up the signed-in account before a login or logout changes it: waits for
  // the account-operation lock, moves the account epoch on (before and after) and clears the
  // per-user scope. The guard keeps the lock, so no mesh operation of the old account runs
  // until it is dropped. Without enrolment there is no daemon or server to take down.
  Result<std::shared_ptr<void>> begin_account_change();
  std::uint64_t account_epoch() const { return account_epoch_.load(); }
  // The device's mesh SSH server, created with the service.
  const std::shared_ptr<MeshSshService>& ssh() const { return ssh_; }
  // The accept-incoming flag: the mesh SSH server runs while it is set.
  bool accepting_incoming() const { return accepting_.load(); }
  Status set_accepting_incoming(bool accept);

  // The signed-in user's SSH access policy, (re)applied to the server on every show and save.
  Result<MeshSshAccessPolicy> ssh_access_policy();
  // Saves an edited policy whose revision is the stored one; answers it with revision + 1.
  Result<MeshSshAccessPolicy> set_ssh_access_policy(MeshSshAccessPolicy edited);
  // The account's other mesh devices that a policy can allow (this device left out).
  Result<std::vector<MeshSshAccessDevice>> ssh_access_devices();

  // This device's refusal of platform keys ("platform_opt_out" in the mesh-state directory).
  Result<bool> platform_opt_out() const;
  // Writes the choice, reads it back and answers the opt-out in force.
  Result<bool> set_platform_opt_out(bool requested);
  // Disables, tombstones this device's host record, deletes the identity and the mesh-state
  // directory; the next use creates a new key pair.
  Status reset_identity();

  // The backend's mesh API. With it, a device that holds a saved enrolment keeps the server's
  // keys to what the authority confirms (heartbeat and key fetch every 30 s at most) while
  // incoming connections are accepted.
  void set_broker(std::shared_ptr<MeshBroker> broker);
  // The signed-in user id and the account epoch, to tell whether the account changed meanwhile.
  Result<std::pair<std::string, std::uint64_t>> account_token() const;
  bool authority_refresh_running() const;
  ~MeshService();

 private:
  struct ExpectedAccount {
    std::string user_id;
    std::uint64_t epoch = 0;
  };
  Result<ExpectedAccount> expected_account() const;
  Status check_account(const ExpectedAccount& e) const;
  // Caller holds account_op_. Applies the stored policy; a file that cannot be read closes
  // inbound access until it can.
  Result<MeshSshAccessPolicy> load_ssh_access_policy_locked();
  Status apply_policy(const MeshSshAccessPolicy& p, std::vector<mesh_ssh::KeyFingerprint> fps);
  void disable_locked();
  void delete_self_from_sync();
  bool enrolled() const;
  void spawn_authority_refresh(const ExpectedAccount& bound);
  void stop_authority_refresh();
  // The unknown-key hook's key list: a sync pull, then the account's mesh device rows.
  std::optional<std::vector<std::string>> keys_from_rows(const std::string& owner);
  static void authority_loop(std::weak_ptr<MeshService> weak, std::shared_ptr<MeshBroker> broker, ExpectedAccount bound,
                             std::stop_token stop);

  std::shared_ptr<AppPaths> paths_;
  std::shared_ptr<SyncService> sync_;
  std::shared_ptr<DatabaseService> db_;
  std::shared_ptr<MeshSshService> ssh_;
  std::atomic<bool> accepting_{false};
  std::shared_ptr<std::mutex> account_op_ = std::make_shared<std::mutex>();
  std::atomic<std::uint64_t> account_epoch_{0};
  std::shared_ptr<MeshBroker> broker_;
  mutable std::mutex refresh_mu_;
  std::jthread refresh_task_;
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
// What the merge admitted, in words; none without platform keys.
std::optional<std::string> platform_admission_log(std::size_t device_count, std::size_t platform_count, bool opted_out,
                                                  bool self_present, const std::string& own_host_id);

}  // namespace kt

// The host registry's command bodies: hosts, groups, identities and snippets listed with their
// sealed values opened or projected for display, written through DatabaseService under the
// sync service's local-transition lock, and each change pushed to the cloud right after, in
// the background (one push at a time, in order): a command returns once the row is stored.
// A failed push is only logged; the row stays pending for the sync engine. Built once by
// start-up from the database, the vault, the telemetry slot and the hooks of its other
// neighbours. Blocking; runs on executor workers; thread-safe (its push queue guards itself).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/models/host.hpp"
#include "app/models/registry_records.hpp"
#include "app/models/wire/sync_action.hpp"
#include "app/services/coverage/coverage_policy.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/json.hpp"
#include "kt/result.hpp"
#include "kt/runtime/once_slot.hpp"

namespace kt {

class DatabaseService;
class VaultService;
class AppTracker;
class PushQueue;

inline constexpr std::string_view kHostIdMismatch = "Host ID mismatch";
inline constexpr std::string_view kPlatformHostRefused = "Platform-granted host records cannot be saved locally";
inline constexpr std::string_view kMeshHostRefused = "Mesh device records are written only by the mesh service";

class RegistryService {
 public:
  RegistryService(std::shared_ptr<DatabaseService> db, std::shared_ptr<VaultService> vault,
                  std::shared_ptr<OnceSlot<AppTracker>> tracker,
                  std::shared_ptr<RegistryHooks> hooks = std::make_shared<RegistryHooks>());
  ~RegistryService();

  // Queues one action for the cloud and settles what its successful push makes obsolete
  // (the copies to compare are taken now). Never fails; the push itself runs in the background.
  void push_action(wire::SyncAction action, const std::string& op, const std::optional<std::string>& host_id,
                   bool pending_delete);
  // Waits until every queued push has run (tests, and callers that report a push's outcome).
  void settle_pushes();
  // Seals the host's command fields while the coverage policy asks for it.
  Status protect_host_commands(Host& host);

  // JSON text: the listed hosts in declaration order, each with its "commandBodies".
  Result<std::string> hosts_get_all();
  Status hosts_create(const Host& host);
  Status hosts_update(const std::string& id, const Host& host);
  Status hosts_delete(const std::string& id);
  Result<std::uint32_t> hosts_purge_invalid_mesh_rows();

  Result<std::string> groups_get_all();  // JSON text, declaration order
  Status groups_create(const Group& group);
  Status groups_delete(const std::string& id);
  Result<std::string> identities_get_all();  // JSON text, declaration order
  Status identities_create(const Identity& identity);
  Status identities_delete(const std::string& id);
  Result<json::Json> snippets_get_all();
  Status snippets_create(const Snippet& snippet);
  Status snippets_delete(const std::string& id);

  // Each hook with its fallback applied.
  Result<VaultKey> key_snapshot() const;
  // The host with its sealed credentials opened where the vault's key can, and
  // credentialsLocked set from what stays sealed.
  Host decrypt_host_credentials(Host host) const;
  std::shared_ptr<void> local_transition_guard();
  Result<CoveragePolicy> coverage_policy() const;

  // The gate of sealed command bodies for SSH session starts
  // (SessionManagerOptions::command_bodies_readable): the policy reader's error text,
  // "COMMAND_BODY_UNAVAILABLE" while the account's policy is active and the vault is locked, else
  // ok. Keeps none of them alive.
  std::function<Status()> command_bodies_gate() const;

  RegistryHooks& hooks() { return *hooks_; }

 private:
  Result<DatabaseService*> db_of();
  std::optional<VaultKey> key_copy() const;
  void track(const std::string& event, const json::Json& props = json::Json::object());
  Status plain_write(std::string_view name, const std::string& id, const std::function<Status()>& write,
                     wire::SyncAction action, const std::string& op);

  std::shared_ptr<DatabaseService> db_;
  std::shared_ptr<VaultService> vault_;
  std::shared_ptr<OnceSlot<AppTracker>> tracker_;
  std::shared_ptr<RegistryHooks> hooks_;
  // The size of the last host listing's text, to reserve the next one at once.
  std::atomic<std::size_t> listing_bytes_{0};
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<PushQueue> pushes_;
};

}  // namespace kt

// The registry service's reach into its neighbours: each hook with its fallback applied.
#include "app/services/registry/registry_hooks.hpp"

#include "app/services/coverage/command_coverage.hpp"
#include "app/services/database/database.hpp"
#include "app/services/registry/registry.hpp"
#include "app/services/vault/vault_service.hpp"

namespace kt {

namespace {

// The hook wins even when there is no database. Both pointers may be null, because the gate below
// passes whatever its weak references still reach; with neither hook nor database the result is a
// default policy, not an error.
Result<CoveragePolicy> policy_of(const RegistryHooks* hooks, const DatabaseService* db) {
  if (hooks && hooks->coverage_policy) return hooks->coverage_policy();
  if (!db) return CoveragePolicy{};
  return read_floor(coverage_floor_path(db->path()));
}

}  // namespace

Result<VaultKey> RegistryService::key_snapshot() const {
  if (hooks_->key_snapshot) return hooks_->key_snapshot();
  if (vault_) return vault_->key_snapshot();
  return fail(std::string(kVaultLocked));
}

Host RegistryService::decrypt_host_credentials(Host host) const {
  return VaultService::open_host_credentials(key_snapshot(), std::move(host));
}

std::shared_ptr<void> RegistryService::local_transition_guard() {
  auto& h = *hooks_;
  if (h.local_transition_guard) return h.local_transition_guard();
  h.transition_mu.lock();
  // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy unlocks. The
  // captured hooks_ keeps the mutex alive until then. The drop must happen on the locking thread,
  // as std::mutex requires.
  return std::shared_ptr<void>(nullptr, [hooks = hooks_](void*) { hooks->transition_mu.unlock(); });
}

Result<CoveragePolicy> RegistryService::coverage_policy() const { return policy_of(hooks_.get(), db_.get()); }

std::function<Status()> RegistryService::command_bodies_gate() const {
  return [hooks = std::weak_ptr<RegistryHooks>(hooks_), db = std::weak_ptr<DatabaseService>(db_),
          vault = std::weak_ptr<VaultService>(vault_)]() -> Status {
    const auto h = hooks.lock();
    const auto d = db.lock();
    auto policy = policy_of(h.get(), d.get());
    if (!policy) return std::unexpected(policy.error());
    if (!policy->active()) return ok();
    const auto v = vault.lock();
    // An expired vault counts as locked, so under an active policy the gate then refuses.
    if (v && v->is_unlocked()) return ok();
    return fail(std::string(command_coverage::kCommandBodyUnavailable));
  };
}

}  // namespace kt

/*
 * Keeps one hook set per AppState in a process-wide map keyed by the state's address, and answers
 * each request from that set's hook or from a fallback. The free functions look the set up first
 * and run the hook after g_hooks_mu is released, so the mutex covers the map and not the calls. A
 * set must stay installed while a reference to it or a fallback guard is in use, since neither
 * owns it.
 */
#include "app/services/registry_hooks.hpp"

#include <map>

#include "app/core/app_state.hpp"
#include "app/services/command_coverage.hpp"
#include "app/services/database.hpp"
#include "app/services/vault_service.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

std::mutex g_hooks_mu;
std::map<const AppState*, std::shared_ptr<RegistryHooks>>& installed() {
  static std::map<const AppState*, std::shared_ptr<RegistryHooks>> m;
  return m;
}

}  // namespace

void set_registry_hooks(const AppState& state, std::shared_ptr<RegistryHooks> hooks) {
  std::lock_guard lock(g_hooks_mu);
  if (hooks) installed()[&state] = std::move(hooks);
  else installed().erase(&state);
}

RegistryHooks& registry_hooks(AppState& state) {
  // States without a set share this one, and so share its transition_mu: a fallback guard held for
  // one blocks the others.
  static RegistryHooks fallback;
  std::lock_guard lock(g_hooks_mu);
  auto it = installed().find(&state);
  return it != installed().end() ? *it->second : fallback;
}

Result<VaultKey> key_snapshot(AppState& state) {
  auto& h = registry_hooks(state);
  if (h.key_snapshot) return h.key_snapshot();
  return fail(std::string(kVaultLocked));
}

Host decrypt_host_credentials(AppState& state, Host host) {
  auto& h = registry_hooks(state);
  if (h.decrypt_host_credentials) return h.decrypt_host_credentials(std::move(host));
  auto key = key_snapshot(state);
  auto open = [&](std::optional<std::string>& field, std::string_view path) {
    // Absent and plaintext fields pass through untouched, so only sealed values need the key.
    if (!field || !is_vault_encrypted(*field)) return;
    if (!key) {
      LOG_DEBUG("[Vault] decrypt_credential skipped: vault locked");
      return;
    }
    auto opened = key->open(*field, Coord::make("hosts", host.id, {"ssh_config", path}));
    if (!opened) {
      LOG_WARN("[Vault] decrypt_credential failed error:{}", opened.error().message);
      return;
    }
    field = std::move(*opened);
  };
  open(host.ssh_config.password, "password");
  open(host.ssh_config.private_key, "private_key");
  open(host.ssh_config.passphrase, "passphrase");
  const auto sealed = [](const std::optional<std::string>& v) { return v && is_vault_encrypted(*v); };
  // Computed after the three attempts: if the password opens but the passphrase fails, the
  // passphrase stays ciphertext and the flag is true.
  host.credentials_locked =
      sealed(host.ssh_config.password) || sealed(host.ssh_config.private_key) || sealed(host.ssh_config.passphrase);
  return host;
}

std::shared_ptr<void> local_transition_guard(AppState& state) {
  auto& h = registry_hooks(state);
  if (h.local_transition_guard) return h.local_transition_guard();
  h.transition_mu.lock();
  return std::shared_ptr<void>(nullptr, [&h](void*) { h.transition_mu.unlock(); });
}

namespace {

Result<CoveragePolicy> policy_of(const RegistryHooks* hooks, const DatabaseService* db) {
  if (hooks && hooks->coverage_policy) return hooks->coverage_policy();
  if (!db) return CoveragePolicy{};
  return read_floor(coverage_floor_path(db->path()));
}

}  // namespace

Result<CoveragePolicy> coverage_policy(AppState& state) { return policy_of(&registry_hooks(state), state.db.get()); }

std::function<Status()> command_bodies_gate(const AppState& state) {
  // The lookup bypasses registry_hooks because its static fallback has no shared_ptr to refer to.
  // With no set installed this stays empty and policy_of goes to the database's floor file; a set
  // installed later is not seen by this gate.
  std::weak_ptr<RegistryHooks> hooks;
  {
    std::lock_guard lock(g_hooks_mu);
    if (auto it = installed().find(&state); it != installed().end()) hooks = it->second;
  }
  return [hooks, db = std::weak_ptr<DatabaseService>(state.db), vault = std::weak_ptr<VaultService>(state.vault)]() -> Status {
    const auto h = hooks.lock();
    const auto d = db.lock();
    auto policy = policy_of(h.get(), d.get());
    if (!policy) return std::unexpected(policy.error());
    if (!policy->active()) return ok();
    const auto v = vault.lock();
    if (v && v->is_unlocked()) return ok();
    return fail(std::string(command_coverage::kCommandBodyUnavailable));
  };
}

}  // namespace kt

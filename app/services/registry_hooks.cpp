#include "app/services/registry_hooks.hpp"

#include <map>

#include "app/core/app_state.hpp"
#include "app/services/database.hpp"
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

Result<CoveragePolicy> coverage_policy(AppState& state) {
  auto& h = registry_hooks(state);
  if (h.coverage_policy) return h.coverage_policy();
  if (!state.db) return CoveragePolicy{};
  return read_floor(coverage_floor_path(state.db->path()));
}

}  // namespace kt

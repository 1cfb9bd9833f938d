// The vault_* and keychain_* commands: thin orchestration around VaultService, KeychainService
// and the sync engine's vault hooks (SyncService). Bodies run on executor workers (the
// dispatcher's "task" mode), so key derivation and database work never touch the main thread.
#include "app/commands/account_permit.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/vault_commands.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "app/core/app_state.hpp"
#include "app/core/shell_api.hpp"
#include "app/env/app_paths.hpp"
#include "app/env/dev_flags.hpp"
#include "app/services/database.hpp"
#include "app/services/keychain_service.hpp"
#include "app/services/registry_hooks.hpp"
#include "app/services/tracking.hpp"
#include "app/services/vault_service.hpp"
#include "app/services/sync_service.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

constexpr const char* kServicesMissing = "The local database is not open";
constexpr const char* kOnlyCurrentPassword = "Only the current vault password can be remembered";

nlohmann::json config_json(const VaultConfig& c) { return nlohmann::json::parse(to_json_text(c)); }
nlohmann::json meta_json(const VaultMeta& m) { return nlohmann::json::parse(to_json_text(m)); }

void track_unlocked(AppState& s) {
  if (auto tracker = s.tracker ? s.tracker->get() : nullptr) tracker->track("vault_unlocked");
}

// The cloud metadata as last seen: the generation view, else the mirrored cloud settings.
std::optional<VaultMeta> cloud_meta(AppState& s) {
  if (auto m = s.sync->generation_state().cloud_vault_meta) return m;
  auto text = s.db->get_setting(SyncService::kCloudSettingsKey);
  if (!text || !*text) return std::nullopt;
  return extract_vault_meta(**text);
}

// The first stored secret in the legacy sealed form: hosts first (password, private key,
// passphrase, in database order), then identities. A failed read only means "none there".
std::optional<std::string> migration_sample(DatabaseService& db) {
  auto legacy = [](const std::optional<std::string>& v) {
    return v && v->size() >= kVaultLegacyPrefix.size() && v->starts_with(kVaultLegacyPrefix);
  };
  if (auto hosts = db.get_all_hosts()) {
    for (const auto& h : *hosts)
      for (const auto* v : {&h.ssh_config.password, &h.ssh_config.private_key, &h.ssh_config.passphrase})
        if (legacy(*v)) return **v;
  }
  if (auto ids = db.get_all_identities()) {
    for (const auto& i : *ids)
      for (const auto* v : {&i.password, &i.private_key, &i.passphrase})
        if (legacy(*v)) return **v;
  }
  return std::nullopt;
}

// The detached post-unlock tasks, counted so that tests (and exit) can wait for them.
struct Background {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};
Background& background() {
  static Background b;
  return b;
}
void spawn_counted(std::function<void()> task) {
  auto& b = background();
  {
    std::lock_guard lk(b.mu);
    ++b.running;
  }
  executor().spawn([task = std::move(task)] {
    task();
    auto& bg = background();
    std::lock_guard lk(bg.mu);
    --bg.running;
    bg.cv.notify_all();
  });
}

void log_refresh_failure(const wire::SyncError& e) {
  LOG_INFO("[Vault] post-unlock generation check failed code:{}", to_string(e.code()));
}

}  // namespace

bool wait_vault_background_idle(std::chrono::milliseconds limit) {
  auto& b = background();
  std::unique_lock lk(b.mu);
  return b.cv.wait_for(lk, limit, [&] { return b.running == 0; });
}

void add_vault_registry_hooks(RegistryHooks& hooks, const AppState& state) {
  if (!state.vault) return;
  // Weak: the hook set may outlive the state it was made for.
  std::weak_ptr<VaultService> weak = state.vault;
  hooks.key_snapshot = [weak]() -> Result<VaultKey> {
    if (auto vault = weak.lock()) return vault->key_snapshot();
    return fail(vault_errors::kLocked);
  };
  hooks.decrypt_host_credentials = [weak](Host h) {
    if (auto vault = weak.lock()) return vault->decrypt_host_credentials(std::move(h));
    return h;
  };
}

bool keychain_has_password(const KeychainService& keychain) { return keychain.get_password().has_value(); }

Status keychain_replace_password(const KeychainService& keychain, std::optional<std::string_view> password) {
  return password ? keychain.set_password(*password) : keychain.delete_password();
}

std::optional<SecretBytes> remembered_password_for(const KeychainService& keychain, const VaultMeta& meta) {
  auto remembered = keychain.get_password();
  if (!remembered) return std::nullopt;
  if (!VaultService::key_for_meta(meta, remembered->view())) return std::nullopt;
  return remembered;
}

Status update_remembered_password(const KeychainService& keychain, std::string_view password, bool remember) {
  return keychain_replace_password(keychain, remember ? std::optional(password) : std::nullopt);
}

void spawn_post_unlock_credential_upgrade(AppState& state, ShellApi& app) {
  auto sync = state.sync;
  spawn_counted([sync, &app] {
    auto r = sync->upgrade_plaintext_credentials();
    if (!r) {
      LOG_WARN("[Vault] post-unlock upgrade failed error:{}", r.error().message());
      return;
    }
    if (r->hosts == 0 && r->identities == 0) return;
    LOG_INFO("[Vault] post-unlock upgrade wrapped hosts:{} identities:{}", r->hosts, r->identities);
    app.events().emit_to("main", "vault:plaintextUpgraded", {{"hosts", r->hosts}, {"identities", r->identities}});
  });
}

void finish_unlock(AppState& state, ShellApi& app, bool rebuilt) {
  track_unlocked(state);
  if (rebuilt) {
    if (auto pulled = state.sync->force_pull(); !pulled) {
      LOG_WARN("[Vault] post-rebuild pull failed error:{}", pulled.error().message());
      return;
    }
    if (auto all = state.db->get_all_settings()) app.events().emit("settings:changed", nlohmann::json(*all));
    app.events().emit("sync:pullCompleted", {{"forced", true}});
  }
  spawn_post_unlock_credential_upgrade(state, app);
}

Status run_vault_unlock(AppState& state, ShellApi& app, std::string_view password) {
  // Held to the end of the sequence; the background tasks it starts do not hold it.
  const AccountPermit permit = TRY(take_account_permit(state));
  auto& sync = *state.sync;
  if (TRY(sync.recover_transition(password))) return sync.finish_rotation();

  LOG_INFO("[Vault] vault_unlock");
  if (auto r = sync.unlock_local_vault(password); !r) {
    LOG_WARN("[Vault] vault_unlock failed error:{}", r.error().message);
    return r;
  }
  LOG_INFO("[Vault] vault_unlock ok");
  track_unlocked(state);

  auto& vault = *state.vault;
  if (auto cloud = cloud_meta(state)) {
    auto adopted = vault.try_adopt_cloud_vault_id(*cloud);
    if (!adopted) LOG_WARN("[Vault] try_adopt_cloud_vault_id failed error:{}", adopted.error().message);
    if ((!adopted || !*adopted) && !vault.get_vault_id()) {
      if (auto id = vault.ensure_vault_id(); !id) LOG_WARN("[Vault] ensure_vault_id failed error:{}", id.error().message);
    }
  } else if (auto id = vault.ensure_vault_id(); !id) {
    LOG_WARN("[Vault] ensure_vault_id failed error:{}", id.error().message);
  }

  auto hooks = state.sync;
  spawn_counted([hooks] {
    if (auto r = hooks->refresh_generation(); !r) log_refresh_failure(r.error());
  });
  spawn_post_unlock_credential_upgrade(state, app);
  return ok();
}

void register_vault_commands(Dispatcher& dispatcher) {
  // Every body needs the database, the vault, the sync hooks and the keychain; a start-up that
  // could not build them answers with an error instead of touching nothing.
  struct Binder {
    Dispatcher& d;
    void bind(std::string_view name, Handler body) const {
      d.bind(name, [body = std::move(body)](CallContext& ctx, const Args& a) -> CommandReply {
        const auto& s = ctx.state;
        if (!s.db || !s.vault || !s.sync || !s.keychain) return reply_error(kServicesMissing);
        return body(ctx, a);
      });
    }
  } d{dispatcher};

  d.bind("vault_create", [](CallContext& ctx, const Args& a) -> CommandReply {
    auto& s = ctx.state;
    auto permit = take_account_permit(s);
    if (!permit) return reply_error(permit.error());
    if (auto t = s.sync->ensure_no_local_transition(); !t) return reply_error(t.error());
    const auto timeout = a.get<std::uint32_t>("timeoutMinutes");
    LOG_INFO("[Vault] vault_create timeout_minutes:{}", timeout);
    auto r = s.vault->create_vault(a.get<std::string>("password"), timeout);
    if (!r) {
      LOG_WARN("[Vault] vault_create failed error:{}", r.error().message);
      return reply_error(r.error());
    }
    LOG_INFO("[Vault] vault_create ok");
    return config_json(*r);
  });

  d.bind("vault_unlock", [](CallContext& ctx, const Args& a) -> CommandReply {
    return to_reply(run_vault_unlock(ctx.state, ctx.app, a.get<std::string>("password")));
  });

  d.bind("vault_status", [](CallContext& ctx, const Args&) -> CommandReply {
    std::string_view text = to_string(ctx.state.vault->status());
    if (env::dev_mock_auth()) text = "unlocked";
    LOG_INFO("[Vault] vault_status status:{}", text);
    return Json(std::string(text));
  });

  d.bind("vault_lock", [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    if (auto c = s.sync->coverage_can_leave_account(); !c) return reply_error(c.error());
    auto guard = s.sync->coverage_transition_guard();
    if (!guard) return reply_error(guard.error());
    if (auto t = s.sync->ensure_no_local_transition(); !t) return reply_error(t.error());
    LOG_INFO("[Vault] vault_lock");
    if (auto r = s.vault->lock(); !r) {
      LOG_WARN("[Vault] vault_lock failed error:{}", r.error().message);
      return reply_error(r.error());
    }
    ctx.app.events().emit("vault:locked", nullptr);
    LOG_INFO("[Vault] vault_lock ok");
    return Json(nullptr);
  });

  d.bind("vault_get_cloud_state", [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    Json out = Json::object();
    auto cloud = cloud_meta(s);
    out["cloud_vault_meta"] = cloud ? meta_json(*cloud) : Json(nullptr);
    auto id = s.vault->get_vault_id();
    out["local_vault_id"] = id ? Json(*id) : Json(nullptr);
    auto sample = migration_sample(*s.db);
    out["migration_sample"] = sample ? Json(*sample) : Json(nullptr);
    return out;
  });

  d.bind("vault_crypto_status", [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    Json out = Json::object();
    auto cloud = s.sync->generation_state().cloud_vault_meta;
    out["cloud_format"] = cloud ? Json(cloud->is_v2() ? 2 : 1) : Json(nullptr);
    auto local = s.vault->key_format();
    out["local_format"] = local ? Json(*local) : Json(nullptr);
    return out;
  });

  d.bind("vault_publish_meta", [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    auto meta = s.vault->local_meta();
    if (!meta) return reply_error(meta.error());
    if (auto r = s.sync->publish_vault_meta(*meta); !r) return reply_error(r.error().message());
    return meta_json(*meta);
  });

  d.bind("vault_unlock_with_cloud_meta", [](CallContext& ctx, const Args& a) -> CommandReply {
    auto& s = ctx.state;
    auto permit = take_account_permit(s);
    if (!permit) return reply_error(permit.error());
    const auto& meta = a.get<VaultMeta>("meta");
    LOG_INFO("[Vault] vault_unlock_with_cloud_meta vault_id:{}", meta.vault_id);
    if (auto t = s.sync->ensure_no_local_transition(); !t) return reply_error(t.error());
    if (auto f = s.sync->accept_cloud_meta(meta); !f) {
      if (f.error().code() == wire::SyncErrorCode::VaultDowngradeRejected)
        ctx.app.events().emit("vault:downgradeRejected", nullptr);
      return reply_error(f.error().message());
    }
    auto r = s.vault->unlock_with_cloud_meta(meta, a.get<std::string>("password"), a.get<std::uint32_t>("timeoutMinutes"));
    if (!r) {
      LOG_WARN("[Vault] vault_unlock_with_cloud_meta failed error:{}", r.error().message);
      return reply_error(r.error());
    }
    LOG_INFO("[Vault] vault_unlock_with_cloud_meta ok rebuilt:{}", *r);
    finish_unlock(s, ctx.app, *r);
    return Json(nullptr);
  });

  d.bind("vault_unlock_with_sample", [](CallContext& ctx, const Args& a) -> CommandReply {
    auto& s = ctx.state;
    auto permit = take_account_permit(s);
    if (!permit) return reply_error(permit.error());
    LOG_INFO("[Vault] vault_unlock_with_sample (migration path)");
    // Argon2id runs here, in the command's task on an executor worker.
    auto r = s.vault->unlock_with_sample(a.get<std::string>("password"), a.get<std::string>("sampleCiphertext"),
                                         a.get<std::uint32_t>("timeoutMinutes"));
    if (!r) return reply_error(r.error());
    LOG_INFO("[Vault] vault_unlock_with_sample ok vault_id:{} rebuilt:{}", r->meta.vault_id, r->rebuilt);
    if (auto pub = s.sync->publish_vault_meta(r->meta); !pub)
      LOG_WARN("[Vault] migration publish_vault_meta failed error:{} (will retry on next push)", pub.error().message());
    finish_unlock(s, ctx.app, r->rebuilt);
    return meta_json(r->meta);
  });

  d.bind("keychain_set_password", [](CallContext& ctx, const Args& a) -> CommandReply {
    auto& s = ctx.state;
    LOG_INFO("[Keychain] keychain_set_password");
    SecretBytes password = SecretBytes::from_text(a.get<std::string>("password"));
    auto matches = s.vault->password_matches_unlocked(password.view());
    if (!matches) return reply_error(matches.error());
    if (!*matches) return reply_error(kOnlyCurrentPassword);
    return to_reply(s.keychain->set_password(password.view()));
  });

  d.bind("keychain_delete_password", [](CallContext& ctx, const Args&) -> CommandReply {
    LOG_INFO("[Keychain] keychain_delete_password");
    return to_reply(ctx.state.keychain->delete_password());
  });

  d.bind("vault_unlock_with_keychain", [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    if (s.sync->generation_state().requires_password) return Json(false);
    auto marker = s.db->rotation_marker_path();
    if (!marker) return reply_error(marker.error());
    std::error_code ec;
    if (std::filesystem::exists(*marker, ec)) return Json(false);
    auto remembered = s.keychain->get_password();
    if (!remembered) return Json(false);
    if (auto r = run_vault_unlock(s, ctx.app, remembered->view()); !r) return reply_error(r.error());
    return Json(true);
  });
}

}  // namespace kt

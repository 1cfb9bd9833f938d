// The vault_* and keychain_* commands: thin orchestration around VaultService, KeychainService
// and the sync engine's vault hooks (SyncService). Bodies run on executor workers (the
// dispatcher's "task" mode), so key derivation and database work never touch the main thread.
#include "app/commands/vault_commands.hpp"
#include "app/commands/account_permit.hpp"
#include "app/commands/commands.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/env/dev_flags.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/vault/keychain_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "app/services/vault/vault_unlock.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

constexpr const char* kServicesMissing = "The local database is not open";
constexpr const char* kOnlyCurrentPassword = "Only the current vault password can be remembered";

// The records' own text, in declaration order.
CommandReply config_reply(const VaultConfig& c) { return reply_with_text(to_json_text(c)); }
CommandReply meta_reply(const VaultMeta& m) { return reply_with_text(to_json_text(m)); }

// Built anew for each call, so the unlock, its finishing steps and the cloud metadata lookup all
// work over the same four services of the state.
VaultUnlock unlock_of(AppState& s) { return VaultUnlock(s.sync, s.vault, s.db, s.tracker); }

// The cloud metadata as last seen: the generation view, else the mirrored cloud settings.
std::optional<VaultMeta> cloud_meta(AppState& s) { return unlock_of(s).cloud_meta(); }

// The first stored secret in the legacy sealed form: hosts first (password, private key,
// passphrase, in database order), then identities. A failed read only means "none there".
std::optional<std::string> migration_sample(DatabaseService& db) {
  // The length test is >=, so a value that is nothing but the prefix counts as legacy. Absent
  // values, plain text and values with another prefix do not.
  auto legacy = [](const std::optional<std::string>& v) {
    return v && v->size() >= kVaultLegacyPrefix.size() && v->starts_with(kVaultLegacyPrefix);
  };
  // All three fields of one host are tried before the next host, and the first match ends the
  // search. A legacy passphrase on the last host therefore still wins over a legacy password on
  // the first identity.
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

}  // namespace

bool keychain_has_password(const KeychainService& keychain) { return keychain.get_password().has_value(); }

// Only an absent password deletes the entry. An empty one is still a value and goes to
// set_password.
Status keychain_replace_password(const KeychainService& keychain, std::optional<std::string_view> password) {
  return password ? keychain.set_password(*password) : keychain.delete_password();
}

std::optional<SecretBytes> remembered_password_for(const KeychainService& keychain, const VaultMeta& meta) {
  auto remembered = keychain.get_password();
  if (!remembered) return std::nullopt;
  // Deriving the key is itself the test: it gives nothing when the password does not fit this
  // metadata, and the key is dropped at once. A stale entry is reported as absent but stays in the
  // keychain.
  if (!VaultService::key_for_meta(meta, remembered->view())) return std::nullopt;
  return remembered;
}

Status update_remembered_password(const KeychainService& keychain, std::string_view password, bool remember) {
  return keychain_replace_password(keychain, remember ? std::optional(password) : std::nullopt);
}

// A refused permit returns its error through TRY before any step of the unlock has run.
Status run_vault_unlock(AppState& state, ShellApi& app, std::string_view password) {
  // Held to the end of the sequence; the background tasks it starts do not hold it.
  const AccountPermit permit = TRY(take_account_permit(state));
  return unlock_of(state).unlock(app, password);
}

void finish_unlock(AppState& state, ShellApi& app, bool rebuilt) { unlock_of(state).finish_unlock(app, rebuilt); }

void register_vault_commands(Dispatcher& dispatcher) {
  // Every body needs the database, the vault, the sync hooks and the keychain; a start-up that
  // could not build them answers with an error instead of touching nothing.
  struct Binder {
    Dispatcher& d;
    // Puts the service check in front of the body and passes both on to the real dispatcher. The
    // local `d` is this binder, so the registrations below go through the check, and their bodies
    // may dereference db, vault, sync and keychain without testing them. The tracker is not
    // covered.
    void add(CommandSpec spec, Handler body) const {
      d.add(std::move(spec), [body = std::move(body)](CallContext& ctx, const Args& a) -> CommandReply {
        const auto& s = ctx.state;
        if (!s.db || !s.vault || !s.sync || !s.keychain) return reply_error(kServicesMissing);
        return body(ctx, a);
      });
    }
  } d{dispatcher};

  // The permit is taken first and lives until the body returns, so it spans both the transition
  // check and the creation. Signed out, the caller gets the permit's error whatever the password
  // is.
  d.add({"vault_create", ReplyMode::Task, {{"password", ArgType::Text}, {"timeoutMinutes", ArgType::U32}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto& s = ctx.state;
          auto permit = take_account_permit(s);
          if (!permit) return reply_error(permit.error());
          // A password change still open on this device blocks creation, before any vault data is
          // written.
          if (auto t = s.sync->ensure_no_local_transition(); !t) return reply_error(t.error());
          const auto timeout = a.get<std::uint32_t>("timeoutMinutes");
          LOG_INFO("[Vault] vault_create timeout_minutes:{}", timeout);
          auto r = s.vault->create_vault(a.get<std::string>("password"), timeout);
          if (!r) {
            LOG_WARN("[Vault] vault_create failed error:{}", r.error().message);
            return reply_error(r.error());
          }
          LOG_INFO("[Vault] vault_create ok");
          return config_reply(*r);
        });

  d.add({"vault_unlock", ReplyMode::Task, {{"password", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          return to_reply(run_vault_unlock(ctx.state, ctx.app, a.get<std::string>("password")));
        });

  d.add({"vault_status", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    std::string_view text = to_string(ctx.state.vault->status());
    // Changes only the reported text. The vault keeps its real state, so commands that need its
    // key still see it locked.
    if (env::dev_mock_auth()) text = "unlocked";
    LOG_INFO("[Vault] vault_status status:{}", text);
    return Json(std::string(text));
  });

  d.add({"vault_lock", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    // The steps before the lock run in a fixed order: may the account be left, take the guard,
    // then look for an open password change. The guard is held in a local until the body returns,
    // so it covers the last check and the lock itself.
    if (auto c = s.sync->coverage_can_leave_account(); !c) return reply_error(c.error());
    auto guard = s.sync->coverage_transition_guard();
    if (!guard) return reply_error(guard.error());
    if (auto t = s.sync->ensure_no_local_transition(); !t) return reply_error(t.error());
    LOG_INFO("[Vault] vault_lock");
    if (auto r = s.vault->lock(); !r) {
      LOG_WARN("[Vault] vault_lock failed error:{}", r.error().message);
      return reply_error(r.error());
    }
    // Sent only after the lock has succeeded. When it fails, the page gets the error reply and no
    // event.
    ctx.app.events().emit("vault:locked", nullptr);
    LOG_INFO("[Vault] vault_lock ok");
    return Json(nullptr);
  });

  d.add({"vault_get_cloud_state", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    // Written as text instead of a Json object so that the metadata's own text can go in unparsed
    // through raw(). The key is written first, and an absent record becomes null, so the reply
    // keeps the same members either way.
    json::JsonWriter w;
    w.begin_object().key("cloud_vault_meta");
    if (auto cloud = cloud_meta(s))
      w.raw(to_json_text(*cloud));
    else
      w.null();
    w.member("local_vault_id", s.vault->get_vault_id());
    w.member("migration_sample", migration_sample(*s.db));
    w.end_object();
    return reply_with_text(w.take());
  });

  d.add({"vault_crypto_status", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    Json out = Json::object();
    // Reads the generation view alone, without the fallback to the mirrored settings that
    // cloud_meta has. Version 2 metadata gives 2, other metadata gives 1, and none gives null.
    auto cloud = s.sync->generation_state().cloud_vault_meta;
    out["cloud_format"] = cloud ? Json(cloud->is_v2() ? 2 : 1) : Json(nullptr);
    // Empty while the vault is locked, which the reply shows as null.
    auto local = s.vault->key_format();
    out["local_format"] = local ? Json(*local) : Json(nullptr);
    return out;
  });

  d.add({"vault_publish_meta", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    auto meta = s.vault->local_meta();
    if (!meta) return reply_error(meta.error());
    // An error here does not mean that nothing changed: the local mirror may already hold the
    // metadata when the push fails. Callers get the metadata back only after a successful publish.
    if (auto r = s.sync->publish_vault_meta(*meta); !r) return reply_error(r.error().message());
    return meta_reply(*meta);
  });

  d.add(
      {"vault_unlock_with_cloud_meta",
       ReplyMode::Task,
       {{"password", ArgType::Text}, {"meta", ArgType::Record, false, "VaultMeta"}, {"timeoutMinutes", ArgType::U32}}},
      [](CallContext& ctx, const Args& a) -> CommandReply {
        auto& s = ctx.state;
        auto permit = take_account_permit(s);
        if (!permit) return reply_error(permit.error());
        const auto& meta = a.get<VaultMeta>("meta");
        LOG_INFO("[Vault] vault_unlock_with_cloud_meta vault_id:{}", meta.vault_id);
        if (auto t = s.sync->ensure_no_local_transition(); !t) return reply_error(t.error());
        // Runs before the password is tried, so metadata of a refused format never reaches the
        // vault. Only a downgrade refusal raises the event; other refusals come back as a plain
        // error.
        if (auto f = s.sync->accept_cloud_meta(meta); !f) {
          if (f.error().code() == wire::SyncErrorCode::VaultDowngradeRejected)
            ctx.app.events().emit("vault:downgradeRejected", nullptr);
          return reply_error(f.error().message());
        }
        auto r = s.vault->unlock_with_cloud_meta(meta, a.get<std::string>("password"),
                                                 a.get<std::uint32_t>("timeoutMinutes"));
        if (!r) {
          LOG_WARN("[Vault] vault_unlock_with_cloud_meta failed error:{}", r.error().message);
          return reply_error(r.error());
        }
        LOG_INFO("[Vault] vault_unlock_with_cloud_meta ok rebuilt:{}", *r);
        // This path goes to the vault directly instead of through run_vault_unlock, so it has to
        // run the finishing steps itself, and only after a successful unlock. The flag tells them
        // whether the vault reported a rebuild.
        finish_unlock(s, ctx.app, *r);
        return Json(nullptr);
      });

  d.add({"vault_unlock_with_sample",
         ReplyMode::Task,
         {{"password", ArgType::Text}, {"sampleCiphertext", ArgType::Text}, {"timeoutMinutes", ArgType::U32}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto& s = ctx.state;
          auto permit = take_account_permit(s);
          if (!permit) return reply_error(permit.error());
          LOG_INFO("[Vault] vault_unlock_with_sample (migration path)");
          // Argon2id runs here, in the command's task on an executor worker.
          auto r = s.vault->unlock_with_sample(a.get<std::string>("password"), a.get<std::string>("sampleCiphertext"),
                                               a.get<std::uint32_t>("timeoutMinutes"));
          // A password that does not open the sample ends here, before anything is published.
          if (!r) return reply_error(r.error());
          LOG_INFO("[Vault] vault_unlock_with_sample ok vault_id:{} rebuilt:{}", r->meta.vault_id, r->rebuilt);
          // The vault is already open at this point, so a failed publish is logged and the unlock
          // still finishes. The caller gets the new metadata in both cases.
          if (auto pub = s.sync->publish_vault_meta(r->meta); !pub)
            LOG_WARN("[Vault] migration publish_vault_meta failed error:{} (will retry on next push)",
                     pub.error().message());
          finish_unlock(s, ctx.app, r->rebuilt);
          return meta_reply(r->meta);
        });

  d.add({"keychain_set_password", ReplyMode::Task, {{"password", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto& s = ctx.state;
          LOG_INFO("[Keychain] keychain_set_password");
          SecretBytes password = SecretBytes::from_text(a.get<std::string>("password"));
          // The outcome has two layers: an error when the vault is locked, and false when the
          // password is not the current one. Either way the keychain is left untouched.
          auto matches = s.vault->password_matches_unlocked(password.view());
          if (!matches) return reply_error(matches.error());
          if (!*matches) return reply_error(kOnlyCurrentPassword);
          return to_reply(s.keychain->set_password(password.view()));
        });

  d.add({"keychain_delete_password", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    LOG_INFO("[Keychain] keychain_delete_password");
    // Deleting an entry that is already gone also succeeds, so the command can be repeated.
    return to_reply(ctx.state.keychain->delete_password());
  });

  d.add({"vault_unlock_with_keychain", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    // The reply has three outcomes: false means no unlock was tried and the user has to type the
    // password, true means the vault is open, and an error means a step failed. The conditions
    // that rule out the remembered password are tested before the keychain is read.
    if (s.sync->generation_state().requires_password) return Json(false);
    auto marker = s.db->rotation_marker_path();
    if (!marker) return reply_error(marker.error());
    std::error_code ec;
    // The marker file exists while a password change is open, when the remembered password may
    // belong to either side of the change. It is not tried then.
    if (std::filesystem::exists(*marker, ec)) return Json(false);
    auto remembered = s.keychain->get_password();
    if (!remembered) return Json(false);
    // A remembered password that no longer fits gives the unlock's own error. The entry is not
    // deleted here.
    if (auto r = run_vault_unlock(s, ctx.app, remembered->view()); !r) return reply_error(r.error());
    return Json(true);
  });
}

}  // namespace kt

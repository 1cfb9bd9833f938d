// The vault rotation and reset commands: thin wrappers around the sync engine's rotation work
// (app/services/rotation/). They run as tasks on executor workers; the approval page opens in
// the user's browser through the shell.
#include <filesystem>

#include "app/commands/account_permit.hpp"
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/keychain_service.hpp"
#include "app/services/vault/vault_secret.hpp"
#include "app/services/vault/vault_service.hpp"
#include "app/services/vault/vault_unlock.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// A password held for one command: its own copy, and the decoded argument it came from, are
// both wiped once the command is done with them.
struct Password {
  // The copy the handlers pass to the engine; the destructor wipes it on every return path, early
  // errors included.
  std::string text;
  // Points into the call's Args, so a Password must not outlive them; null when there is no
  // argument behind the text.
  std::string* source = nullptr;
  // For text that did not come from an argument: source stays null and only the copy is wiped.
  explicit Password(std::string t) : text(std::move(t)) {}
  // The argument's text (absent or not a text: empty). The arguments belong to this call alone.
  Password(const Args& a, std::string_view key) {
    // An omitted optional argument leaves text empty and source null, so the destructor has just
    // the empty copy to wipe.
    if (!a.has(key)) return;
    // The cast is needed because handlers get the arguments as const, yet the destructor has to
    // overwrite the decoded text in place.
    source = &const_cast<std::string&>(a.get<std::string>(key));
    text = *source;
  }
  // A copy would be one more plaintext to track, and two objects would wipe the same source.
  // Deleting these also leaves the type without a move.
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password() {
    wipe_string(text);
    if (source) wipe_string(*source);
  }
};

// Takes a shared guard on the session's work and wraps it in a permit. Handlers keep the permit in
// a local, so the guard lasts until they return. Fails when there is no auth service or when the
// session refuses the work.
Result<AccountPermit> session_permit(AppState& s) {
  if (!s.auth) return fail("Not authenticated");
  auto g = s.auth->session_work();
  if (!g) return fail(g.error());
  return AccountPermit(std::make_shared<FairRwLock::SharedGuard>(std::move(*g)));
}

}  // namespace

void register_rotation_commands(Dispatcher& d) {
  // An omitted refresh counts as true, unlike the other optional flags here, which default to
  // false.
  d.add({"vault_rotation_state", ReplyMode::Task, {{"refresh", ArgType::Bool, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto r = ctx.state.sync->startup_generation_state(a.opt<bool>("refresh").value_or(true));
          if (!r) return reply_error(r.error());
          return reply_with_text(to_ordered_json(*r).dump());
        });

  d.add({"vault_rotation_create",
         ReplyMode::Task,
         {{"currentPassword", ArgType::Text}, {"newPassword", ArgType::Text}, {"upgrade", ArgType::Bool, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto& s = ctx.state;
          Password current(a, "currentPassword");
          Password next(a, "newPassword");
          const bool upgrade = a.opt<bool>("upgrade").value_or(false);
          // Only a yes or no goes to the engine, not the remembered password itself. No keychain
          // and a failed lookup both count as no.
          const bool remembered = s.keychain && s.keychain->get_password().has_value();
          auto reply = s.sync->rotation_create(current.text, next.text, upgrade, remembered);
          if (!reply) return reply_error(reply.error());
          if (!reply->is_object() || !reply->contains("approval_url") || !(*reply)["approval_url"].is_string())
            return reply_error("Missing approval URL");
          // The rotation already exists by now, so if the page can't be opened it is aborted
          // rather than left waiting for an approval the user never saw. If the abort fails too,
          // its error is the one reported.
          if (auto opened = ctx.app.open_url((*reply)["approval_url"].get<std::string>()); !opened) {
            if (auto aborted = s.sync->rotation_abort(); !aborted) return reply_error(aborted.error());
            return reply_error(opened.error());
          }
          return ordered_reply(*reply);
        });

  d.add({"vault_rotation_stage", ReplyMode::Task, {{"acknowledgeDevices", ArgType::Bool, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // Leaving the flag out means the devices are not acknowledged; the caller has to say so
          // explicitly.
          return to_reply(ctx.state.sync->rotation_stage(a.opt<bool>("acknowledgeDevices").value_or(false)));
        });

  d.add({"vault_rotation_commit", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    // Held to the end of the handler, so one permit covers both the commit and the finishing step.
    auto permit = session_permit(s);
    if (!permit) return reply_error(permit.error());
    auto reply = s.sync->rotation_commit();
    if (!reply) return reply_error(reply.error());
    // Runs only after a successful commit. A failure here is reported as the command's error
    // although the commit itself went through; on success the caller gets the commit's reply.
    if (auto f = s.sync->finish_rotation(); !f) return reply_error(f.error());
    return ordered_reply(*reply);
  });

  d.add({"vault_rotation_abort", ReplyMode::Task, {}},
        [](CallContext& ctx, const Args&) -> CommandReply { return to_reply(ctx.state.sync->rotation_abort()); });

  d.add({"vault_rotation_quarantine", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.db) return reply_error("The local database is not open");
    auto rows = ctx.state.db->rotation_quarantine();
    if (!rows) return reply_error(rows.error());
    // Starts as an array so that an empty quarantine replies [] and not null.
    Json out = Json::array();
    for (const auto& e : *rows) out.push_back(Json(to_ordered_json(e)));
    return out;
  });

  d.add({"vault_rotation_resolve_quarantine", ReplyMode::Task, {{"requeue", ArgType::Bool}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // The argument is required, so there is no default: the caller must choose whether to
          // requeue.
          return to_reply(ctx.state.sync->resolve_quarantine(a.get<bool>("requeue")));
        });

  d.add({"vault_reset_begin", ReplyMode::Task, {{"password", ArgType::Text}, {"timeoutMinutes", ArgType::U32}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto& s = ctx.state;
          Password pw(a, "password");
          auto reply = s.sync->reset_begin(pw.text, a.get<std::uint32_t>("timeoutMinutes"));
          if (!reply) return reply_error(reply.error());
          // Unlike in vault_rotation_create, a reply without an approval URL is not an error; the
          // browser step is skipped and the reply passed on.
          if (reply->contains("approval_url") && (*reply)["approval_url"].is_string()) {
            if (auto opened = ctx.app.open_url((*reply)["approval_url"].get<std::string>()); !opened) {
              // Undoes the reset just begun, since its approval page never opened. A failed cancel
              // hides the open error.
              if (auto c = s.sync->reset_cancel(); !c) return reply_error(c.error());
              return reply_error(opened.error());
            }
          }
          return *reply;
        });

  d.add({"vault_reset_poll", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    auto permit = session_permit(s);
    if (!permit) return reply_error(permit.error());
    auto reply = s.sync->reset_poll();
    if (!reply) return reply_error(reply.error());
    // The upgrade starts only when the reset has finished and its pull had no error. A finished
    // reset with a pull_error still returns its reply, but starts nothing.
    if ((*reply)["state"] == "finished" && (*reply)["pull_error"].is_null())
      VaultUnlock(s.sync, s.vault, s.db, s.tracker).spawn_post_unlock_credential_upgrade(ctx.app);
    return *reply;
  });

  d.add({"vault_reset_cancel", ReplyMode::Task, {}},
        [](CallContext& ctx, const Args&) -> CommandReply { return to_reply(ctx.state.sync->reset_cancel()); });

  d.add({"vault_unlock_rotated",
         ReplyMode::Task,
         {{"password", ArgType::Text},
          {"oldPassword", ArgType::Text, true},
          {"restoreWithoutUnsent", ArgType::Bool, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto& s = ctx.state;
          auto permit = session_permit(s);
          if (!permit) return reply_error(permit.error());
          Password pw(a, "password");
          Password old_pw(a, "oldPassword");
          std::optional<std::string> old;
          // An absent and an empty old password both become nullopt, so the engine never receives
          // an empty string as the old password.
          if (!old_pw.text.empty()) old = old_pw.text;
          auto r = s.sync->unlock_rotated(pw.text, old, false, a.opt<bool>("restoreWithoutUnsent").value_or(false));
          // This copy is outside any Password, so it is wiped by hand, before the result is
          // checked, to cover success and failure alike.
          if (old) wipe_string(*old);
          if (!r) return reply_error(r.error());
          return Json(nullptr);
        });

  d.add({"vault_unlock_rotated_remembered", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto& s = ctx.state;
    auto permit = session_permit(s);
    if (!permit) return reply_error(permit.error());
    // Here and below, false means that no unlock was attempted and nothing failed; true is
    // returned only after a successful unlock.
    if (!s.sync->generation_state().requires_password) return Json(false);
    if (s.db) {
      auto marker = s.db->rotation_marker_path();
      if (!marker) return reply_error(marker.error());
      std::error_code ec;
      // An existing marker file rules out the unattended unlock. The error_code overload keeps a
      // filesystem error from throwing.
      if (std::filesystem::exists(*marker, ec)) return Json(false);
    }
    // A failed refresh is only logged; the checks go on with the generation state already held.
    if (auto r = s.sync->refresh_generation(); !r)
      LOG_INFO("[Vault] Remembered unlock using cached verifier refresh_error:{}", to_string(r.error().code()));
    // Read after the refresh, so that any newer metadata it brought in is used.
    auto meta = s.sync->generation_state().cloud_vault_meta;
    if (!meta) return Json(false);
    // The metadata must be accepted before the remembered password is tried against it; a
    // rejection ends the command with an error.
    if (auto acc = s.sync->accept_cloud_meta(*meta); !acc) return reply_error(acc.error().message());
    if (!s.keychain) return Json(false);
    auto remembered = s.keychain->get_password();
    // Tries the password against the metadata first, so one that no longer matches gives a quiet
    // false instead of a failed unlock.
    if (!remembered || !VaultService::key_for_meta(*meta, remembered->view())) return Json(false);
    LOG_INFO("[Vault] Remembered password matches the current generation, unlocking");
    Password held{std::string(remembered->view())};
    // The remembered password serves as both the current and the old one.
    auto r = s.sync->unlock_rotated(held.text, held.text, true);
    if (!r) return reply_error(r.error());
    return Json(true);
  });

  d.add({"vault_forget_remembered_if_dead", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto r = ctx.state.sync->forget_remembered_if_dead();
    if (!r) return reply_error(r.error());
    // Passes on the value the engine returned, so the caller can see the outcome.
    return Json(*r);
  });
}

}  // namespace kt

// The sync group: state, the push and pull commands with their forced forms, the plaintext
// credential upgrade, and the command-note commands (each change queues locally, then starts
// one background drain and replies without waiting for it).
#include "app/commands/commands.hpp"
#include "app/commands/register_wire_records.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/vault/vault_service.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

// One text covers both a missing engine and a missing database.
constexpr std::string_view kNoSync = "Sync engine is not available";

// The dispatcher delivers a record list as type-erased values. any_cast by reference throws
// std::bad_any_cast unless each element holds exactly wire::SyncAction, so the decoder behind the
// "SyncAction" name has to produce that type. The elements are copied out because the arguments
// are const, and the caller may then move the result into the engine.
std::vector<wire::SyncAction> actions_of(const Args& a) {
  std::vector<wire::SyncAction> out;
  for (const auto& v : a.get<std::vector<std::any>>("actions"))
    out.push_back(std::any_cast<const wire::SyncAction&>(v));
  return out;
}

// Called only once a forced push or forced pull has succeeded; plain sync_push and sync_pull do
// not count here. An empty tracker makes it a no-op.
void track_sync(AppState& s, std::string_view direction) {
  if (auto t = s.tracker->get()) t->track("sync_triggered", {{"direction", direction}});
}

// Runs the note queue drain in the background; its outcome is only logged.
void spawn_note_sync(std::shared_ptr<SyncService> sync, std::string token) {
  // The task can outlive the command that started it, so it owns its inputs: the shared pointer
  // keeps the service alive until the drain ends, and the token is held by value.
  executor().spawn([sync = std::move(sync), token = std::move(token)] {
    if (auto r = sync->sync_notes(token); !r) LOG_WARN("[Sync] note-queue drain failed error:{}", r.error().message());
  });
}

// For wire::SyncError, whose message is a method; the database and vault errors here carry it as a
// field or are passed on whole.
CommandReply sync_error(const wire::SyncError& e) { return reply_error(e.message()); }

// Adds a command whose body needs the sync engine and the database.
void add(Dispatcher& d, CommandSpec spec, std::function<CommandReply(AppState&, SyncService&, const Args&)> body) {
  // The body is moved into the registered handler and lives as long as the registration, so it
  // must not capture locals of the registering function by reference.
  d.add(std::move(spec), [body = std::move(body)](CallContext& c, const Args& a) -> CommandReply {
    // Checked on every call rather than at registration, since the state may be filled in later.
    // The bodies below dereference s.db and use the engine without testing them again.
    if (!c.state.sync || !c.state.db) return reply_error(std::string(kNoSync));
    return body(c.state, *c.state.sync, a);
  });
}

// hosts, identities, groups, snippets as upserts, then the restamped vault metadata.
Result<std::vector<wire::SyncAction>> all_local_actions(AppState& s) {
  // The kinds are not treated alike: a failed read of hosts or identities ends the function with
  // that error, while a failed read of groups or snippets leaves just that kind out of the push.
  std::vector<wire::SyncAction> out;
  for (const auto& h : TRY(s.db->get_all_hosts())) out.push_back(wire::SyncAction::upsert(host_to_wire(h)));
  for (const auto& i : TRY(s.db->get_all_identities())) out.push_back(wire::SyncAction::upsert(identity_to_wire(i)));
  if (auto groups = s.db->get_all_groups())
    for (const auto& g : *groups) out.push_back(wire::SyncAction::upsert(group_to_wire(g)));
  if (auto snippets = s.db->get_all_snippets())
    for (const auto& sn : *snippets) out.push_back(wire::SyncAction::upsert(snippet_to_wire(sn)));
  // From here on every obstacle returns the records gathered so far, so the vault metadata is
  // optional to a push. Without a vault, one host and one group give exactly two actions.
  if (!s.vault) return out;
  auto meta = s.vault->local_meta();
  if (!meta) {
    LOG_WARN("[Sync] force_push ensure_vault_id failed error:{} — meta restamp skipped", meta.error().message);
    return out;
  }
  // Having local metadata is not enough: without a verifier the settings document is left as it is
  // in the cloud, and the records are still pushed.
  if (!s.vault->get_verifier()) {
    LOG_WARN("[Sync] force_push verifier missing — meta restamp skipped (vault not unlocked?)");
    return out;
  }
  // The setting has two layers: t says whether the read worked, *t whether a value exists, and **t
  // is the text. In the other cases current stays empty and is still handed to inject_vault_meta.
  std::string current;
  if (auto t = s.db->get_setting(SyncService::kCloudSettingsKey); t && *t) current = **t;
  if (auto doc = wire::inject_vault_meta(current, *meta))
    out.push_back(wire::SyncAction::set_settings(*doc));
  else
    LOG_WARN("[Sync] inject_vault_meta failed during force push error:{}", doc.error().message);
  return out;
}

// The engine's state with what the Sync screen shows beside it: "pending_count" is the number
// of this device's changes the cloud has not confirmed ("unsent" by kind; null while the vault
// is locked), "automatic" whether the automatic sync runs and what its last cycle met, and
// "removed" the local rows the latest pull that removed any took away, by kind (or null), and
// "pull_error" the last pull's failure until a pull goes through (or null).
nlohmann::ordered_json sync_status_view(AppState& s, SyncService& sync) {
  // An ordered object keeps members in insertion order. Assigning to an existing member such as
  // pending_count changes its value but not its place, while new members go to the end, so the
  // order of the statements below is the order the page sees.
  auto o = to_ordered_json(sync.get_state());
  auto unsent = sync.unsent_changes();
  if (unsent) {
    // The total has to be read before the next line moves the whole object away.
    o["pending_count"] = (*unsent)["total"];
    o["unsent"] = std::move(*unsent);
  } else {
    // A locked database is an expected condition here and passes without a warning. In either case
    // pending_count falls back to the last reading if there is one, else it keeps the engine's own
    // value, while unsent becomes null to show that the split by kind is not current.
    if (!is_locked_db_error(unsent.error().message))
      LOG_WARN("[Sync] unsent changes unreadable error:{}", unsent.error().message);
    // Locked since the last reading (a sign-out locks it): what waited then still waits.
    if (auto last = sync.last_unsent_changes()) o["pending_count"] = (*last)["total"];
    o["unsent"] = nullptr;
  }
  // What the server refuses for good: kept here, listed so the user can edit or drop it.
  auto refused = sync.refused_changes();
  // With nothing to report this is an empty array, not null, so a reader can iterate over it
  // without a test.
  o["refused"] = refused ? std::move(*refused) : nlohmann::ordered_json::array();
  // Taken once so that the time and the error below come from the same reading.
  const auto cycle = sync.last_cycle();
  nlohmann::ordered_json a;
  // Needs the automatic sync service, an auth service and a signed-in session; the order of the
  // tests protects the call on s.auth. Clearing the session turns this to false even though the
  // service object is still there.
  a["on"] = s.auto_sync != nullptr && s.auth && s.auth->is_authenticated();
  a["last_run_at"] = cycle.at ? nlohmann::ordered_json(*cycle.at) : nlohmann::ordered_json(nullptr);
  a["error"] = cycle.error ? nlohmann::ordered_json(*cycle.error) : nlohmann::ordered_json(nullptr);
  o["automatic"] = std::move(a);
  // The counts come with the time of the pull they belong to, so a kind that lost nothing shows 0
  // while the whole member is null if no removal is recorded.
  if (auto r = sync.last_pull_removal()) {
    nlohmann::ordered_json removed;
    removed["at"] = r->at;
    removed["hosts"] = r->hosts;
    removed["identities"] = r->identities;
    removed["groups"] = r->groups;
    removed["snippets"] = r->snippets;
    o["removed"] = std::move(removed);
  } else {
    o["removed"] = nullptr;
  }
  // Kept apart from the engine's own error member, which a successful push clears. A failed pull
  // followed by a good push thus shows error null and pull_error still set.
  const auto pull_error = sync.last_pull_error();
  o["pull_error"] = pull_error ? nlohmann::ordered_json(*pull_error) : nlohmann::ordered_json(nullptr);
  return o;
}

}  // namespace

void register_sync_commands(Dispatcher& d) {
  // The Record and RecordList arguments below name their decoders by string, such as "SyncAction"
  // and "WireCommandNote", so these names must match the registered ones.
  wire::register_wire_records(d);

  add(d, {"sync_get_state", ReplyMode::Task, {}}, [](AppState& s, SyncService& sync, const Args&) -> CommandReply {
    LOG_INFO("[Sync] sync_get_state");
    // Sent as finished text so that the member order built by sync_status_view survives to the
    // page.
    return reply_with_text(sync_status_view(s, sync).dump());
  });
  add(d, {"sync_set_enabled", ReplyMode::Task, {{"enabled", ArgType::Bool}}},
      [](AppState&, SyncService& sync, const Args& a) -> CommandReply {
        const bool on = a.get<bool>("enabled");
        LOG_INFO("[Sync] sync_set_enabled enabled:{}", on);
        sync.set_enabled(on);
        return Json(nullptr);
      });
  add(d, {"sync_set_settings_push_pending", ReplyMode::Task, {{"pending", ArgType::Bool}}},
      [](AppState&, SyncService& sync, const Args& a) -> CommandReply {
        const bool pending = a.get<bool>("pending");
        LOG_INFO("[Sync] sync_set_settings_push_pending pending:{}", pending);
        sync.set_settings_push_pending(pending);
        return Json(nullptr);
      });
  add(d,
      {"sync_push",
       ReplyMode::Task,
       {{"actions", ArgType::RecordList, false, "SyncAction"}, {"authToken", ArgType::Text}}},
      [](AppState&, SyncService& sync, const Args& a) -> CommandReply {
        // Taken out of the arguments first because the count is logged before the list is moved
        // into the engine.
        auto actions = actions_of(a);
        LOG_INFO("[Sync] sync_push action_count:{}", actions.size());
        auto r = sync.push(std::move(actions), a.get<std::string>("authToken"));
        if (!r) {
          LOG_WARN("[Sync] sync_push failed error:{}", r.error().message());
          return sync_error(r.error());
        }
        LOG_INFO("[Sync] sync_push ok");
        return Json(nullptr);
      });
  add(d,
      {"sync_force_push",
       ReplyMode::Task,
       {{"actions", ArgType::RecordList, false, "SyncAction"}, {"authToken", ArgType::Text}}},
      [](AppState& s, SyncService& sync, const Args& a) -> CommandReply {
        // The caller picks the actions here, unlike sync_force_push_all_local, which collects them
        // from the database itself.
        auto actions = actions_of(a);
        LOG_INFO("[Sync] sync_force_push action_count:{}", actions.size());
        auto r = sync.force_push(std::move(actions), a.get<std::string>("authToken"));
        if (!r) {
          LOG_WARN("[Sync] sync_force_push failed error:{}", r.error().message());
          return sync_error(r.error());
        }
        LOG_INFO("[Sync] sync_force_push ok");
        track_sync(s, "push");
        return Json(nullptr);
      });
  add(d, {"sync_force_push_all_local", ReplyMode::Task, {{"authToken", ArgType::Text}}},
      [](AppState& s, SyncService& sync, const Args& a) -> CommandReply {
        LOG_INFO("[Sync] sync_force_push_all_local start");
        auto actions = all_local_actions(s);
        // A failed read of hosts or identities stops here, before anything is sent.
        if (!actions) return reply_error(actions.error());
        // Counted before the move below empties the list. The number includes the settings action
        // when the metadata was restamped: one host and one group reply 2 without a vault and 3
        // with the restamp.
        const auto n = actions->size();
        auto r = sync.force_push(std::move(*actions), a.get<std::string>("authToken"));
        if (!r) return sync_error(r.error());
        LOG_INFO("[Sync] sync_force_push_all_local ok pushed:{}", n);
        track_sync(s, "push");
        return Json(n);
      });
  add(d, {"sync_pull", ReplyMode::Task, {{"authToken", ArgType::Text}}},
      [](AppState& s, SyncService& sync, const Args& a) -> CommandReply {
        LOG_INFO("[Sync] sync_pull");
        auto r = sync.pull(a.get<std::string>("authToken"));
        if (!r) {
          const auto text = r.error().message();
          // A locked vault only postpones the pull, so it is logged as information and not as a
          // warning. The caller still gets an error reply with the same text in both cases.
          if (is_locked_db_error(text))
            LOG_INFO("[Sync] sync_pull deferred reason:vault_locked");
          else
            LOG_WARN("[Sync] sync_pull failed error:{}", text);
          return reply_error(text);
        }
        LOG_INFO("[Sync] sync_pull ok");
        // Settings are announced before the completion event, so a listener that waits for
        // sync:pullCompleted has already been told of them. Neither event is sent when the pull
        // fails.
        emit_settings_changed(sync, *s.db);
        LOG_INFO("[Sync] settings:changed emitted after pull");
        sync.emit("sync:pullCompleted");
        return Json(nullptr);
      });
  add(d, {"sync_force_pull", ReplyMode::Task, {{"authToken", ArgType::Text}}},
      [](AppState& s, SyncService& sync, const Args& a) -> CommandReply {
        LOG_INFO("[Sync] sync_force_pull");
        auto r = sync.force_pull(a.get<std::string>("authToken"));
        if (!r) {
          LOG_WARN("[Sync] sync_force_pull failed error:{}", r.error().message());
          return sync_error(r.error());
        }
        LOG_INFO("[Sync] sync_force_pull ok");
        emit_settings_changed(sync, *s.db);
        // The forced member lets listeners tell this completion from that of sync_pull, which
        // emits the same event without a payload.
        sync.emit("sync:pullCompleted", {{"forced", true}});
        track_sync(s, "pull");
        return Json(nullptr);
      });
  // Drops a queued identity or group edit the user gives up; the next pull brings the cloud's
  // copy back.
  add(d, {"sync_drop_queued_edit", ReplyMode::Task, {{"type", ArgType::Text}, {"id", ArgType::Text}}},
      [](AppState&, SyncService& sync, const Args& a) -> CommandReply {
        const auto type = a.get<std::string>("type");
        const auto id = a.get<std::string>("id");
        LOG_INFO("[Sync] sync_drop_queued_edit type:{} id:{}", type, id);
        auto r = sync.drop_queued_entity(type, id);
        if (!r) return reply_error(r.error().message);
        // Two outcomes are kept apart: !r means the drop itself failed, while a false value means
        // it ran but found nothing queued under this type and id. Both reach the caller as errors.
        if (!*r) return reply_error("No queued change of this record");
        return Json(nullptr);
      });
  add(d, {"sync_upgrade_plaintext_credentials", ReplyMode::Task, {{"authToken", ArgType::Text}}},
      [](AppState&, SyncService& sync, const Args& a) -> CommandReply {
        LOG_INFO("[Sync] sync_upgrade_plaintext_credentials");
        auto r = sync.upgrade_plaintext_credentials(a.get<std::string>("authToken"));
        if (!r) {
          LOG_WARN("[Sync] sync_upgrade_plaintext_credentials failed error:{}", r.error().message());
          return sync_error(r.error());
        }
        LOG_INFO("[Sync] sync_upgrade_plaintext_credentials ok hosts:{} identities:{}", r->hosts, r->identities);
        // The reply is positional, hosts first and identities second, so swapping the two would
        // mislabel the counts without any error.
        return Json::array({r->hosts, r->identities});
      });

  // ---- command notes ----
  add(d, {"command_notes_supported", ReplyMode::Task, {}}, [](AppState& s, SyncService&, const Args&) -> CommandReply {
    auto v = s.db->get_setting(SyncService::kNotesSupportedKey);
    if (!v) return reply_error(v.error());
    // A setting that was never written and any value other than "1" both reply false; only a
    // failed read is an error.
    return Json(*v && **v == "1");
  });
  add(d, {"command_notes_list", ReplyMode::Task, {{"hostId", ArgType::Text}, {"commandId", ArgType::Text}}},
      [](AppState& s, SyncService&, const Args& a) -> CommandReply {
        auto rows = s.db->get_command_notes_for_command(a.get<std::string>("hostId"), a.get<std::string>("commandId"));
        if (!rows) return reply_error(rows.error());
        // The records are serialized by the wire layer and parsed back, so the reply has the wire
        // layer's member names and not those of the database rows.
        return Json::parse(wire::command_note_records_text(*rows));
      });
  add(d,
      {"command_note_save",
       ReplyMode::Task,
       {{"note", ArgType::Record, false, "WireCommandNote"}, {"authToken", ArgType::Text}}},
      [](AppState& s, SyncService& sync, const Args& a) -> CommandReply {
        // Queueing comes first and decides the reply: if it fails, no drain starts. Once it
        // succeeds the reply is a success even when the later drain fails, for example when signed
        // out, and the note stays queued.
        if (auto r = sync.queue_note_save(a.get<wire::WireCommandNote>("note")); !r) return reply_error(r.error());
        // Passes the shared pointer from the state, not the reference the body received, because
        // the background task needs ownership.
        spawn_note_sync(s.sync, a.get<std::string>("authToken"));
        return Json(nullptr);
      });
  add(d, {"command_note_delete", ReplyMode::Task, {{"id", ArgType::Text}, {"authToken", ArgType::Text}}},
      [](AppState& s, SyncService& sync, const Args& a) -> CommandReply {
        // Same order as saving: the deletion must be in the queue before the drain that is to send
        // it starts.
        if (auto r = sync.queue_note_delete(a.get<std::string>("id")); !r) return reply_error(r.error());
        spawn_note_sync(s.sync, a.get<std::string>("authToken"));
        return Json(nullptr);
      });
  add(d,
      {"command_note_resolve_conflict",
       ReplyMode::Task,
       {{"id", ArgType::Text},
        {"resolution", ArgType::Text},
        {"theirs", ArgType::Record, true, "WireCommandNote"},
        {"forkId", ArgType::Text, true},
        {"authToken", ArgType::Text}}},
      [](AppState& s, SyncService& sync, const Args& a) -> CommandReply {
        // Both theirs and forkId are optional in the spec, and which of them is needed depends on
        // the resolution: keep_both without a forkId is refused by the service. The has test keeps
        // get from being asked for an absent record.
        std::optional<wire::WireCommandNote> theirs;
        if (a.has("theirs")) theirs = a.get<wire::WireCommandNote>("theirs");
        auto r = sync.resolve_note_conflict(a.get<std::string>("id"), a.get<std::string>("resolution"), theirs,
                                            a.opt<std::string>("forkId"));
        // A refused resolution returns before the drain is started, so it causes no request to the
        // cloud.
        if (!r) return reply_error(r.error());
        spawn_note_sync(s.sync, a.get<std::string>("authToken"));
        return Json(nullptr);
      });
}

}  // namespace kt

/*
 * Offers the coding agent's sessions and its workspaces to the frontend. Session commands go
 * through a launcher held in the state, while workspace commands build a small service over the
 * database for each call, or go straight to the database or the zip functions. Helpers at the top
 * turn a missing launcher or database into an error value, which handlers check before doing any
 * work. Workspaces are written as ordered JSON, and operations without a value answer null.
 */
#include "app/commands/account_permit.hpp"
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/agent/opencode_service.hpp"
#include "app/services/agent/workspace_service.hpp"
#include "app/services/database/database.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

constexpr const char* kTag = "[Opencode]";

// Written as ordered text: a tree would send the members sorted by name.
CommandReply workspace_json(const OpencodeWorkspace& w) { return ordered_reply(to_ordered_json(w)); }

// One reply path for operations that return a workspace and for those that return nothing. The
// choice must be made with if constexpr, because a void result has no value to dereference and the
// other branch would not compile for it.
template <typename T>
CommandReply workspace_reply(const WorkspaceResult<T>& r) {
  if (!r) return reply_error(r.error().message());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return workspace_json(*r);
  }
}

// The service is created anew for each call around the state's database, so nothing is kept in it
// between commands.
Result<OpencodeWorkspaceService> workspaces(CallContext& ctx) {
  if (!ctx.state.db) return fail("Database is not available");
  return OpencodeWorkspaceService(ctx.state.db);
}

// Gives out a borrowed pointer. The state keeps ownership, so callers use it within the command
// and must not store or delete it.
Result<OpencodeService*> launcher(CallContext& ctx) {
  if (!ctx.state.opencode) return fail("Coding agent launcher is not available");
  return ctx.state.opencode.get();
}

}  // namespace

void register_opencode_commands(Dispatcher& d) {
  d.add({"opencode_cleanup_session", ReplyMode::Task, {{"sessionId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& sid = a.get<std::string>("sessionId");
          LOG_INFO("{} opencode_cleanup_session session_id:{}", kTag, sid);
          auto svc = launcher(ctx);
          if (!svc) return reply_error(svc.error());
          auto r = (*svc)->cleanup_session(sid);
          if (!r) {
            // The failure is logged with the session id and also returned, so the log shows which
            // session it concerned.
            LOG_WARN("{} opencode_cleanup_session failed session_id:{} error:{}", kTag, sid, r.error().message());
            return reply_error(r.error().message());
          }
          return Json(nullptr);
        });
  d.add({"opencode_prepare_tui",
         ReplyMode::Task,
         {{"sessionId", ArgType::Text},
          {"workspacePath", ArgType::Text, true},
          {"workspaceSettingsJson", ArgType::Text, true},
          {"resume", ArgType::Bool, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // Taken before anything else and kept in a named variable, so it lives until the handler
          // returns. A refusal ends the command before the launcher is touched.
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          const auto& sid = a.get<std::string>("sessionId");
          const auto path = a.opt<std::string>("workspacePath");
          // Leaving resume out means false, so resuming has to be asked for.
          const bool resume = a.opt<bool>("resume").value_or(false);
          // The \"<default>\" text is for the log. The launcher receives the empty optional itself
          // and decides what a missing path means.
          LOG_INFO("{} opencode_prepare_tui session_id:{} workspace:{} resume:{}", kTag, sid,
                   path.value_or("<default>"), resume);
          auto svc = launcher(ctx);
          if (!svc) return reply_error(svc.error());
          auto r = (*svc)->prepare_tui(sid, path, a.opt<std::string>("workspaceSettingsJson"), resume);
          if (!r) {
            LOG_WARN("{} opencode_prepare_tui failed session_id:{} error:{}", kTag, sid, r.error().message());
            return reply_error(r.error().message());
          }
          return reply_with_text(to_json_text(*r));
        });
  d.add({"opencode_workspace_backup", ReplyMode::Task, {{"id", ArgType::Text}, {"destPath", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& id = a.get<std::string>("id");
          const auto& dest = a.get<std::string>("destPath");
          LOG_INFO("[OpencodeWorkspace] backup id:{} dest:{}", id, dest);
          if (!ctx.state.db) return reply_error("Database is not available");
          // The caller names the workspace by id and its folder comes from the database. The
          // result has two levels: a failed query gives the database error, and a successful query
          // without a row gives \"workspace not found\".
          auto ws = ctx.state.db->get_opencode_workspace(id);
          if (!ws) return reply_error(ws.error());
          if (!*ws) return reply_error("workspace not found: " + id);
          return workspace_reply(backup_to_zip((*ws)->path, dest));
        });
  d.add({"opencode_workspace_create", ReplyMode::Task, {{"label", ArgType::Text}, {"path", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto svc = workspaces(ctx);
          if (!svc) return reply_error(svc.error());
          return workspace_reply(svc->create(a.get<std::string>("label"), a.get<std::string>("path")));
        });
  d.add({"opencode_workspace_default_path", ReplyMode::AtOnce, {}}, [](CallContext&, const Args&) -> CommandReply {
    // Needs neither the database nor the context, which suits a command that answers at once.
    auto p = default_workspace_path();
    if (!p) return reply_error(p.error().message());
    // The native path is raw bytes on Linux, so it is converted to UTF-8 before it goes into JSON.
    return Json(utf8::from_lossy(p->native()));
  });
  // deleteFiles is a required argument, so the caller has to state whether the files go along with
  // the entry.
  d.add({"opencode_workspace_delete", ReplyMode::Task, {{"id", ArgType::Text}, {"deleteFiles", ArgType::Bool}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto svc = workspaces(ctx);
          if (!svc) return reply_error(svc.error());
          return workspace_reply(svc->remove(a.get<std::string>("id"), a.get<bool>("deleteFiles")));
        });
  d.add({"opencode_workspace_ensure_default", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto svc = workspaces(ctx);
    if (!svc) return reply_error(svc.error());
    return workspace_reply(svc->ensure_default_workspace());
  });
  d.add({"opencode_workspace_rename", ReplyMode::Task, {{"id", ArgType::Text}, {"label", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto svc = workspaces(ctx);
          if (!svc) return reply_error(svc.error());
          return workspace_reply(svc->rename(a.get<std::string>("id"), a.get<std::string>("label")));
        });
  d.add({"opencode_workspace_restore", ReplyMode::Task, {{"targetPath", ArgType::Text}, {"zipPath", ArgType::Text}}},
        [](CallContext&, const Args& a) -> CommandReply {
          // Works from the two paths alone. The context is unused, so this handler neither looks
          // up nor records a workspace in the database.
          return workspace_reply(restore_from_zip(a.get<std::string>("targetPath"), a.get<std::string>("zipPath")));
        });
  d.add({"opencode_workspace_touch", ReplyMode::Task, {{"id", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto svc = workspaces(ctx);
          if (!svc) return reply_error(svc.error());
          return workspace_reply(svc->touch(a.get<std::string>("id")));
        });
  d.add({"opencode_workspaces_list", ReplyMode::AtOnce, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.db) return reply_error("Database is not available");
    // Reads the rows straight from the database without the workspace service.
    auto list = ctx.state.db->list_opencode_workspaces();
    if (!list) return reply_error(list.error());
    // Created as an array, so having no workspaces answers [] and not null.
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& w : *list) out.push_back(to_ordered_json(w));
    return ordered_reply(out);
  });
}

}  // namespace kt

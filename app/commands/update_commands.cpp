/*
 * Registers the commands that carry update requests from the frontend to the updater held in the
 * application state, and turns its results into replies. Checking, reinstalling and installing
 * answer with an error when there is no updater, while the status query falls back to a default
 * status. A check that finds an update also starts the download on the executor, so its reply does
 * not wait for the download.
 */
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/update/updater.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

UpdaterService* updater_of(CallContext& ctx) { return ctx.state.updater.get(); }

CommandReply no_updater() { return reply_error("The updater is not available"); }

}  // namespace

void register_update_commands(Dispatcher& d) {
  d.add({"update_check", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    LOG_INFO("[UpdateCmd] update_check invoked by frontend");
    auto* u = updater_of(ctx);
    if (!u) return no_updater();
    auto r = u->check_for_updates_with(ctx.app, false);
    if (!r) return reply_error(r.error());
    // The task can outlive this call, so it takes its own copy of the updater pointer. The shell
    // is captured by address and has to outlive the task. A failed download is only logged,
    // because it plays no part in the reply.
    if (r->available)
      executor().spawn([updater = ctx.state.updater, app = &ctx.app] {
        if (auto dl = updater->download_update(*app); !dl)
          LOG_WARN("[UpdateCmd] background download after manual check failed error:{}", dl.error().message);
      });
    return reply_with_text(to_json_text(*r));
  });

  d.add({"update_get_info", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto* u = updater_of(ctx);
    // A missing updater is not an error here: the caller gets a default-built status in the same
    // JSON shape.
    const UpdateStatus s = u ? u->get_status() : UpdateStatus{};
    LOG_DEBUG("[UpdateCmd] get_info available:{} downloading:{} downloaded:{} version:{}", s.available, s.downloading,
              s.downloaded, debug_text(s.version));
    return reply_with_text(to_json_text(s));
  });

  d.add({"update_reinstall_current", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    LOG_INFO("[UpdateCmd] update_reinstall_current invoked by frontend");
    auto* u = updater_of(ctx);
    if (!u) return no_updater();
    return to_reply(u->reinstall_current(ctx.app));
  });

  d.add({"update_restart_and_install", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    LOG_INFO("[UpdateCmd] update_restart_and_install invoked by frontend");
    auto* u = updater_of(ctx);
    if (!u) return no_updater();
    return to_reply(u->install_update(ctx.app));
  });
}

}  // namespace kt

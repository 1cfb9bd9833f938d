/*
 * Binds the port_forward_ commands to the port forward service held in the application state. A
 * body reads its typed arguments, calls the service and turns the result into a reply. Starting a
 * forward first takes an account permit, while stopping, removing and reading ask for none. A
 * successful local start, a stop and a removal are also reported to the tracker.
 */
#include "app/commands/port_forward_commands.hpp"

#include "app/commands/account_permit.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

// Waits only for the tracker's hand-off; nothing before setup has made the tracker.
void track(CallContext& ctx, const std::string& event, const nlohmann::json& props = nlohmann::json::object()) {
  // Two absences are handled: the state may have no tracker holder, and the holder may have no
  // tracker yet. In both cases the event is dropped, not kept for later.
  if (!ctx.state.tracker) return;
  if (auto tracker = ctx.state.tracker->get()) tracker->track(event, props);
}

// Writes the records one after another into a single text and replies with that, so no JSON tree
// of the whole list is built. An empty list gives `[]`.
CommandReply records_reply(const std::vector<PortForward>& all) {
  // The size grows with the list: three records give 2 + 3 * 140 = 422, and an empty list gives 2,
  // enough for the brackets.
  json::JsonWriter w(2 + all.size() * 140);
  w.begin_array();
  for (const auto& r : all) w.value(r.to_json());
  w.end_array();
  return reply_with_text(w.take());
}

}  // namespace

void register_port_forward_commands(Dispatcher& d) {
  // The names and types declared here have to agree with the a.get calls in the body, which reads
  // by name and C++ type: Text goes with std::string and U16 with std::uint16_t.
  d.add({"port_forward_start_local",
         ReplyMode::Task,
         {{"forwardId", ArgType::Text},
          {"sshId", ArgType::Text},
          {"localPort", ArgType::U16},
          {"remoteHost", ArgType::Text},
          {"remotePort", ArgType::U16}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // The permit stays in a local until the body returns, so it is held during the service
          // call as well. Without one the body leaves before it reads an argument.
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          const auto& fwd_id = a.get<std::string>("forwardId");
          const auto& ssh_id = a.get<std::string>("sshId");
          auto local_port = a.get<std::uint16_t>("localPort");
          const auto& remote_host = a.get<std::string>("remoteHost");
          auto remote_port = a.get<std::uint16_t>("remotePort");
          LOG_INFO("[PF] port_forward_start_local fwd_id:{} ssh_id:{} local_port:{} remote:{}:{}", fwd_id, ssh_id,
                   local_port, remote_host, remote_port);
          // On success the result is the port in effect. That is what the reply carries, so a
          // caller should use it and not assume the port it asked for.
          auto port = ctx.state.port_forward->start_local_forward(fwd_id, ssh_id, local_port, remote_host, remote_port);
          if (!port) {
            LOG_WARN("[PF] port_forward_start_local failed fwd_id:{} error:{}", fwd_id, port.error().message);
            return reply_error(port.error());
          }
          LOG_INFO("[PF] port_forward_start_local ok fwd_id:{} effective_port:{}", fwd_id, *port);
          track(ctx, "port_forward_created", {{"kind", "local"}});
          return Json(*port);
        });

  // No permit is asked for, so a forward can be stopped without an account.
  d.add({"port_forward_stop", ReplyMode::Task, {{"forwardId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& fwd_id = a.get<std::string>("forwardId");
          LOG_INFO("[PF] port_forward_stop fwd_id:{}", fwd_id);
          ctx.state.port_forward->stop_forward(fwd_id);
          LOG_INFO("[PF] port_forward_stop ok fwd_id:{}", fwd_id);
          track(ctx, "port_forward_deleted");
          return Json(nullptr);
        });

  // Sends the same event name as the stop command, so the events alone do not tell a removal from
  // a stop.
  d.add({"port_forward_remove", ReplyMode::Task, {{"forwardId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& fwd_id = a.get<std::string>("forwardId");
          LOG_INFO("[PF] port_forward_remove fwd_id:{}", fwd_id);
          ctx.state.port_forward->remove_forward(fwd_id);
          LOG_INFO("[PF] port_forward_remove ok fwd_id:{}", fwd_id);
          track(ctx, "port_forward_deleted");
          return Json(nullptr);
        });

  d.add({"port_forward_get", ReplyMode::Task, {{"forwardId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& fwd_id = a.get<std::string>("forwardId");
          LOG_INFO("[PF] port_forward_get fwd_id:{}", fwd_id);
          auto rec = ctx.state.port_forward->get_forward(fwd_id);
          LOG_INFO("[PF] port_forward_get found:{} fwd_id:{}", rec ? "true" : "false", fwd_id);
          // An id without a record is a successful reply holding null, not an error. The explicit
          // CommandReply gives both branches one type.
          return rec ? ordered_reply(rec->to_json()) : CommandReply(Json(nullptr));
        });

  // What the forward's panel says beside "active" when its connections cannot reach the target.
  d.add({"port_forward_failure", ReplyMode::Task, {{"forwardId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // Null means that the service has no failure to tell for this id; otherwise the reply is
          // the reason itself.
          auto why = ctx.state.port_forward->connection_failure(a.get<std::string>("forwardId"));
          return why ? Json(*why) : Json(nullptr);
        });

  d.add({"port_forward_list", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    LOG_INFO("[PF] port_forward_list");
    auto all = ctx.state.port_forward->list_forwards();
    LOG_INFO("[PF] port_forward_list ok count:{}", all.size());
    return records_reply(all);
  });

  // Mirrors the arguments of the local start: here the remote end is a port alone, and the local
  // end has a host and a port.
  d.add({"port_forward_start_remote",
         ReplyMode::Task,
         {{"forwardId", ArgType::Text},
          {"sshId", ArgType::Text},
          {"remotePort", ArgType::U16},
          {"localHost", ArgType::Text},
          {"localPort", ArgType::U16}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          const auto& fwd_id = a.get<std::string>("forwardId");
          const auto& ssh_id = a.get<std::string>("sshId");
          auto remote_port = a.get<std::uint16_t>("remotePort");
          const auto& local_host = a.get<std::string>("localHost");
          auto local_port = a.get<std::uint16_t>("localPort");
          LOG_INFO("[PF] port_forward_start_remote fwd_id:{} ssh_id:{} remote_port:{} local:{}:{}", fwd_id, ssh_id,
                   remote_port, local_host, local_port);
          auto r = ctx.state.port_forward->start_remote_forward(fwd_id, ssh_id, remote_port, local_host, local_port);
          LOG_WARN("[PF] port_forward_start_remote failed fwd_id:{} error:{}", fwd_id, r.error().message);
          return reply_error(r.error());
        });
}

}  // namespace kt

/*
 * Registers the commands that start, query and stop the VPN service, plus the parser that turns
 * the JSON config argument into a ProxyConfig. Starting needs the account permit and reports
 * failures to the caller; status and stop do without it, so they still work when signed out. A
 * successful start and each stop are also reported as usage events.
 */
#include "app/commands/account_permit.hpp"
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/proxy/proxy_config.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/vpn/vpn_service.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

void track(CallContext& ctx, const std::string& event, const nlohmann::json& props = nlohmann::json::object()) {
  // Either level may be empty: the state may have no tracker holder, and the holder may have no
  // tracker. The event is then dropped without an error.
  if (!ctx.state.tracker) return;
  if (auto tracker = ctx.state.tracker->get()) tracker->track(event, props);
}

// In the record's own member order.
CommandReply status_json(const VpnStatus& s) { return ordered_reply(s.to_json()); }

}  // namespace

void register_vpn_commands(Dispatcher& d) {
  // The name must match the record type in vpn_start's argument list, and the any must hold a
  // ProxyConfig, which is the type the body asks for. A parse error is passed on unchanged.
  d.register_record("ProxyConfig", [](const Json& v) -> Result<std::any> {
    auto r = ProxyConfig::from_json(v);
    if (!r) return std::unexpected(r.error());
    return std::any(std::move(*r));
  });

  d.add({"vpn_start", ReplyMode::Task, {{"config", ArgType::Record, false, "ProxyConfig"}, {"mode", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          const auto& config = a.get<ProxyConfig>("config");
          const auto& mode = a.get<std::string>("mode");
          LOG_INFO("[VPN] vpn_start mode:{} listen:{}:{}", mode, config.listen_host, config.port);
          // Only a label for the usage event. Type "ssh" with socks5_proxy set gives "mesh", "ssh"
          // without it gives "ssh", and other types give "direct". The params are read only for
          // "ssh".
          std::string egress = config.egress.type != "ssh"          ? "direct"
                               : config.egress.params->socks5_proxy ? "mesh"
                                                                    : "ssh";
          auto status = ctx.state.vpn->start(config, mode);
          if (!status) {
            LOG_WARN("[VPN] vpn_start failed error:{}", status.error().message);
            return reply_error(status.error());
          }
          LOG_INFO("[VPN] vpn_start ok");
          track(ctx, "vpn_started", {{"mode", mode}, {"egress", egress}});
          return status_json(*status);
        });

  d.add({"vpn_status", ReplyMode::Task, {}},
        [](CallContext& ctx, const Args&) -> CommandReply { return status_json(ctx.state.vpn->status()); });

  d.add({"vpn_stop", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    LOG_INFO("[VPN] vpn_stop");
    ctx.state.vpn->stop();
    track(ctx, "vpn_stopped");
    return Json(nullptr);
  });
}

}  // namespace kt

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/share/share_broker.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// The error object the page receives from every share command: {code, message}.
CommandReply to_cmd_err(const ShareBrokerError& e) {
  Json o = Json::object();
  o["code"] = std::string(e.code());
  o["message"] = e.to_string();
  return std::unexpected(std::move(o));
}

const ShareBroker* broker_of(const CallContext& c) { return c.state.share_broker.get(); }

const ShareBrokerError kNoBroker{ShareBrokerError::Kind::Server, "share broker unavailable"};

}  // namespace

void register_share_commands(Dispatcher& d) {
  d.register_record("CreateShareArgs", [](const Json& v) -> Result<std::any> {
    auto r = share::read_create_args(v);
    if (!r) return std::unexpected(r.error());
    return std::any(std::move(*r));
  });

  d.add({"share_create", ReplyMode::Task, {{"args", ArgType::Record, false, "CreateShareArgs"}}},
        [](CallContext& c, const Args& a) -> CommandReply {
          const auto& args = a.get<share::CreateShareArgs>("args");
          LOG_INFO("[Share] share_create host_label:{} allow_input:{}", args.host_label, args.allow_input);
          const ShareBroker* broker = broker_of(c);
          if (!broker) return to_cmd_err(kNoBroker);
          auto r = broker->create(share::CreateShareRequest::from(args));
          if (!r) return to_cmd_err(r.error());
          c.state.active_shares->insert(r->share_token);
          return ordered_reply(share::to_json(*r));
        });

  d.add({"share_list", ReplyMode::Task, {}}, [](CallContext& c, const Args&) -> CommandReply {
    const ShareBroker* broker = broker_of(c);
    if (!broker) return to_cmd_err(kNoBroker);
    auto r = broker->list();
    if (!r) return to_cmd_err(r.error());
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& s : *r) out.push_back(share::to_json(s));
    return ordered_reply(out);
  });

  d.add({"share_revoke", ReplyMode::Task, {{"shareToken", ArgType::Text}}},
        [](CallContext& c, const Args& a) -> CommandReply {
          const auto& token = a.get<std::string>("shareToken");
          LOG_INFO("[Share] share_revoke token:{}", share_token_prefix(token));
          const ShareBroker* broker = broker_of(c);
          ShareResult<void> r = broker ? broker->revoke(token) : std::unexpected(kNoBroker);
          // Out of the set whatever the answer, so the exit does not try it again.
          c.state.active_shares->erase(token);
          if (!r) return to_cmd_err(r.error());
          return Json(nullptr);
        });
}

}  // namespace kt

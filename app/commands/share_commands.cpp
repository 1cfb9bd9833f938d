#include "app/commands/account_permit.hpp"
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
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
          const ShareBrokerError signed_out{ShareBrokerError::Kind::NotAuthenticated};
          auto session = c.state.auth ? c.state.auth->request_context() : std::nullopt;
          if (!session) return to_cmd_err(signed_out);
          const auto account = c.state.auth->local_account_key();
          auto r = broker->create_as(*session, share::CreateShareRequest::from(args));
          if (!r) return to_cmd_err(r.error());
          // The token joins the set under the account permit, so a sign-out or account switch
          // either finds it there and revokes it, or has already run: then the share is the
          // leaving account's and nobody will stream it, and it is ended here with its session.
          auto permit = take_account_permit(c);
          if (!permit || !c.state.auth->is_current_generation(session->generation)) {
            if (permit) permit->reset();
            LOG_INFO("[Share] share_create the account changed during the request; revoking token:{}",
                     share_token_prefix(r->share_token));
            if (auto gone = broker->revoke_as(*session, r->share_token);
                !gone && gone.error().kind != ShareBrokerError::Kind::NotFound) {
              // Not forgotten: ended later, with the next session of its account or at exit.
              LOG_WARN("[Share] share revoke after the account change failed token:{} err:{}; kept to be ended "
                       "at the next session of its account or at exit",
                       share_token_prefix(r->share_token), gone.error().to_string());
              c.state.active_shares->insert(r->share_token, std::make_shared<const SessionRequest>(*session), account,
                                            true);
              c.app.events().emit("share:unended", {{"count", c.state.active_shares->left_count()}});
            }
            return to_cmd_err(signed_out);
          }
          // With the session that made it: whatever the account service holds when it is ended.
          c.state.active_shares->insert(r->share_token, std::make_shared<const SessionRequest>(*session), account);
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

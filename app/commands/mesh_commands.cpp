#include <unistd.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/services/mesh/mesh_broker.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

constexpr std::string_view kMeshUnavailable = "mesh service unavailable";

bool git_on_path() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!dir.empty() && ::access((dir + "/git").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The mesh status object. This build runs no mesh daemon, so the mesh itself stays disabled;
// only the accept-incoming flag (the loopback SSH server) moves.
Json mesh_status_json(const MeshService& mesh) {
  Json st = Json::object();
  st["state"] = "Disabled";
  Json j = Json::object();
  j["enabled"] = false;
  j["tailnetIp"] = nullptr;
  j["acceptingIncoming"] = mesh.accepting_incoming();
  j["state"] = std::move(st);
  j["selfPublishFailing"] = false;
  j["serving"] = false;
  j["serveFailing"] = false;
  j["localGitMissing"] = !git_on_path();
  return j;
}

Json session_json(const mesh_ssh::MeshSessionInfo& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["peer"] = s.peer;
  j["user"] = s.user;
  j["fingerprint"] = s.fingerprint ? Json(*s.fingerprint) : Json(nullptr);
  j["connectedAt"] = s.connected_at_ms;
  return j;
}

}  // namespace

// Bodies of the rest of this group arrive with their subsystem; until then the dispatcher
// answers "command … is not available in this build".
void register_mesh_commands(Dispatcher& d) {
  d.register_record("MeshSshAccessPolicy", [](const Json& v) -> Result<std::any> {
    auto p = read_access_policy(v);
    if (!p) return std::unexpected(p.error());
    return std::any(std::move(*p));
  });
  d.add({"mesh_broker_status", ReplyMode::Task, {}});
  d.add({"mesh_debug_info", ReplyMode::Task, {}});
  d.add({"mesh_disable", ReplyMode::Task, {}});
  d.add({"mesh_enable", ReplyMode::Task, {{"hostname", ArgType::Text}}});
  d.add({"mesh_get_ssh_access_policy", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto p = ctx.state.mesh->ssh_access_policy();
    if (!p) return reply_error(p.error());
    return Json(to_ordered_json(*p));
  });
  d.add({"mesh_install_git", ReplyMode::Task, {}}, [](CallContext&, const Args&) -> CommandReply {
    LOG_INFO("[Mesh] mesh_install_git os:{}", "linux");
    return reply_error(std::string("no guided git install on this platform"));
  });
  d.add({"mesh_list_devices", ReplyMode::Task, {}});
  d.add({"mesh_list_ssh_access_devices", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto list = ctx.state.mesh->ssh_access_devices();
    if (!list) return reply_error(list.error());
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& dev : *list) out.push_back(to_ordered_json(dev));
    return Json(out);
  });
  d.add({"mesh_peers", ReplyMode::Task, {}});
  d.add({"mesh_ping_peer", ReplyMode::Task, {{"tailnetIp", ArgType::Text}}});
  d.add({"mesh_platform_opt_out", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto r = ctx.state.mesh->platform_opt_out();
    if (!r) return reply_error(r.error());
    return Json(*r);
  });
  d.add({"mesh_reset_identity", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    if (auto r = ctx.state.mesh->reset_identity(); !r) return reply_error(r.error());
    return Json(nullptr);
  });
  d.add({"mesh_revoke_device", ReplyMode::Task, {{"nodeId", ArgType::Text}}});
  d.add({"mesh_security_account", ReplyMode::AtOnce, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto user = ctx.state.paths ? ctx.state.paths->user_id() : std::nullopt;
    return user ? Json(*user) : Json(nullptr);
  });
  d.add({"mesh_security_events", ReplyMode::Task, {{"cursor", ArgType::U64}, {"expectedAccount", ArgType::Text, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh || !ctx.state.mesh_broker || !ctx.state.paths)
            return reply_error(std::string(kMeshUnavailable));
          auto& broker = *ctx.state.mesh_broker;
          // Cancellations of every account go out first; one that fails stays queued.
          if (auto r = broker.retry_cancellations(ctx.state.paths->mesh_cancellation_dir()); !r)
            return reply_error(r.error().to_string());
          auto before = ctx.state.mesh->account_token();
          if (!before) return reply_error(before.error());
          const auto expected = a.opt<std::string>("expectedAccount");
          const std::uint64_t cursor =
              expected && *expected == before->first ? a.get<std::uint64_t>("cursor") : std::uint64_t{0};
          auto data = broker.security_events(cursor, before->first);
          if (!data) return reply_error(data.error().to_string());
          auto after = ctx.state.mesh->account_token();
          if (!after) return reply_error(after.error());
          if (*after != *before) return reply_error(std::string("Account changed"));
          Json j = Json::object();
          j["account"] = before->first;
          j["data"] = std::move(*data);
          return j;
        });
  d.add({"mesh_security_events_ack", ReplyMode::Task, {{"account", ArgType::Text}, {"cursor", ArgType::U64}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh || !ctx.state.mesh_broker) return reply_error(std::string(kMeshUnavailable));
          auto token = ctx.state.mesh->account_token();
          if (!token) return reply_error(token.error());
          if (token->first != a.get<std::string>("account")) return reply_error(std::string("Account changed"));
          auto r = ctx.state.mesh_broker->acknowledge_security_events(token->first, a.get<std::uint64_t>("cursor"));
          if (!r) return reply_error(r.error().to_string());
          return Json(nullptr);
        });
  d.add({"mesh_self_private_key", ReplyMode::Task, {}});
  d.add({"mesh_self_pubkey", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto id = ctx.state.mesh->ssh()->ensure_identity();
    if (!id) {
      LOG_WARN("[Mesh] mesh_self_pubkey — ensure_identity err:{}", id.error().message);
      return reply_error(id.error());
    }
    return Json(id->public_openssh);
  });
  d.add({"mesh_set_accepting_incoming", ReplyMode::Task, {{"accept", ArgType::Bool}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
          if (auto r = ctx.state.mesh->set_accepting_incoming(a.get<bool>("accept")); !r) return reply_error(r.error());
          return mesh_status_json(*ctx.state.mesh);
        });
  d.add({"mesh_set_platform_opt_out", ReplyMode::Task, {{"optOut", ArgType::Bool}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
          auto r = ctx.state.mesh->set_platform_opt_out(a.get<bool>("optOut"));
          if (!r) return reply_error(r.error());
          return Json(*r);
        });
  d.add({"mesh_set_ssh_access_policy", ReplyMode::Task, {{"policy", ArgType::Record, false, "MeshSshAccessPolicy"}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
          auto p = ctx.state.mesh->set_ssh_access_policy(a.get<MeshSshAccessPolicy>("policy"));
          if (!p) return reply_error(p.error());
          return Json(to_ordered_json(*p));
        });
  d.add({"mesh_status", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    return mesh_status_json(*ctx.state.mesh);
  });

  // This device's side of the mesh SSH server, for its screen: the identity, the live sessions
  // into this device, and ending one.
  d.add({"mesh_ssh_identity", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto info = ctx.state.mesh->ssh()->identity_info();
    if (!info) return reply_error(info.error());
    Json j = Json::object();
    j["fingerprint"] = info->fingerprint;
    j["publicKey"] = info->public_key;
    return j;
  });
  d.add({"mesh_ssh_sessions", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto st = ctx.state.mesh->ssh()->status();
    Json list = Json::array();
    for (const auto& s : st.sessions) list.push_back(session_json(s));
    Json j = Json::object();
    j["acceptingIncoming"] = ctx.state.mesh->accepting_incoming();
    j["listening"] = st.listening ? Json(*st.listening) : Json(nullptr);
    j["listenerDied"] = st.died;
    j["sessions"] = std::move(list);
    return j;
  });
  d.add({"mesh_ssh_end_session", ReplyMode::Task, {{"id", ArgType::U64}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
          return to_reply(ctx.state.mesh->ssh()->end_session(a.get<std::uint64_t>("id")));
        });
}

}  // namespace kt

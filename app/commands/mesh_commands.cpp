/*
 * Exposes the mesh network to the frontend: switching it on and off, peers and devices, the SSH
 * access policy, security events, and this device's SSH identity and sessions. Most handlers
 * follow one path: check that the service they need exists, call it, turn a failure into an error
 * reply, and write the result as JSON. Device and event calls go to the broker, the rest mainly to
 * the mesh service. Handlers read the state on every call, so a service may be absent when the
 * commands are registered. The event commands also compare accounts, so one account's cursor is
 * not applied to another.
 */
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/services/mesh/mesh_broker.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "kt/json_writer.hpp"
#include "logger_qm.hpp"
#include "mesh_ssh/identity.hpp"

namespace kt {

namespace {

// One text for a missing mesh service and a missing broker, so callers need to recognise a single
// message.
constexpr std::string_view kMeshUnavailable = "mesh service unavailable";

// Asks the service for its status at the time of the call, so after a change it reports the new
// state.
CommandReply status_reply(const MeshService& mesh) { return reply_with_text(mesh.status().to_json()); }

// A session without a fingerprint still carries the member, set to null, so readers find the same
// keys in each session.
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

void register_mesh_commands(Dispatcher& d) {
  // Teaches the dispatcher to turn JSON into a typed policy. mesh_set_ssh_access_policy refers to
  // this record by name and takes out a MeshSshAccessPolicy, so the name and the type inside the
  // std::any must match on both sides. A policy that cannot be read yields the reader's error in
  // place of a value.
  d.register_record("MeshSshAccessPolicy", [](const Json& v) -> Result<std::any> {
    auto p = read_access_policy(v);
    if (!p) return std::unexpected(p.error());
    return std::any(std::move(*p));
  });
  d.add({"mesh_broker_status", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh_broker) return reply_error(std::string(kMeshUnavailable));
    auto st = ctx.state.mesh_broker->status();
    // Broker errors are objects and need to_string, while the mesh service's errors are passed to
    // the reply as they are.
    if (!st) return reply_error(st.error().to_string());
    return reply_with_text(st->to_json());
  });
  d.add({"mesh_debug_info", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto info = ctx.state.mesh->debug_info();
    if (!info) return reply_error(info.error());
    // Two levels are unpacked here: a failed call was answered above, and a successful call with
    // no information gives null, not an error.
    return *info ? reply_with_text((*info)->to_json()) : Json(nullptr);
  });
  d.add({"mesh_disable", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    LOG_INFO("[Mesh] mesh_disable");
    // The status is read after disabling has succeeded, so the reply shows the result of the
    // change. On failure the error goes out and no status is read.
    if (auto r = ctx.state.mesh->disable(); !r) return reply_error(r.error());
    return status_reply(*ctx.state.mesh);
  });
  d.add({"mesh_enable", ReplyMode::Task, {{"hostname", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
          const auto hostname = a.get<std::string>("hostname");
          LOG_INFO("[Mesh] mesh_enable hostname:{}", hostname);
          // The account token is needed to enable the mesh, so a failure to get it ends the
          // command before anything is switched on. Its two parts are passed on together, and the
          // log line above names just the hostname.
          auto token = ctx.state.mesh->account_token();
          if (!token) return reply_error(token.error());
          auto st = ctx.state.mesh->enable_browser(&ctx.app, hostname, {token->first, token->second});
          if (!st) return reply_error(st.error());
          return reply_with_text(st->to_json());
        });
  d.add({"mesh_get_ssh_access_policy", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto p = ctx.state.mesh->ssh_access_policy();
    if (!p) return reply_error(p.error());
    // Ordered output keeps the members in the order the conversion wrote them, where a plain JSON
    // object would sort them by name.
    return ordered_reply(to_ordered_json(*p));
  });
  // This platform has no guided install, so the command logs the request and answers with an error
  // every time. It needs no service and ignores the context.
  d.add({"mesh_install_git", ReplyMode::Task, {}}, [](CallContext&, const Args&) -> CommandReply {
    LOG_INFO("[Mesh] mesh_install_git os:{}", "linux");
    return reply_error(std::string("no guided git install on this platform"));
  });
  d.add({"mesh_list_devices", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh_broker) return reply_error(std::string(kMeshUnavailable));
    auto list = ctx.state.mesh_broker->list_devices();
    if (!list) return reply_error(list.error().to_string());
    // Devices write themselves one after another into a single text, which avoids building a JSON
    // tree. An empty list still gives [].
    json::JsonWriter w;
    w.begin_array();
    for (const auto& dev : *list) dev.write_json(w);
    w.end_array();
    return reply_with_text(w.take());
  });
  d.add({"mesh_list_ssh_access_devices", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto list = ctx.state.mesh->ssh_access_devices();
    if (!list) return reply_error(list.error());
    // Starts as an explicit array, so with no devices the reply is [] and not null.
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& dev : *list) out.push_back(to_ordered_json(dev));
    return ordered_reply(out);
  });
  d.add({"mesh_peers", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto peers = ctx.state.mesh->peers();
    if (!peers) return reply_error(peers.error());
    json::JsonWriter w;
    w.begin_array();
    // Peers take the same direct route into the text as the broker's devices, through a free
    // function in place of a method.
    for (const auto& p : *peers) mesh_localapi::write_json(w, p);
    w.end_array();
    return reply_with_text(w.take());
  });
  d.add({"mesh_ping_peer", ReplyMode::Task, {{"tailnetIp", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
          // The address goes to the service as plain text, and whatever is wrong with it comes
          // back as the service's error.
          auto r = ctx.state.mesh->ping_peer(a.get<std::string>("tailnetIp"));
          if (!r) return reply_error(r.error());
          return reply_with_text(r->to_json());
        });
  d.add({"mesh_platform_opt_out", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto r = ctx.state.mesh->platform_opt_out();
    if (!r) return reply_error(r.error());
    // The setting itself is the reply, not an object around it.
    return Json(*r);
  });
  d.add({"mesh_reset_identity", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    // Success answers null, so a caller that needs the new state has to ask for it separately.
    if (auto r = ctx.state.mesh->reset_identity(); !r) return reply_error(r.error());
    return Json(nullptr);
  });
  d.add({"mesh_revoke_device", ReplyMode::Task, {{"nodeId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh_broker) return reply_error(std::string(kMeshUnavailable));
          const auto node = a.get<std::string>("nodeId");
          // Logged before the call, so an attempt leaves a trace even when the broker refuses it.
          LOG_INFO("[Mesh] mesh_revoke_device node_id:{}", node);
          if (auto r = ctx.state.mesh_broker->revoke_device(node); !r) return reply_error(r.error().to_string());
          return Json(nullptr);
        });
  // Answers at once, as it just reads the user id. No paths and no user both give null, so the
  // caller cannot tell them apart and gets no error.
  d.add({"mesh_security_account", ReplyMode::AtOnce, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto user = ctx.state.paths ? ctx.state.paths->user_id() : std::nullopt;
    return user ? Json(*user) : Json(nullptr);
  });
  d.add({"mesh_security_events", ReplyMode::Task, {{"cursor", ArgType::U64}, {"expectedAccount", ArgType::Text, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // This command needs all three: the paths for the cancellation directory, the mesh
          // service for the account, and the broker for the events.
          if (!ctx.state.mesh || !ctx.state.mesh_broker || !ctx.state.paths)
            return reply_error(std::string(kMeshUnavailable));
          auto& broker = *ctx.state.mesh_broker;
          // Cancellations of every account go out first; one that fails stays queued.
          if (auto r = broker.retry_cancellations(ctx.state.paths->mesh_cancellation_dir()); !r)
            return reply_error(r.error().to_string());
          // The account is read before and after the fetch. If it changed in between, the events
          // might be shown under the wrong account, so the second reading must match the first.
          auto before = ctx.state.mesh->account_token();
          if (!before) return reply_error(before.error());
          const auto expected = a.opt<std::string>("expectedAccount");
          // The cursor counts only for the account it came from. With cursor 40 and a matching
          // expectedAccount the fetch starts at 40; with another account, or none given, it starts
          // at 0.
          const std::uint64_t cursor =
              expected && *expected == before->first ? a.get<std::uint64_t>("cursor") : std::uint64_t{0};
          auto data = broker.security_events(cursor, before->first);
          if (!data) return reply_error(data.error().to_string());
          auto after = ctx.state.mesh->account_token();
          if (!after) return reply_error(after.error());
          // Compares the whole value, so a change in the second part is reported as a changed
          // account even if the first part is the same.
          if (*after != *before) return reply_error(std::string("Account changed"));
          // The data as the service sent it: written into the reply, never through a tree.
          json::JsonWriter w;
          // raw puts the text in unescaped, so it must already be complete JSON. The account sent
          // beside it is the one mesh_security_events_ack expects back.
          w.begin_object().member("account", before->first).key("data").raw(*data).end_object();
          return reply_with_text(w.take());
        });
  d.add({"mesh_security_events_ack", ReplyMode::Task, {{"account", ArgType::Text}, {"cursor", ArgType::U64}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh || !ctx.state.mesh_broker) return reply_error(std::string(kMeshUnavailable));
          auto token = ctx.state.mesh->account_token();
          if (!token) return reply_error(token.error());
          // The caller names the account whose events it has seen. If another one is active by
          // now, acknowledging would move the wrong account's cursor, so the command stops before
          // it reaches the broker.
          if (token->first != a.get<std::string>("account")) return reply_error(std::string("Account changed"));
          auto r = ctx.state.mesh_broker->acknowledge_security_events(token->first, a.get<std::uint64_t>("cursor"));
          if (!r) return reply_error(r.error().to_string());
          return Json(nullptr);
        });
  // Both answer the empty text when the identity cannot be had; the private key is never logged.
  d.add({"mesh_self_private_key", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    // Without a user there is no identity to look up, so this returns before ensure_identity is
    // called or the state directory is asked for.
    if (!ctx.state.paths || !ctx.state.paths->user_id()) return Json(std::string());
    auto id = mesh_ssh::ensure_identity(ctx.state.paths->mesh_state_dir());
    // The cause goes to the log alone. The caller sees the same empty text as when there is no
    // user.
    if (!id) {
      LOG_WARN("[Mesh] mesh_self_private_key — ensure_identity err:{}", id.error().to_string());
      return Json(std::string());
    }
    return Json(id->private_openssh);
  });
  d.add({"mesh_self_pubkey", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.paths || !ctx.state.paths->user_id()) return Json(std::string());
    // Uses the same directory as the private key command, so the two answers belong to one
    // identity.
    auto id = mesh_ssh::ensure_identity(ctx.state.paths->mesh_state_dir());
    if (!id) {
      LOG_WARN("[Mesh] mesh_self_pubkey — ensure_identity err:{}", id.error().to_string());
      return Json(std::string());
    }
    return Json(id->public_openssh);
  });
  d.add({"mesh_set_accepting_incoming", ReplyMode::Task, {{"accept", ArgType::Bool}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
          auto r = ctx.state.mesh->set_accepting_incoming(a.get<bool>("accept"));
          if (!r) return reply_error(r.error());
          // Replies with what the service reports after the change, so the caller need not ask
          // again.
          return reply_with_text(r->to_json());
        });
  d.add({"mesh_set_platform_opt_out", ReplyMode::Task, {{"optOut", ArgType::Bool}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
          auto r = ctx.state.mesh->set_platform_opt_out(a.get<bool>("optOut"));
          if (!r) return reply_error(r.error());
          // Sends back the value the service returned and not the argument, so the two may be
          // compared.
          return Json(*r);
        });
  // The false marks the argument as required, and the name after it selects the reader registered
  // at the top of this function. The handler therefore receives a typed policy and does no
  // parsing.
  d.add({"mesh_set_ssh_access_policy", ReplyMode::Task, {{"policy", ArgType::Record, false, "MeshSshAccessPolicy"}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
          auto p = ctx.state.mesh->set_ssh_access_policy(a.get<MeshSshAccessPolicy>("policy"));
          if (!p) return reply_error(p.error());
          // The reply is the policy the service returned, in the same ordered form that
          // mesh_get_ssh_access_policy uses.
          return ordered_reply(to_ordered_json(*p));
        });
  d.add({"mesh_status", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    return status_reply(*ctx.state.mesh);
  });

  d.add({"mesh_device_label", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    auto label = ctx.state.mesh->device_label();
    // A missing label is a normal answer and becomes null, not an error.
    return label ? Json(*label) : Json(nullptr);
  });

  // This device's side of the mesh SSH server, for its screen: the identity, the live sessions
  // into this device, and ending one.
  d.add({"mesh_ssh_identity", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    // The SSH service is reached through the mesh service, so the check above has to come first.
    auto info = ctx.state.mesh->ssh()->identity_info();
    if (!info) return reply_error(info.error());
    Json j = Json::object();
    j["fingerprint"] = info->fingerprint;
    j["publicKey"] = info->public_key;
    return j;
  });
  d.add({"mesh_ssh_sessions", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
    // Listening state, the died flag and the session list come from this one status value, so they
    // describe the same moment. acceptingIncoming is read separately from the mesh service.
    auto st = ctx.state.mesh->ssh()->status();
    Json list = Json::array();
    for (const auto& s : st.sessions) list.push_back(session_json(s));
    Json j = Json::object();
    j["acceptingIncoming"] = ctx.state.mesh->accepting_incoming();
    // Null means nothing is listening; otherwise the member holds the value from the status.
    j["listening"] = st.listening ? Json(*st.listening) : Json(nullptr);
    j["listenerDied"] = st.died;
    j["sessions"] = std::move(list);
    return j;
  });
  d.add({"mesh_ssh_end_session", ReplyMode::Task, {{"id", ArgType::U64}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          if (!ctx.state.mesh) return reply_error(std::string(kMeshUnavailable));
          // The id is the one that mesh_ssh_sessions lists. The service's result, success or
          // failure, becomes the reply directly.
          return to_reply(ctx.state.mesh->ssh()->end_session(a.get<std::uint64_t>("id")));
        });
}

}  // namespace kt

/*
 * Registers two commands: one submits user feedback, the other records interface events. Feedback
 * is decoded into a typed request and passed to a service built for that single call from the
 * current state. Events are filtered by name and property key before they reach the tracker, and a
 * dropped event gets the same null reply as a recorded one.
 */
#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/telemetry/feedback_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// Counts bytes, not characters: 32 two-byte UTF-8 characters just fit.
constexpr std::size_t kMaxPropertyBytes = 64;

// The events the interface may record, with the property keys each may carry.
struct AllowedEvent {
  std::string_view name;
  std::vector<std::string_view> keys;
};
// An event needs an entry here to be recorded. settings_opened lists no keys, so a property such
// as {"a":"b"} is removed and an empty object is tracked.
const std::vector<AllowedEvent>& allowed_events() {
  static const std::vector<AllowedEvent> list = {{"settings_opened", {}}};
  return list;
}

FeedbackDeps feedback_deps(const AppState& s) {
  FeedbackDeps deps;
  // Each callback holds its own shared pointer, so the auth service lives as long as the
  // callbacks. Without one they stay as FeedbackDeps constructs them.
  if (auto auth = s.auth) {
    deps.request_context = [auth] { return auth->request_context(); };
    deps.get_session = [auth] { return auth->get_session(); };
    deps.get_tolven_id = [auth] { return auth->get_tolven_id(); };
  }
  return deps;
}

}  // namespace

void register_telemetry_commands(Dispatcher& d) {
  d.register_record("FeedbackSubmitRequest", [](const Json& v) -> Result<std::any> {
    auto r = decode_feedback_request(v);
    if (!r) return std::unexpected(r.error());
    return std::any(std::move(*r));
  });

  d.add({"feedback_submit", ReplyMode::Task, {{"request", ArgType::Record, false, "FeedbackSubmitRequest"}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& req = a.get<FeedbackSubmitRequest>("request");
          LOG_INFO("[Feedback] feedback_submit attach_log:{} description_len:{}", req.attach_log,
                   req.description.size());
          FeedbackService service(feedback_deps(ctx.state));
          return ordered_reply(to_json(service.submit(ctx.app, req)));
        });

  d.add({"track_event", ReplyMode::Task, {{"eventName", ArgType::Text}, {"properties", ArgType::JsonObject, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& name = a.get<std::string>("eventName");
          const AllowedEvent* allowed = nullptr;
          for (const auto& e : allowed_events())
            if (e.name == name) allowed = &e;
          if (!allowed) return Json(nullptr);
          std::optional<Json> props;
          // Omitted properties stay nullopt, whereas given ones that are all filtered out become
          // an empty object.
          if (auto given = a.opt<Json>("properties")) {
            props = Json::object();
            for (const auto& [k, v] : given->items()) {
              const bool key_ok = std::find(allowed->keys.begin(), allowed->keys.end(), k) != allowed->keys.end();
              if (key_ok && v.is_string() && v.get_ref<const std::string&>().size() <= kMaxPropertyBytes)
                (*props)[k] = v;
            }
          }
          auto tracker = ctx.state.tracker ? ctx.state.tracker->get() : nullptr;
          if (!tracker) {
            LOG_DEBUG("[Tracking] track_event before tracker init event:{}", name);
            return Json(nullptr);
          }
          tracker->track_props(name, std::move(props));
          return Json(nullptr);
        });
}

}  // namespace kt

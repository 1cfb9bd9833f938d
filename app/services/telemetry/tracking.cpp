/*
 * Sends the application's usage events by one of two paths. Normally they go to a batching tracker
 * that posts through the function built here; when the session's origin is a dynamic regional one,
 * each event is posted by its own executor task straight to that origin. The constructor and
 * update_session choose the path by setting or clearing identity_, and build a tracker whose
 * endpoint and headers fit the session. Identity, tracker and recorded session each have their own
 * mutex, and no two are held at once.
 */
#include "app/services/telemetry/tracking.hpp"

#include <fmt/format.h>

#include "app/env/api_origin.hpp"
#include "app/env/app_identity.hpp"
#include "app/env/http_builders.hpp"
#include "app/env/http_client.hpp"
#include "app/env/native_waf.hpp"
#include "app/utils/url.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// Used by the direct path alone; the batched path takes its path from the configured endpoint.
constexpr const char* kTrackingPath = "/api/tracking/events";
// The reply is two counters.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// The client is built once and captured by the returned function. If building it fails, the
// failure is captured instead, and each post reports it as its error, so constructing a tracker
// does not fail.
kvt_track::Poster batch_poster(std::uint64_t timeout_seconds) {
  // Redirects are not followed: the request may carry the session cookie.
  auto client = http::Client::build({.user_agent = get_user_agent(), .timeout = std::chrono::seconds(timeout_seconds)});
  return [client](const std::string& url, const kvt_track::Headers& headers, const std::string& body,
                  std::stop_token cancel) -> std::expected<kvt_track::PostReply, std::string> {
    if (!client) return std::unexpected(client.error().message);
    http::RequestBuilder b(*client, "POST", url);
    b.cancel_on(std::move(cancel));
    for (const auto& [k, v] : headers) b.header(k, v);
    b.body(body);
    b.body_limit(kMaxReplyBytes);
    auto resp = b.send();
    if (!resp) return std::unexpected(resp.error().message);
    // Half a reply is no reply: what arrived before a reset must not be read as the whole.
    if (resp->body_state != http::BodyState::Complete) return std::unexpected(resp->body_error);
    // The status is not judged here: a refusal with a complete body is a reply like any other, and
    // the tracker decides what it means.
    return kvt_track::PostReply{resp->status, http::status_text(resp->status), resp->body};
  };
}

}  // namespace

// Compares whole origins rather than host suffixes, so a look-alike host or an unknown subdomain
// does not pass. An endpoint that cannot be parsed, or is not https, is refused first.
bool trusted_tracking_origin(const std::string& endpoint) {
  auto u = url::parse(endpoint);
  if (!u || u->scheme != "https") return false;
  const std::string origin = u->origin();
  if (origin == fmt::format("https://www.{}", primary_domain()) ||
      origin == fmt::format("https://www.{}", sibling_domain()))
    return true;
  // Has to come before the loop: is_regional_origin can accept a dynamic origin, as track_props
  // relies on, and without this line the batched path would send it the cookie.
  if (dynamic_origin(origin)) return false;
  for (ApiEnv env : {ApiEnv::Prod, ApiEnv::Dev})
    if (origin == canonical_origin(env) || is_regional_origin(origin, env)) return true;
  return false;
}

kvt_track::Headers tracker_headers(const std::string& endpoint, const std::optional<std::string>& session_id) {
  kvt_track::Headers h;
  if (session_id && trusted_tracking_origin(endpoint)) {
    // A session id holding a line break, for instance, could add headers of its own. The cookie is
    // then left out and the events go unauthenticated instead of being lost.
    std::string cookie = "session_id=" + *session_id;
    if (http::valid_header_value(cookie)) h.emplace_back("Cookie", std::move(cookie));
  }
  if (auto ua = get_user_agent(); http::valid_header_value(ua)) h.emplace_back("User-Agent", ua);
  h.emplace_back("KS-AppId", std::string(kAppIdentifier));
  h.emplace_back("KS-Version", get_app_version());
  h.emplace_back("KS-Channel", std::string(kAppChannel));
  return h;
}

// The arguments are moved into the members last, because the tracker, the log line and the
// identity read them first. No lock is needed while the object is still being built.
AppTracker::AppTracker(std::optional<std::string> session_id, std::optional<std::string> api_origin,
                       AppTrackerOptions options)
    : options_(std::move(options)) {
  tracker_ = build_tracker(session_endpoint(api_origin), session_id);
  LOG_INFO("[Tracking] initialized endpoint:{} authed:{}", options_.default_endpoint, session_id.has_value());
  if (session_id && api_origin && dynamic_origin(*api_origin)) identity_.emplace(*api_origin, *session_id);
  session_id_ = std::move(session_id);
  api_origin_ = std::move(api_origin);
}

AppTracker::~AppTracker() = default;

// An origin replaces only where the endpoint points: a session on the eu host has its batches sent
// to that host, and without an origin the configured endpoint stands.
std::string AppTracker::session_endpoint(const std::optional<std::string>& api_origin) const {
  if (!api_origin) return options_.default_endpoint;
  return rebase(options_.default_endpoint, *api_origin);
}

// The headers are worked out once, here, and hold the session's cookie; a change of session
// therefore needs a new tracker.
std::shared_ptr<kvt_track::KvtTracker> AppTracker::build_tracker(const std::string& endpoint,
                                                                 const std::optional<std::string>& session_id) const {
  kvt_track::KvtTrackerOptions o;
  o.endpoint = endpoint;
  o.default_headers = tracker_headers(endpoint, session_id);
  o.flush_interval_ms = options_.flush_interval_ms;
  o.batch_size = options_.batch_size;
  o.poster = batch_poster(options_.batch_timeout_seconds);
  return std::make_shared<kvt_track::KvtTracker>(std::move(o));
}

// Clearing the identity first means that signing out, or moving to an origin that is not dynamic,
// returns later events to the batched path.
void AppTracker::update_session(std::optional<std::string> session_id, std::optional<std::string> api_origin) {
  {
    std::lock_guard lk(identity_mu_);
    identity_.reset();
    if (session_id && api_origin && dynamic_origin(*api_origin)) identity_.emplace(*api_origin, *session_id);
  }
  // Built before the lock is taken, so that track is held up only for the swap.
  auto next = build_tracker(session_endpoint(api_origin), session_id);
  std::shared_ptr<kvt_track::KvtTracker> previous;
  {
    std::lock_guard lk(tracker_mu_);
    previous = std::exchange(tracker_, std::move(next));
  }
  // Runs outside the lock because the old tracker still sends what it holds, under the old
  // session's cookie, and new events should not wait for that.
  if (previous) previous->destroy();
  LOG_INFO("[Tracking] session updated authed:{}", session_id.has_value());
  std::lock_guard lk(session_mu_);
  session_id_ = std::move(session_id);
  api_origin_ = std::move(api_origin);
}

// An empty object becomes no properties, so the batched event has no such key; a caller who wants
// an empty object sent uses track_props. A JSON null is not an object and is passed on as it is.
void AppTracker::track(const std::string& event_name, const nlohmann::json& properties) {
  if (properties.is_object() && properties.empty())
    track_props(event_name, std::nullopt);
  else
    track_props(event_name, properties);
}

void AppTracker::track_props(const std::string& event_name, std::optional<nlohmann::json> properties) {
  ++handed_;
  std::optional<std::pair<std::string, std::string>> id;
  {
    std::lock_guard lk(identity_mu_);
    id = identity_;
  }
  if (id) {
    // The cookie travels only to an origin that is trusted as regional right now.
    if (is_regional_origin(id->first, ApiEnv::Prod) || is_regional_origin(id->first, ApiEnv::Dev))
      executor().spawn([this_opts = options_, origin = id->first, session = id->second, event_name,
                        properties = std::move(properties)] {
        // The task works on captured copies and not on this, so it may outlast the AppTracker. If
        // no client can be built, the event is dropped.
        auto client = create_http_client_with_timeout(this_opts.direct_timeout_seconds);
        if (!client) return;
        nlohmann::ordered_json e;
        e["event_name"] = event_name;
        e["platform"] = "desktop";
        e["product"] = "kes_terminal";
        // Going through text turns the plain JSON value into the ordered type. Absent properties
        // are sent as an explicit null here, unlike on the batched path.
        e["properties"] =
            properties ? nlohmann::ordered_json::parse(properties->dump()) : nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json body;
        body["events"] = nlohmann::ordered_json::array({e});
        http::RequestBuilder b(*client, "POST", origin + kTrackingPath);
        b.header("Cookie", "session_id=" + session)
            .header("KS-AppId", kAppIdentifier)
            .header("KS-Version", get_app_version())
            .header("KS-Channel", kAppChannel)
            .header("Content-Type", "application/json")
            .body(body.dump());
        (void)send_native(std::move(b));
      });
    // Reached whether or not the event was sent: one for a dynamic origin that is not trusted now
    // is dropped, never handed to the tracker instead.
    return;
  }
  // The event is handed over under the lock, so update_session cannot swap the tracker out in
  // between; it is queued before the old tracker drains.
  std::lock_guard lk(tracker_mu_);
  if (tracker_) tracker_->track(kvt_track::Product::KesTerminal, event_name, std::move(properties));
}

// Copies the pointer and flushes without the lock, so track can go on meanwhile; the copy keeps
// the tracker alive if update_session replaces it.
void AppTracker::flush() {
  std::shared_ptr<kvt_track::KvtTracker> t;
  {
    std::lock_guard lk(tracker_mu_);
    t = tracker_;
  }
  if (t) t->flush();
}

void AppTracker::track_app_launched() {
  track("app_launched",
        {{"version", get_app_version()}, {"os", std::string(kBuildOs)}, {"arch", std::string(kBuildArch)}});
}

// Both values are read under one lock, so the id and the origin belong to the same session.
std::pair<std::optional<std::string>, std::optional<std::string>> AppTracker::session() const {
  std::lock_guard lk(session_mu_);
  return {session_id_, api_origin_};
}

std::optional<std::pair<std::string, std::string>> AppTracker::identity() const {
  std::lock_guard lk(identity_mu_);
  return identity_;
}

}  // namespace kt

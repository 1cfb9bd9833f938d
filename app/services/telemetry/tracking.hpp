// AppTracker: the application's telemetry facade over kvt_track. Events of a session on the
// canonical (or a built-in regional) origin go through the batched tracker with the session
// cookie; a session on a dynamic regional origin posts each event directly to that origin, and
// only while it is trusted. One per process, in AppState's once-slot. Thread-safe: the two
// locks (identity, tracker) are held only to copy or swap, never together.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kvt_track.hpp"

namespace kt {

struct AppTrackerOptions {
  std::string default_endpoint = kvt_track::endpoint();
  std::uint64_t flush_interval_ms = 10000;
  std::size_t batch_size = 20;
  // Every telemetry request has a limit: the batched posts and the direct sends.
  std::uint64_t batch_timeout_seconds = 30;
  std::uint64_t direct_timeout_seconds = 5;
};

// The default headers of a tracker for this endpoint and session, in order: Cookie (only for
// a trusted, non-dynamic https origin), User-Agent, KS-AppId, KS-Version, KS-Channel.
kvt_track::Headers tracker_headers(const std::string& endpoint, const std::optional<std::string>& session_id);
// The batched path's cookie goes only to these origins.
bool trusted_tracking_origin(const std::string& endpoint);

class AppTracker {
 public:
  AppTracker(std::optional<std::string> session_id, std::optional<std::string> api_origin,
             AppTrackerOptions options = {});
  ~AppTracker();
  AppTracker(const AppTracker&) = delete;
  AppTracker& operator=(const AppTracker&) = delete;

  // Re-keys later events to this session and origin; neither: signed out.
  void update_session(std::optional<std::string> session_id, std::optional<std::string> api_origin);
  // An empty object counts as no properties.
  void track(const std::string& event_name, const nlohmann::json& properties = nlohmann::json::object());
  void track_props(const std::string& event_name, std::optional<nlohmann::json> properties);
  void flush();

  void track_app_launched();
  void track_login() { track("login"); }
  void track_logout() { track("logout"); }
  void track_ssh_connect(bool is_mesh) { track("ssh_connect", {{"is_mesh", is_mesh}}); }
  void track_ssh_connect_failed(bool is_mesh) { track("ssh_connect_failed", {{"is_mesh", is_mesh}}); }
  void track_ssh_disconnect() { track("ssh_disconnect"); }
  void track_port_forward_created(const std::string& kind) { track("port_forward_created", {{"kind", kind}}); }
  void track_port_forward_deleted() { track("port_forward_deleted"); }
  void track_vpn_started(const std::string& mode, const std::string& egress) {
    track("vpn_started", {{"mode", mode}, {"egress", egress}});
  }
  void track_vpn_stopped() { track("vpn_stopped"); }
  void track_vault_unlocked() { track("vault_unlocked"); }
  void track_sync(const std::string& direction) { track("sync_triggered", {{"direction", direction}}); }
  void track_host_saved(bool is_edit) { track("host_saved", {{"is_edit", is_edit}}); }
  void track_host_deleted() { track("host_deleted"); }

  // Events handed to the tracker so far (sent, queued or dropped alike).
  std::size_t queued() const { return handed_.load(); }
  // The session as last keyed (for the account code and its tests).
  std::pair<std::optional<std::string>, std::optional<std::string>> session() const;
  // The identity of the direct path, when the session's origin is a dynamic regional one.
  std::optional<std::pair<std::string, std::string>> identity() const;

 private:
  std::string session_endpoint(const std::optional<std::string>& api_origin) const;
  std::shared_ptr<kvt_track::KvtTracker> build_tracker(const std::string& endpoint,
                                                       const std::optional<std::string>& session_id) const;
  void direct_send(const std::string& origin, const std::string& session_id, const std::string& event_name,
                   const std::optional<nlohmann::json>& properties) const;

  AppTrackerOptions options_;
  mutable std::mutex identity_mu_, tracker_mu_, session_mu_;
  std::optional<std::pair<std::string, std::string>> identity_;
  std::shared_ptr<kvt_track::KvtTracker> tracker_;
  std::optional<std::string> session_id_, api_origin_;
  std::atomic<std::size_t> handed_{0};
};

}  // namespace kt

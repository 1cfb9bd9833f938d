// AppTracker: the telemetry facade. Events are queued and sent in batches once telemetry
// arrives; until then track() only counts.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kt {

class AppTracker {
 public:
  AppTracker(std::optional<std::string> session_id, std::optional<std::string> api_origin)
      : session_id_(std::move(session_id)), api_origin_(std::move(api_origin)) {}
  void track(const std::string&, const nlohmann::json& = nlohmann::json::object()) { ++queued_; }
  void track_app_launched() { track("app_launched"); }
  void flush() {}
  std::size_t queued() const { return queued_; }
  // Re-keys later events to this session and origin; neither: signed out, canonical origin.
  void update_session(std::optional<std::string> session_id, std::optional<std::string> api_origin) {
    std::lock_guard lk(mu_);
    session_id_ = std::move(session_id);
    api_origin_ = std::move(api_origin);
  }
  std::pair<std::optional<std::string>, std::optional<std::string>> session() const {
    std::lock_guard lk(mu_);
    return {session_id_, api_origin_};
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> session_id_, api_origin_;
  std::atomic<std::size_t> queued_{0};
};

}  // namespace kt

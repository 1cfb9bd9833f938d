// The session-resume task: every 30 s (on the injectable clock) it refreshes the trust of the
// session's regional origin, and when a session it saw paused (untrusted origin) becomes usable
// again with the same generation it re-keys telemetry and emits "auth:regionResumed" once.
// Started by the setup hook after AuthService::set_app_handle; runs until stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "app/ports/app_handle.hpp"

namespace kt {

class AuthService;

inline constexpr auto kSessionResumePeriod = std::chrono::seconds(30);

class SessionResume {
 public:
  SessionResume(std::shared_ptr<AuthService> auth, AppHandle handle);
  // One cycle after its wait.
  void cycle();
  // Waits 30 s, runs a cycle, again, until stopped.
  void run(std::stop_token stop);
  std::optional<std::uint64_t> paused_generation() const { return paused_generation_; }

 private:
  std::shared_ptr<AuthService> auth_;
  AppHandle handle_;
  std::optional<std::uint64_t> paused_generation_;
};

std::jthread start_session_resume(std::shared_ptr<AuthService> auth, AppHandle handle);

}  // namespace kt

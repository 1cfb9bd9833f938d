// Exit and teardown: what runs when the application is about to quit (the exit request) and
// when the event loop ends without one. Each step runs on the executor while the main thread
// waits for it under a time limit measured on the injectable Clock; results and time-outs are
// discarded. The steps are hook points that start-up fills as the services exist.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "kt/runtime/clock.hpp"

namespace kt {

struct AppState;

struct TeardownSteps {
  using Step = std::function<void(std::stop_token)>;
  Step mesh;                                                              // MeshService::shutdown_sidecar
  Step rotation;                                                          // SyncService::cancel_rotation_on_quit
  Step vpn;                                                               // VpnService::stop
  std::function<void(const std::string&, std::stop_token)> revoke_share;  // ShareBroker::revoke
  Step flush_telemetry;                                                   // AppTracker::flush (when the slot is filled)
  Step restore_proxy;                                                     // system_proxy::restore(data dir)
};

struct TeardownLimits {
  std::chrono::milliseconds mesh{15000};
  // The cancel limits itself to 3 s + 3 s; the outer bound keeps the main thread's wait finite.
  std::chrono::milliseconds rotation{7000};
  std::chrono::milliseconds vpn{8000};
  std::chrono::milliseconds shares{3000};
  std::chrono::milliseconds telemetry{3000};
  std::chrono::milliseconds proxy{8000};
};

struct ExitPlan {
  bool skip_all = false;
  bool revoke_shares = false;
};

ExitPlan plan_exit_cleanup(bool updater_cleanup_done, const std::vector<std::string>& active_shares);
bool should_teardown_mesh_on_exit(bool updater_cleanup_done, bool exit_requested);

// Runs work on the executor and waits until it ends or limit passes on clock; on time-out it
// requests stop and abandons the work. Returns true when the work finished in time.
bool run_with_limit(Clock& clock, std::chrono::milliseconds limit, std::function<void(std::stop_token)> work);

class ExitHandler {
 public:
  ExitHandler(AppState& state, TeardownSteps steps, TeardownLimits limits = {}, Clock* clock = nullptr);
  void on_exit_requested();
  void on_final_exit();

 private:
  void run(const char* name, std::chrono::milliseconds limit, const TeardownSteps::Step& step);
  AppState& state_;
  TeardownSteps steps_;
  TeardownLimits limits_;
  Clock* clock_;
};

}  // namespace kt

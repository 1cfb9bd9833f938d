// ProxyRunService: one VPN run in the proxy-only mode: checks the configuration, builds the
// egress (direct or the SSH exit), binds the local proxy, and reports the run's status as a
// reply and as "vpn:status" (every 2 s, and whenever the exit's state changes). A start or a
// stop clears the previous run first. Thread-safe; start and stop are serialised.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "app/services/proxy/local_proxy.hpp"
#include "app/services/proxy/proxy_config.hpp"
#include "app/services/proxy/ssh_egress.hpp"
#include "kt/result.hpp"

namespace kt {

class EventSink;
class KnownHostsService;

class ProxyRunService {
 public:
  struct Options {
    std::chrono::milliseconds status_tick{2000};
    EgressTiming egress_timing;
    ProxyOptions proxy;
  };

  ProxyRunService(std::shared_ptr<KnownHostsService> known_hosts, Options options);
  ~ProxyRunService();
  ProxyRunService(const ProxyRunService&) = delete;
  ProxyRunService& operator=(const ProxyRunService&) = delete;

  // Where "vpn:status" goes; set once the shell exists (before that nothing is sent).
  void set_sink(std::shared_ptr<EventSink> sink);
  void set_known_hosts(std::shared_ptr<KnownHostsService> known_hosts);

  Result<VpnStatus> start(const ProxyConfig& config, const std::string& mode);
  VpnStatus status() const;
  // Nothing running is success; true when a run was stopped.
  bool stop();

 private:
  struct Run;
  VpnStatus build_status(const Run* run) const;
  void emit(const VpnStatus& s) const;

  std::mutex op_mu_;  // serialises start and stop
  mutable std::mutex run_mu_;
  std::shared_ptr<Run> run_;
  std::shared_ptr<KnownHostsService> known_hosts_;
  std::shared_ptr<EventSink> sink_;
  Options options_;
};

}  // namespace kt

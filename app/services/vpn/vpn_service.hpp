// VpnService: the one VPN orchestrator, in three modes: "proxyOnly" (the local SOCKS5/HTTP
// proxy), "systemProxy" (the same, with the desktop proxy settings pointed at it) and "tun" (the
// same, with the privileged helper routing all traffic into it). Starts, stops and the
// system-proxy re-apply are serialised by one lock; a request counter lets the newest start or
// stop win. Each run has its own cancellation and background tasks (status heartbeat, exit state
// watch, helper liveness watch) that report "vpn:status". Thread-safe; start and stop block.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/proxy/local_proxy.hpp"
#include "app/services/proxy/proxy_config.hpp"
#include "app/services/proxy/ssh_egress.hpp"
#include "app/services/proxy/tun_direct.hpp"
#include "app/services/vpn/rule_load.hpp"
#include "app/services/vpn/tun_manager.hpp"
#include "kt/result.hpp"
#include "kt/runtime/once_slot.hpp"

namespace kt {

class EventSink;
class KnownHostsService;
class ShellApi;

// ("virtual", "8.8.8.8") or ("over-tcp", address).
Result<std::pair<std::string, std::string>> resolve_tun_dns(const std::optional<std::string>& mode,
                                                            const std::optional<std::string>& server);
Result<std::uint32_t> resolve_tun_max_sessions(std::optional<std::uint32_t> value);
// The exit host's addresses (a literal stands for itself); empty when it does not resolve.
std::vector<std::string> resolve_exit_ips(const std::string& host, std::uint16_t port);
// "a.b.c.d/32" for every IPv4 address, in order.
std::vector<std::string> bypass_list(const std::vector<std::string>& ips);

namespace vpn_direct {
using Capture = std::function<Result<TunDirectNet>()>;
struct CaptureTiming {
  int attempts = 10;
  std::chrono::milliseconds pause{500};
};
// The physical uplink for a full-VPN start, retried while the previous tunnel tears down.
Result<TunDirectNet> capture_for_start_with(const Capture& capture, CaptureTiming timing = {});
}  // namespace vpn_direct

class VpnService {
 public:
  struct Options {
    std::chrono::milliseconds status_tick{2000};
    std::uint64_t drift_every_ticks = 30;
    std::chrono::milliseconds helper_poll{2000};
    EgressTiming egress_timing;
    ProxyOptions proxy;
    TunManagerOptions tun;
    vpn_direct::Capture capture;  // empty: the system's default route
    vpn_direct::CaptureTiming capture_timing;
    vpn_rule_store::Fetch fetch;  // empty: the https download
  };

  explicit VpnService(std::filesystem::path data_dir);
  VpnService(std::filesystem::path data_dir, Options options);
  ~VpnService();
  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  VpnService& with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts);
  void attach_app_handle(ShellApi* app);
  // Where "vpn:status" goes (tests; the shell's handle otherwise).
  void set_sink(std::shared_ptr<EventSink> sink);

  Result<VpnStatus> start(const ProxyConfig& config, const std::string& mode);
  VpnStatus status() const;
  // Never fails; nothing running is no event.
  void stop();
  // What the stop before an update found of the TUN helper.
  enum class HelperAfterStop {
    Gone,        // none ran, or it exited within the wait
    StillAlive,  // it outlived the wait
    Unknown,     // a helper ran whose process id was never learnt: its end cannot be seen
  };
  // Stops and waits up to `wait` for the helper to exit.
  HelperAfterStop stop_for_update(std::chrono::milliseconds wait);
  // Takes the desktop proxy over again when the running VPN holds it (the drift check).
  void reassert_system_proxy(std::uint16_t port);

  TunManager& tun() { return tun_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  struct Run;
  // The teardown; the caller holds lifecycle_. The stopped helper's pid, when known.
  std::optional<std::uint32_t> stop_inner();
  VpnStatus build_status(const Run* run) const;
  void emit(const VpnStatus& s) const;
  void heartbeat(std::stop_token cancel, bool system_proxy_applied, std::uint16_t port);
  void helper_watch(std::stop_token cancel, std::shared_ptr<std::atomic<bool>> died, std::uint32_t pid);
  Result<VpnStatus> start_locked(const ProxyConfig& config, const std::string& mode,
                                 std::shared_ptr<const VpnRuleSet> rules, std::pair<std::string, std::string> dns,
                                 std::uint32_t max_sessions);

  std::filesystem::path data_dir_;
  Options options_;
  TunManager tun_;
  std::shared_ptr<KnownHostsService> known_hosts_;
  OnceSlot<ShellApi*> app_;
  mutable std::mutex sink_mu_;
  std::shared_ptr<EventSink> sink_;

  std::timed_mutex lifecycle_;
  mutable std::mutex running_mu_;
  std::unique_ptr<Run> running_;
  std::atomic<std::uint64_t> epoch_{0};
};

}  // namespace kt

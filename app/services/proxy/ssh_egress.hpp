// SshEgress: the SSH exit of a VPN run. One long-lived libssh session (driven by the exit's
// event loop, which the local proxy shares) carries every PROXY connection as a "direct-tcpip" channel; a supervisor thread
// re-dials a lost session with back-off 1…30 s, guarded by a generation counter so that a dial
// started before a reconnect request is never installed after it; a recovery watch notices a
// dead transport, a resume gap or a changed uplink. A changed host key is final for the run.
// Public methods are thread-safe; open_stream runs on the proxy's event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/services/proxy/egress_state.hpp"
#include "app/services/proxy/routing.hpp"
#include "app/services/proxy/tun_direct.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "kt/result.hpp"

namespace kt {

class KnownHostsService;

// The egress's times. `second` is the unit of the back-off and the watch tick (tests shrink
// it); the resume gap, its debounce and the network limits are their own.
struct EgressTiming {
  std::chrono::milliseconds second{1000};
  std::chrono::milliseconds resume_gap{20000};
  std::chrono::milliseconds resume_debounce{5000};
  std::chrono::milliseconds dial_limit{30000};
  std::chrono::milliseconds channel_open_limit{20000};
  std::chrono::milliseconds keepalive{15000};
};

// One SSH session of the exit and a duplicate of its socket; the last holder shuts it down.
class VpnHandle {
 public:
  VpnHandle(std::shared_ptr<SshConnection> conn, UniqueFd socket_dup)
      : conn_(std::move(conn)), socket_(std::move(socket_dup)) {}
  ~VpnHandle();
  VpnHandle(const VpnHandle&) = delete;
  VpnHandle& operator=(const VpnHandle&) = delete;
  const std::shared_ptr<SshConnection>& connection() const { return conn_; }
  bool closed() const { return conn_->ended(); }
  // Ends the session from outside libssh: both directions of the TCP connection are shut.
  void shutdown_socket() const;

 private:
  std::shared_ptr<SshConnection> conn_;
  UniqueFd socket_;
};

// 2^attempt seconds, at most 30.
std::chrono::seconds backoff_delay(std::uint32_t attempt);

// Dials the exit host (SOCKS5, uplink-bound or direct), verifies its host key and
// authenticates with exactly one method, all within the 30 s limit. The session runs on `loop`
// when given, else on an owner thread of its own.
Result<std::shared_ptr<VpnHandle>> dial_and_auth(const SshConnectParams& params,
                                                 const std::shared_ptr<KnownHostsService>& known_hosts,
                                                 const std::shared_ptr<TunNetSnapshot>& uplink,
                                                 const EgressTiming& timing, std::stop_token stop = {},
                                                 std::shared_ptr<asio::io_context> loop = {});

class SshEgress final : public ExitEgress, public std::enable_shared_from_this<SshEgress> {
 public:
  using Listener = std::function<void(const EgressState&)>;

  // Dials once (a failure fails the start), then starts the supervisor and the recovery watch.
  static Result<std::shared_ptr<SshEgress>> connect_verified(SshConnectParams params,
                                                             std::shared_ptr<KnownHostsService> known_hosts,
                                                             std::shared_ptr<TunNetSnapshot> uplink,
                                                             std::stop_token cancel, EgressTiming timing = {});
  ~SshEgress() override;

  asio::awaitable<Result<EgressStream>> open_stream(std::string host, std::uint16_t port,
                                                    std::shared_ptr<OpenReply> reply = nullptr) override;
  EgressState state() const override;
  std::shared_ptr<ProxyLoop> loop() const override { return loop_; }
  // Called on every state change, on the changing thread.
  void subscribe(Listener listener);

  void request_reconnect(const std::string& reason, const std::shared_ptr<VpnHandle>& stale = nullptr);
  void request_resume(const std::string& reason);
  void check_recovery(std::chrono::milliseconds gap, bool uplink_changed);
  // Ends both tasks and the live session (the run's cancellation). The tasks keep the egress
  // alive until this is called.
  void stop();

  // For tests: the session in the slot, and the back-off waits as the supervisor takes them.
  std::shared_ptr<VpnHandle> live_handle() const;
  void on_backoff_wait(std::function<void(std::uint32_t attempt, std::chrono::milliseconds wait)> hook);
  std::uint64_t generation() const { return generation_.load(); }

 private:
  SshEgress(SshConnectParams params, std::shared_ptr<KnownHostsService> known_hosts,
            std::shared_ptr<TunNetSnapshot> uplink, EgressTiming timing);
  void publish(EgressState s);
  void supervise(std::stop_token stop);
  void watch(std::stop_token stop);
  // Waits for the reconnect signal, a stop, or the time; true when signalled.
  bool wait_signal(std::stop_token stop, std::optional<std::chrono::milliseconds> limit);

  SshConnectParams params_;
  std::shared_ptr<KnownHostsService> known_hosts_;
  std::shared_ptr<TunNetSnapshot> uplink_;
  EgressTiming timing_;
  std::shared_ptr<ProxyLoop> loop_;

  mutable std::mutex slot_mu_;  // the live-session slot; state changes are made under it
  std::shared_ptr<VpnHandle> live_;
  mutable std::mutex state_mu_;  // leaf lock of the state and its listeners
  EgressState state_{EgressState::Connected{}};
  std::vector<Listener> listeners_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> cancelled_{false};

  std::mutex signal_mu_;
  std::condition_variable_any signal_cv_;
  bool signal_pending_ = false;
  std::stop_source dial_stop_;  // abandons the dial in progress on a new request

  std::mutex resume_mu_;
  std::optional<std::chrono::system_clock::time_point> last_resume_;

  std::function<void(std::uint32_t, std::chrono::milliseconds)> backoff_hook_;
  std::jthread supervisor_;
  std::jthread watch_;
};

}  // namespace kt

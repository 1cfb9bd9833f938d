// LocalProxy: the VPN run's local proxy port. One Asio event loop on its own thread accepts
// clients, tells SOCKS5 from HTTP by the first byte, routes each request (open_routed) and
// splices client and upstream while counting bytes into Stats. Every handshake has a time
// limit and handshakes have a budget of their own, per source; connections are capped, also by
// the descriptors the process has left; a half-closed tunnel lingers a bounded time; a non-loopback
// address is refused without credentials, and its clients from other machines never reach this
// machine's own loopback.
// start/stop/listen_addr may be called from any thread; stop() closes every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/services/proxy/proxy_fronts.hpp"
#include "app/services/proxy/proxy_loop.hpp"
#include "app/services/proxy/proxy_stats.hpp"
#include "app/services/proxy/routing.hpp"
#include "kt/result.hpp"

namespace kt {

struct ProxyOptions {
  std::chrono::milliseconds handshake_limit{10000};  // from accept to a routed request
  std::size_t max_connections = 4096;
  // Connections with no upstream yet (in their handshake, or being routed), from one address and
  // from all: a newcomer past either, or at the cap, takes the place of the one whose client has
  // been quiet longest.
  std::size_t max_handshakes_per_source = 512;
  std::size_t max_handshakes = 1024;
  // Once one direction of a tunnel has ended, how long the other may go without moving a byte
  // before both close. Tunnels with both directions open have no idle limit.
  std::chrono::milliseconds half_close_linger{30000};
  // Descriptors left to the rest of the app: a connection that would take the process closer
  // to its limit than this (each takes two) is refused.
  std::size_t descriptor_reserve = 1024;
};

struct ProxyRun;

// Why a proxy without credentials may not listen beyond loopback.
std::string open_proxy_refusal(const std::string& listen_host);

class LocalProxy {
 public:
  static Result<std::unique_ptr<LocalProxy>> start(const std::string& listen_host, std::uint16_t port,
                                                   std::shared_ptr<const Egress> egress, std::optional<ProxyAuth> auth,
                                                   std::shared_ptr<Stats> stats,
                                                   std::shared_ptr<const RuleRouter> router, ProxyOptions options = {});
  ~LocalProxy();
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  // Ends the accept loop and every connection of the run, and waits for them to end.
  void stop();
  // The bound address as host:port.
  const std::string& listen_addr() const { return listen_addr_; }
  std::uint16_t port() const { return port_; }

 private:
  LocalProxy() = default;
  std::shared_ptr<ProxyLoop> loop_;
  std::shared_ptr<ProxyRun> run_;
  std::string listen_addr_;
  std::uint16_t port_ = 0;
};

}  // namespace kt

// Connection routing: the run's egress (direct, or an exit such as the SSH egress), the
// optional rule router, and open_routed, which picks DIRECT or the egress per destination and
// opens the upstream stream. Coroutines run on the proxy's event loop; the records are shared
// read-only by every connection.
#pragma once

// A standard header before Asio: Asio picks its frame allocator by what the standard library
// declares, and every file must pick the same one (else frames are freed by the other one).
#include <cstddef>

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app/services/proxy/egress_io.hpp"
#include "app/services/proxy/egress_state.hpp"
#include "app/services/proxy/proxy_loop.hpp"
#include "app/services/proxy/tun_direct.hpp"
#include "app/services/proxy/vpn_rules.hpp"
#include "kt/result.hpp"

namespace kt {

// The client's answer to a successful open (a SOCKS5 or CONNECT reply). An exit that learns of
// the open on the loop writes it to the client's socket there and then, ahead of anything from
// the stream; `sent` says how much it wrote, the rest is the caller's. Loop thread only; fd is
// set to -1 when the client's socket closes.
// Ends an open under way when its client is dropped: a connect that may take minutes gives back
// its descriptor at once. Loop thread only.
struct OpenCancel {
  bool cancelled = false;
  asio::cancellation_signal signal;
  void cancel() {
    cancelled = true;
    signal.emit(asio::cancellation_type::terminal);
  }
};

struct OpenReply {
  int fd = -1;
  std::string bytes;
  std::size_t sent = 0;
};

// An exit that carries PROXY connections (the SSH egress).
class ExitEgress {
 public:
  virtual ~ExitEgress() = default;
  virtual asio::awaitable<Result<EgressStream>> open_stream(std::string host, std::uint16_t port,
                                                            std::shared_ptr<OpenReply> reply = nullptr) = 0;
  virtual EgressState state() const = 0;
  // The event loop the exit's sessions run on, for the proxy to run on too; none: its own.
  virtual std::shared_ptr<ProxyLoop> loop() const { return nullptr; }
};

// Who a connection is opened for. A client on another machine never reaches a service that
// listens on this machine's loopback through the paths that connect from here.
enum class ClientScope { Loopback, Remote };

// An address that a connection from here reaches on this machine itself: loopback, the
// unspecified address and 0.0.0.0/8, also in their IPv4-mapped form.
bool is_this_machine(const asio::ip::address& a);

struct Egress {
  std::shared_ptr<ExitEgress> exit;  // empty: the direct egress

  asio::awaitable<Result<EgressStream>> open(std::string host, std::uint16_t port,
                                             ClientScope scope = ClientScope::Loopback,
                                             std::shared_ptr<OpenReply> reply = nullptr,
                                             OpenCancel* cancel = nullptr) const;
  EgressState state() const { return exit ? exit->state() : EgressState{EgressState::Direct{}}; }
};

struct RuleRouter {
  std::shared_ptr<const VpnRuleSet> rules;
  std::shared_ptr<TunDirectDialer> direct;  // full-TUN mode only
};

asio::awaitable<Result<EgressStream>> dial_direct(std::string host, std::uint16_t port,
                                                  ClientScope scope = ClientScope::Loopback,
                                                  OpenCancel* cancel = nullptr);
asio::awaitable<Result<EgressStream>> open_routed(std::shared_ptr<const Egress> egress,
                                                  std::shared_ptr<const RuleRouter> router, std::string host,
                                                  std::uint16_t port, ClientScope scope = ClientScope::Loopback,
                                                  std::shared_ptr<OpenReply> reply = nullptr,
                                                  OpenCancel* cancel = nullptr);

}  // namespace kt

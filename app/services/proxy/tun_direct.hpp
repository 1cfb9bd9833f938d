// The physical uplink in full-TUN mode and the dialing that bypasses the tunnel: the capture of
// the uplink (TunDirectNet), its shared refreshable record (TunNetSnapshot), sockets bound to
// it with SO_BINDTODEVICE, and the dialer of DIRECT routes (TunDirectDialer) with its own UDP
// DNS client and cache. IPv4 only. Snapshot methods are thread-safe and may block (captures);
// the dialer's coroutines run on the proxy's event loop, its cache has its own short lock.
#pragma once

// A standard header before Asio: Asio picks its frame allocator by what the standard library
// declares, and every file must pick the same one (else frames are freed by the other one).
#include <cstddef>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/services/proxy/dns_codec.hpp"
#include "app/utils/unique_fd.hpp"
#include "kt/result.hpp"

namespace kt {

// Why a destination on this machine was refused to a client on another one.
inline constexpr std::string_view kThisMachineRefused =
    "the destination is this machine, which remote clients may not reach";

// The device the TUN helper's engine creates; a 10.0.0.0/24 address is our own tunnel only here.
inline constexpr std::string_view kOwnTunDevice = "kttun0";
// The forwarding engine's name, as it shows in the names of devices it makes.
inline constexpr std::string_view kTunEngineName = "kttun";

struct TunDirectNet {
  std::string name;
  std::vector<std::uint32_t> dns_servers;  // host order
  std::uint32_t if_index = 0;
  std::uint32_t local = 0;
  std::optional<std::uint32_t> gateway;
  bool operator==(const TunDirectNet&) const = default;
};

enum class DefaultIfaceClass { Physical, OwnTunnel, ForeignTunnel };

struct IfaceCandidate {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::uint32_t> dns_servers;
  std::uint32_t index = 0;
  bool up = false;
  bool loopback = false;
  bool virtual_link = false;
  std::optional<std::uint32_t> ipv4;
  std::optional<std::uint32_t> gateway;

  bool is_physical() const;
};

std::string ipv4_text(std::uint32_t addr);
bool usable_v4(std::uint32_t addr);
DefaultIfaceClass classify_default_iface(std::string_view name, std::uint32_t addr);

// What the system reports: every interface, and which carries the default route.
struct IfaceEnumeration {
  std::vector<IfaceCandidate> interfaces;
  std::optional<std::string> default_iface;
};
Result<IfaceEnumeration> enumerate_interfaces();

Result<TunDirectNet> capture_default_net(const IfaceEnumeration& e);
Result<TunDirectNet> capture_physical_net(const IfaceEnumeration& e);
Result<TunDirectNet> capture_default_net();
Result<TunDirectNet> capture_physical_net();

class TunNetSnapshot {
 public:
  using Capture = std::function<Result<TunDirectNet>()>;
  explicit TunNetSnapshot(TunDirectNet net, std::chrono::milliseconds connect_limit = std::chrono::seconds(10))
      : net_(std::move(net)), connect_limit_(connect_limit) {}

  TunDirectNet current() const;
  // Blocking: captures the physical uplink and stores it unless a later refresh already did.
  Result<TunDirectNet> refresh();
  Result<TunDirectNet> refresh_with(const Capture& capture);
  Status bind_socket(int fd) const;
  // Blocking connect within the limit, for the SSH exit's dial.
  Result<UniqueFd> bound_tcp_connect_blocking(std::uint32_t addr, std::uint16_t port) const;
  Result<UniqueFd> dial_egress(std::string_view pin, std::uint16_t port);
  Result<UniqueFd> dial_egress_with(std::string_view pin, std::uint16_t port, const Capture& capture);
  // On the event loop.
  asio::awaitable<Result<asio::ip::tcp::socket>> bound_tcp_connect(std::uint32_t addr, std::uint16_t port) const;

 private:
  mutable std::shared_mutex mu_;
  std::uint64_t generation_ = 0;
  TunDirectNet net_;
  std::atomic<std::uint64_t> refresh_seq_{0};
  std::chrono::milliseconds connect_limit_;
};

struct DnsOptions {
  // Asked after the uplink's own name servers.
  std::vector<std::uint32_t> fallback_servers{0xDF050505u /*223.5.5.5*/, 0x08080808u /*8.8.8.8*/};
  std::uint16_t port = 53;
  std::chrono::milliseconds query_limit{2500};
};

class TunDirectDialer {
 public:
  struct Endpoint {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
    std::string text() const;
  };

  explicit TunDirectDialer(std::shared_ptr<TunNetSnapshot> snapshot, DnsOptions dns = {});
  std::vector<Endpoint> dns_endpoints(const TunDirectNet& net) const;
  asio::awaitable<Result<dns::AAnswer>> query_a(Endpoint server, std::string host) const;
  asio::awaitable<Result<std::vector<std::uint32_t>>> resolve(std::string host);
  // this_machine: whether an address of this machine itself (loopback, 0.0.0.0/8) may be dialled.
  asio::awaitable<Result<asio::ip::tcp::socket>> dial(std::string host, std::uint16_t port, bool this_machine = true);
  asio::awaitable<Result<asio::ip::tcp::socket>> bound_tcp_connect(std::uint32_t addr, std::uint16_t port) const {
    return snapshot_->bound_tcp_connect(addr, port);
  }
  std::size_t cache_size() const;

  static constexpr std::size_t kCacheCap = 4096;

 private:
  struct Entry {
    std::vector<std::uint32_t> addrs;
    std::chrono::steady_clock::time_point expiry;
  };
  std::shared_ptr<TunNetSnapshot> snapshot_;
  DnsOptions dns_;
  mutable std::mutex cache_mu_;
  TunDirectNet cache_net_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kt

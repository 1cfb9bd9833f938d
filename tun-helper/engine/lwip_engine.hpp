// The TUN-to-SOCKS5 forwarding engine of kt-tun-helper. It owns the network set-up (TUN device,
// bypass and tunnel routes) and runs lwIP on one thread, the caller's: TCP connections that
// arrive on the device are accepted by lwIP and spliced into SOCKS5 CONNECTs towards the
// application's proxy; DNS queries are answered from the fake pool (virtual) or relayed over TCP
// through the proxy; other UDP is dropped. One engine per process: lwIP keeps global state.
#pragma once

#include <memory>
#include <mutex>

#include "helper.hpp"

namespace kt::tun_helper {

namespace net {
class NetworkSetup;
}

class LwipEngine final : public Engine {
 public:
  Result<std::uint64_t> run(const EngineSettings& settings, std::uint16_t mtu, bool packet_info,
                            std::shared_ptr<StopSignal> stop) override;
  void emergency_cleanup() noexcept override;

 private:
  std::mutex mu_;
  std::shared_ptr<net::NetworkSetup> setup_;
};

}  // namespace kt::tun_helper

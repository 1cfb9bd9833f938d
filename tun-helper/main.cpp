// kt-tun-helper as shipped. The TUN-to-SOCKS5 forwarding engine is not part of this build yet:
// the helper refuses to start rather than report a tunnel that carries nothing.
#include <unistd.h>

#include "helper.hpp"

namespace {

class UnavailableEngine final : public kt::tun_helper::Engine {
 public:
  kt::Result<std::uint64_t> run(const kt::tun_helper::EngineSettings&, std::uint16_t, bool,
                                std::shared_ptr<kt::tun_helper::StopSignal>) override {
    return kt::fail("the TUN forwarding engine is not available in this build");
  }
  void emergency_cleanup() noexcept override {}
};

}  // namespace

int main(int argc, char** argv) {
  UnavailableEngine engine;
  // Watch threads may still run: end without static destructors racing them.
  ::_exit(kt::tun_helper::helper_main(argc, argv, engine));
}

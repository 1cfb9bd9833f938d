// kt-tun-helper with the test engine: it creates no device and carries no traffic, so the
// helper's command line, files, watches and exit statuses can be tested without privileges
// beyond a network namespace. KT_TUN_TEST_ENGINE picks its behaviour: "run" (default: up until
// the stop signal), "fail" (fails at start), "quick" (ends cleanly inside the start-up window),
// "hang" (ignores the stop signal).
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "helper.hpp"

namespace {

using namespace kt::tun_helper;

class TestEngine final : public Engine {
 public:
  kt::Result<std::uint64_t> run(const EngineSettings& s, std::uint16_t mtu, bool,
                                std::shared_ptr<StopSignal> stop) override {
    const char* env = std::getenv("KT_TUN_TEST_ENGINE");
    const std::string mode = env ? env : "run";
    std::string bypass;
    for (const auto& b : s.bypass) bypass += (bypass.empty() ? "" : ",") + b.text();
    log(Level::Info, "kt_tun_helper::test_engine",
        fmt::format("test engine mode:{} proxy:{} dns:{} dns_server:{} mtu:{} max_sessions:{} bypass:[{}]", mode,
                    s.proxy.socket_text(), s.dns == DnsMode::Virtual ? "virtual" : "over-tcp", s.dns_server, mtu,
                    s.max_sessions, bypass));
    if (mode == "fail") return kt::fail("creating the TUN device failed: Operation not permitted (os error 1)");
    if (mode == "quick") {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return std::uint64_t{0};
    }
    if (mode == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    stop->wait();
    return std::uint64_t{0};
  }
  void emergency_cleanup() noexcept override {
    log(Level::Info, "kt_tun_helper::test_engine", "test engine route clean-up");
  }
};

}  // namespace

int main(int argc, char** argv) {
  TestEngine engine;
  ::_exit(helper_main(argc, argv, engine));
}

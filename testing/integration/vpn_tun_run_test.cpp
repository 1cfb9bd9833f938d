// A full-VPN run end to end, short of the forwarding engine: the SSH exit on a loopback sshd,
// the physical network given as loopback, and the helper (built with its test engine) started
// through a pkexec stand-in inside a network namespace the test creates. Checks what the helper
// is told, the death of the helper reported in words, and the stop for an update.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "app/services/vpn/vpn_service.hpp"
#include "ssh_env.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

#ifdef KT_TUN_HELPER_BIN

namespace kt {
namespace {

using namespace std::chrono_literals;
using kt::testing::read_file;
using kt::testing::TempDir;
using kt::testing::write_file;

// The full VPN dials its exit bound to the physical interface, so the sshd also listens on this
// host's own address there (the connection still never leaves the machine).
std::string physical_ip() {
  auto net = capture_physical_net();
  return net ? ipv4_text(net->local) : std::string("127.0.0.1");
}

std::vector<std::string> lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class VpnTunRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for its network namespace";
    static std::atomic<int> n{0};
    ns_ = "kt-vpnrun-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    kt::testing::run_program({"ip", "netns", "add", ns_}, "", {});
    // A copy, not a link: the launcher refuses a helper reached through a link.
    std::filesystem::copy_file(KT_TUN_HELPER_BIN, bin_ / "kt-tun-helper");
    write_file(bin_ / "pkexec",
               "#!/bin/sh\n"
               "for a in \"$@\"; do echo \"$a\"; done > \"" +
                   (bin_ / "pkexec.args").string() +
                   "\"\n"
                   "echo $$ > \"" +
                   (bin_ / "helper.pid").string() +
                   "\"\n"
                   "exec ip netns exec " +
                   ns_ + " \"$@\"\n");
    ::chmod((bin_ / "pkexec").c_str(), 0755);
  }
  void TearDown() override { kt::testing::run_program({"ip", "netns", "del", ns_}, "", {}); }

  VpnService::Options options() {
    VpnService::Options o;
    o.tun.helper_dir = bin_.path();
    o.tun.pkexec = (bin_ / "pkexec").string();
    o.helper_poll = 200ms;
    return o;
  }
  ProxyConfig config() {
    ProxyConfig c;
    c.listen_host = "127.0.0.1";
    c.port = 0;
    c.auth = ProxyAuthConfig{"ignored", "in-tun"};
    c.egress.type = "ssh";
    c.egress.host_id = "h1";
    c.egress.host_label = "exit";
    c.egress.params = env_.key_params(sshd_);
    c.egress.params->host = ip_;
    c.tun_dns_mode = "overTcp";
    c.tun_dns_server = " 1.1.1.1 ";
    c.tun_max_sessions = 100;
    return c;
  }
  std::uint32_t helper_pid() { return static_cast<std::uint32_t>(std::stoul(read_file(bin_ / "helper.pid"))); }

  std::string ns_;
  TempDir data_{"kt-vpnrun-data"};
  TempDir bin_{"kt-vpnrun-bin"};
  std::string ip_ = physical_ip();
  testing::SshdFixture sshd_{testing::SshdOptions{.extra_config = {"ListenAddress " + ip_}}};
  testing::SshEnv env_;
};

TEST_F(VpnTunRun, HelperIsToldTheExitAndItsDeathIsReportedInWords) {
  auto sink = std::make_shared<testing::RecordingSink>();
  VpnService vpn(data_.path(), options());
  vpn.with_known_hosts(env_.known_hosts);
  vpn.set_sink(sink);
  testing::LogCapture logs;
  auto s = vpn.start(config(), "tun");
  ASSERT_TRUE(s) << s.error().message << sshd_.log();
  EXPECT_EQ(s->state, "running");
  EXPECT_EQ(s->mode, "tun");
  EXPECT_EQ(s->egress_type, "ssh");
  EXPECT_FALSE(s->auth_enabled) << "the full VPN's listener takes no credentials";
  const std::string port = s->listen_addr->substr(s->listen_addr->rfind(':') + 1);
  auto args = lines(bin_ / "pkexec.args");
  ASSERT_GE(args.size(), 19u);
  EXPECT_EQ(args[1], "--proxy");
  EXPECT_EQ(args[2], "socks5://127.0.0.1:" + port);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 9, args.begin() + 15),
            (std::vector<std::string>{"--dns", "over-tcp", "--dns-addr", "1.1.1.1", "--max-sessions", "100"}));
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--bypass", ip_ + "/32"}));
  EXPECT_TRUE(logs.contains("INFO [VPN] started listen:" + *s->listen_addr +
                            " egress:ssh auth:false system_proxy:false tun:true"));

  const auto pid = helper_pid();
  ASSERT_TRUE(tun_manager::process_alive(pid));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(sink->wait_for(
      [](const std::vector<testing::Recorded>& all) {
        for (const auto& r : all)
          if (r.payload.value("lastError", nlohmann::json()) ==
              "TUN helper exited unexpectedly \u2014 traffic is NOT tunneled")
            return r.payload["state"] == "error";
        return false;
      },
      5s));
  EXPECT_TRUE(logs.contains("WARN [VPN] TUN helper pid:" + std::to_string(pid) + " died unexpectedly"));
  EXPECT_EQ(vpn.status().state, "error");
  const auto after = sink->events("vpn:status").size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(sink->events("vpn:status").size(), after) << "no heartbeat after the helper died";

  vpn.stop();
  EXPECT_EQ(vpn.status().state, "stopped");
  EXPECT_EQ(sink->events("vpn:status").back()["state"], "stopped");
}

// A helper whose ready file names no process: the stop before an update cannot watch it end, and
// says so instead of answering that it is gone.
TEST_F(VpnTunRun, StopForUpdateSaysWhenTheHelpersEndCannotBeSeen) {
  // Stands in for the elevated helper: announces itself with an empty ready file, then idles.
  write_file(bin_ / "pkexec",
             "#!/bin/sh\n"
             "while [ $# -gt 0 ]; do [ \"$1\" = --ready-file ] && : > \"$2\"; shift; done\n"
             "exec sleep 5\n");
  ::chmod((bin_ / "pkexec").c_str(), 0755);
  VpnService vpn(data_.path(), options());
  vpn.with_known_hosts(env_.known_hosts);
  auto s = vpn.start(config(), "tun");
  ASSERT_TRUE(s) << s.error().message;
  testing::LogCapture logs;
  EXPECT_EQ(vpn.stop_for_update(12s), VpnService::HelperAfterStop::Unknown);
  EXPECT_TRUE(logs.contains(
      "WARN [VPN] TUN helper process id unknown at update install: cannot tell whether it exited (waited 3000 ms)"));
}

TEST_F(VpnTunRun, StopForUpdateWaitsForTheHelperToExit) {
  VpnService vpn(data_.path(), options());
  vpn.with_known_hosts(env_.known_hosts);
  auto s = vpn.start(config(), "tun");
  ASSERT_TRUE(s) << s.error().message;
  const auto pid = helper_pid();
  testing::LogCapture logs;
  EXPECT_EQ(vpn.stop_for_update(12s), VpnService::HelperAfterStop::Gone);
  EXPECT_FALSE(tun_manager::process_alive(pid));
  EXPECT_TRUE(logs.contains("INFO [VPN] TUN helper exited before update install pid:" + std::to_string(pid)));
  // A second run waits for nothing and takes the next file names.
  auto again = vpn.start(config(), "tun");
  ASSERT_TRUE(again) << again.error().message;
  vpn.stop();
  EXPECT_TRUE(vpn.tun().wait_stopped());
}

}  // namespace
}  // namespace kt

#endif

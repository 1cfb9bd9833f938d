// The TUN helper launcher with a pkexec stand-in that runs the helper (built with its test
// engine) inside a network namespace the test creates: the command line and files of a launch,
// the stop through the stop file and the wait for the exit, and failed launches with the reason
// read back from the helper's log.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "app/services/vpn/tun_manager.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/temp_dir.hpp"

#ifdef KT_TUN_HELPER_BIN

namespace kt {
namespace {

using namespace std::chrono_literals;
using kt::testing::read_file;
using kt::testing::TempDir;
using kt::testing::write_file;

// Lines come without their newline; a file that can't be opened gives an empty vector, so a
// comparison with expected lines fails and doesn't throw.
std::vector<std::string> lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class TunLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding a network namespace needs root; a fatal failure here makes gtest skip the test body.
    ASSERT_EQ(::geteuid(), 0u) << "needs root for its network namespace";
    // The process id separates parallel runs and the counter separates tests within one run, as in
    // "kt-launch-4321-0" and "kt-launch-4321-1".
    static std::atomic<int> n{0};
    ns_ = "kt-launch-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    kt::testing::run_program({"ip", "netns", "add", ns_});
    std::filesystem::create_directories(bin_.path());
    // A copy, not a link: the launcher refuses a helper reached through a link.
    std::filesystem::copy_file(KT_TUN_HELPER_BIN, bin_ / "kt-tun-helper");
    // pkexec stand-in: records its arguments, then runs them as pkexec would after consent.
    write_file(bin_ / "pkexec",
               "#!/bin/sh\n"
               "for a in \"$@\"; do echo \"$a\"; done > \"" +
                   (bin_ / "pkexec.args").string() +
                   "\"\n"
                   "exec ip netns exec " +
                   ns_ + " env KT_TUN_TEST_ENGINE=\"$KT_TUN_TEST_ENGINE\" \"$@\"\n");
    ::chmod((bin_ / "pkexec").c_str(), 0755);
  }
  void TearDown() override { kt::testing::run_program({"ip", "netns", "del", ns_}); }

  // Launches that are expected to fail pass fewer rounds than the default 40, to shorten the wait
  // for a helper that never gets ready.
  TunManagerOptions options(int rounds = 40) {
    TunManagerOptions o;
    o.helper_dir = bin_.path();
    o.pkexec = (bin_ / "pkexec").string();
    o.timing.ready_rounds = rounds;
    return o;
  }

  std::string ns_;
  TempDir data_{"kt-launch-data"};
  TempDir bin_{"kt-launch-bin"};
  kt::testing::ScopedEnv engine_{"KT_TUN_TEST_ENGINE", "run"};
};

TEST_F(TunLaunchTest, LaunchStopAndWait) {
  TunManager m(data_.path(), options());
  // Read before the launch, because this is the number the launch will take and the names of its
  // stop and ready files end in it.
  const std::uint64_t run = TunManager::peek_run_seq();
  const TunLaunch req{"127.0.0.1:41080", {"203.0.113.7/32", "198.51.100.1/32"}, "virtual", "8.8.8.8", 2000};
  const auto t0 = std::chrono::steady_clock::now();
  auto pid = m.launch(req);
  ASSERT_TRUE(pid) << pid.error().message;
  // launch() blocks until the helper counts as ready. Returning sooner than this would mean that
  // an engine still able to fail at start-up had been reported as running.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms) << "ready before the engine's start-up window";
  // The result holds an optional pid: the check above covers the error, this one the pid itself.
  ASSERT_TRUE(*pid);
  EXPECT_TRUE(tun_manager::process_alive(**pid));

  const auto vpn = data_.path() / "vpn";
  const auto stop_file = vpn / ("tun-active-" + std::to_string(run));
  const auto ready_file = vpn / ("tun-ready-" + std::to_string(run));
  const auto log = data_.path() / "logs/kt-tun-helper.log";
  EXPECT_EQ(lines(bin_ / "pkexec.args"), (std::vector<std::string>{(bin_ / "kt-tun-helper").string(),
                                                                   "--proxy",
                                                                   "socks5://127.0.0.1:41080",
                                                                   "--parent-pid",
                                                                   std::to_string(::getpid()),
                                                                   "--stop-file",
                                                                   stop_file.string(),
                                                                   "--ready-file",
                                                                   ready_file.string(),
                                                                   "--dns",
                                                                   "virtual",
                                                                   "--dns-addr",
                                                                   "8.8.8.8",
                                                                   "--max-sessions",
                                                                   "2000",
                                                                   "--log-file",
                                                                   log.string(),
                                                                   "--bypass",
                                                                   "203.0.113.7/32",
                                                                   "--bypass",
                                                                   "198.51.100.1/32"}));
  // The stop file exists for as long as the tunnel should run; removing it is the request to stop.
  EXPECT_EQ(read_file(stop_file), "active");
  // The ready file serves only the start and is gone by the time launch() returns.
  EXPECT_FALSE(std::filesystem::exists(ready_file));
  struct stat st {};
  ASSERT_EQ(::stat(vpn.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(m.has_active());

  // stop() only asks: it removes the stop file and returns the pid, which then shows up as
  // stopping_pid(). A second stop() finds nothing active and returns empty. Only wait_stopped()
  // sees the process end and clears the pid.
  EXPECT_EQ(m.stop(), *pid);
  EXPECT_FALSE(std::filesystem::exists(stop_file));
  EXPECT_EQ(m.stopping_pid(), *pid);
  EXPECT_FALSE(m.stop());
  ASSERT_TRUE(m.wait_stopped());
  EXPECT_FALSE(m.stopping_pid());
  EXPECT_FALSE(tun_manager::process_alive(**pid));
  // No traffic went through the tunnel, hence zero sessions; the line also shows that the helper
  // shut down by itself and was not killed.
  EXPECT_NE(read_file(log).find("[kt-tun-helper] stopped cleanly (sessions:0)"), std::string::npos);

  // The next launch takes the next run number.
  auto again = m.launch(req);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(std::filesystem::exists(vpn / ("tun-active-" + std::to_string(run + 1))));
  // The helper has to be gone before TearDown deletes the namespace it runs in.
  m.stop();
  EXPECT_TRUE(m.wait_stopped());
}

TEST_F(TunLaunchTest, FailedStartCarriesTheHelpersErrorAndLeavesNoFiles) {
  // Replaces the fixture's "run" for this test, so the engine fails while starting.
  kt::testing::ScopedEnv fail{"KT_TUN_TEST_ENGINE", "fail"};
  TunManager m(data_.path(), options(12));
  const std::uint64_t run = TunManager::peek_run_seq();
  auto r = m.launch({"127.0.0.1:41080", {}, "virtual", "8.8.8.8", 2000});
  ASSERT_FALSE(r);
  // The start and the later part of the message are checked separately, which leaves the log text
  // between the bracket and ERROR open.
  EXPECT_TRUE(
      r.error().message.starts_with("TUN helper did not start (elevation cancelled or setup failed) \u2014 helper: ["))
      << r.error().message;
  EXPECT_NE(r.error().message.find(" ERROR kt_tun_helper] [kt-tun-helper] fatal: TUN forwarding engine exited during "
                                   "start-up: creating the TUN device failed"),
            std::string::npos)
      << r.error().message;
  // A failed launch removes both of its files, so no leftover stop file can pass for a running
  // tunnel.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "vpn" / ("tun-active-" + std::to_string(run))));
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "vpn" / ("tun-ready-" + std::to_string(run))));
  EXPECT_FALSE(m.has_active());
  // The command line ends with the log file when there is nothing to bypass.
  EXPECT_EQ(lines(bin_ / "pkexec.args").back(), (data_.path() / "logs/kt-tun-helper.log").string());
}

TEST_F(TunLaunchTest, MissingPkexecAndCancelledElevation) {
  auto o = options(3);
  // Nothing exists at this path, so the launch already fails at the spawn and no helper log is
  // written.
  o.pkexec = (bin_ / "no-pkexec").string();
  TunManager missing(data_.path(), o);
  const std::uint64_t run = TunManager::peek_run_seq();
  auto r = missing.launch({"127.0.0.1:1", {}, "virtual", "8.8.8.8", 2000});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("pkexec spawn (polkit missing?): ")) << r.error().message;
  // The stop file must not survive a failed spawn either.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "vpn" / ("tun-active-" + std::to_string(run))));

  // Consent refused: pkexec ends without running anything.
  write_file(bin_ / "deny", "#!/bin/sh\nexit 126\n");
  ::chmod((bin_ / "deny").c_str(), 0755);
  // The options are reused with only the program changed; the few rounds still apply.
  o.pkexec = (bin_ / "deny").string();
  TunManager denied(data_.path(), o);
  auto d = denied.launch({"127.0.0.1:1", {}, "virtual", "8.8.8.8", 2000});
  ASSERT_FALSE(d);
  // An exact match: the helper never ran and wrote no log, so the message has no "helper:" part as
  // it does after a failed engine start.
  EXPECT_EQ(d.error().message, "TUN helper did not start (elevation cancelled or setup failed)");
}

}  // namespace
}  // namespace kt

#endif

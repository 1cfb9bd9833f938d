// The helper's own rules (options, networks, limits, log layout), and the helper program with
// the test engine run inside a network namespace each test creates: probe, exit statuses,
// ready-file timing, stop-file and parent watches, hard exit.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "helper.hpp"
#include "testing/support/run_program.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt::tun_helper {
namespace {

using namespace std::chrono_literals;
using kt::testing::TempDir;
using kt::testing::TestProcess;

TEST(HelperCli, ParsesTheLauncherCommandLineAndTheDefaults) {
  auto only = parse_cli({"--proxy", "socks5://127.0.0.1:41080"});
  ASSERT_TRUE(only.cli);
  EXPECT_EQ(only.cli->parent_pid, 0u);
  EXPECT_FALSE(only.cli->stop_file);
  EXPECT_FALSE(only.cli->ready_file);
  EXPECT_FALSE(only.cli->log_file);
  EXPECT_EQ(only.cli->dns, "virtual");
  EXPECT_EQ(only.cli->dns_addr, "8.8.8.8");
  EXPECT_EQ(only.cli->max_sessions, 2000u);
  EXPECT_EQ(only.cli->mtu, 1500);
  EXPECT_FALSE(only.cli->ipv6);

  auto full = parse_cli({"--proxy=socks5://127.0.0.1:1",
                         "--parent-pid",
                         "42",
                         "--stop-file",
                         "/s",
                         "--ready-file",
                         "/r",
                         "--dns",
                         "over-tcp",
                         "--dns-addr",
                         "1.1.1.1",
                         "--max-sessions",
                         "10",
                         "--log-file",
                         "/l",
                         "--bypass",
                         "203.0.113.7/32",
                         "--bypass=198.51.100.0/24",
                         "--mtu",
                         "1400",
                         "--ipv6"});
  ASSERT_TRUE(full.cli) << full.err;
  EXPECT_EQ(full.cli->proxy, "socks5://127.0.0.1:1");
  EXPECT_EQ(full.cli->parent_pid, 42u);
  EXPECT_EQ(full.cli->stop_file, "/s");
  EXPECT_EQ(full.cli->ready_file, "/r");
  EXPECT_EQ(full.cli->log_file, "/l");
  EXPECT_EQ(full.cli->bypass, (std::vector<std::string>{"203.0.113.7/32", "198.51.100.0/24"}));
  EXPECT_EQ(full.cli->mtu, 1400);
  EXPECT_TRUE(full.cli->ipv6);

  EXPECT_EQ(parse_cli({"--version"}).out, "kt-tun-helper 0.1.0\n");
  EXPECT_EQ(parse_cli({"--help"}).exit_status, 0);
  EXPECT_NE(parse_cli({"-h"}).out.find("Must be loopback"), std::string::npos);
}

TEST(HelperCli, RefusesWhatTheParserMustRefuseWithStatusTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--parent-pid", "1"},
      {"--proxy", "socks5://127.0.0.1:1", "--bogus"},
      {"--proxy", "socks5://127.0.0.1:1", "--parent-pid", "x"},
      {"--proxy", "socks5://127.0.0.1:1", "--parent-pid", "4294967296"},
      {"--proxy", "socks5://127.0.0.1:1", "--mtu", "65536"},
      {"--proxy", "socks5://127.0.0.1:1", "--ipv6=yes"},
      {"--proxy", "socks5://127.0.0.1:1", "--proxy", "socks5://127.0.0.1:2"},
      {"--proxy"},
      {"--probe=1", "--proxy", "socks5://127.0.0.1:1"},
  };
  for (const auto& args : bad) {
    auto o = parse_cli(args);
    EXPECT_FALSE(o.cli) << ::testing::PrintToString(args);
    EXPECT_EQ(o.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_FALSE(o.err.empty());
  }
}

TEST(HelperCli, ProbeWinsOverEveryOtherArgumentButOnlyAsItsOwnWord) {
  EXPECT_TRUE(wants_probe({"kt-tun-helper", "--probe"}));
  EXPECT_TRUE(wants_probe({"kt-tun-helper", "--bogus", "--probe"}));
  EXPECT_FALSE(wants_probe({"kt-tun-helper", "--probe=1"}));
}

TEST(HelperRules, BypassNetworks) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"203.0.113.7", "203.0.113.7/32"}, {"10.0.0.0/8", "10.0.0.0/8"}, {"10.0.0.1/8", nullptr},
      {"10.0.0.0/33", nullptr},          {"::1", "::1/128"},           {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8::1/32", nullptr},       {"example.com", nullptr},     {"10.0.0.0/", nullptr},
      {"0.0.0.0/0", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    auto n = parse_cidr(c.in);
    if (!c.out) {
      EXPECT_FALSE(n) << c.in;
    } else {
      ASSERT_TRUE(n) << c.in;
      EXPECT_EQ(n->text(), c.out);
    }
  }
}

TEST(HelperRules, OpenFileTargetsFollowTheSessionBudget) {
  EXPECT_EQ(fd_limit_targets(2000), (std::vector<std::uint64_t>{4512}));
  EXPECT_EQ(fd_limit_targets(4000), (std::vector<std::uint64_t>{8512, 8192}));
  EXPECT_EQ(fd_limit_targets(10000), (std::vector<std::uint64_t>{20512, 10240, 8192}));
  EXPECT_EQ(fd_limit_targets(UINT64_MAX).front(), UINT64_MAX);
}

TEST(HelperRules, ProxyUrlsAndTheirCredentials) {
  EXPECT_EQ(redact_proxy("socks5://user:secret@127.0.0.1:1080"), "socks5://***@127.0.0.1:1080");
  EXPECT_EQ(redact_proxy("socks5://127.0.0.1:1080"), "socks5://127.0.0.1:1080");
  auto v6 = parse_proxy_url("socks5://[::1]:1080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->socket_text(), "[::1]:1080");
  auto cred = parse_proxy_url("socks5://u:p@127.0.0.1:9");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->username, "u");
  EXPECT_EQ(cred->password, "p");
  EXPECT_FALSE(parse_proxy_url("127.0.0.1:1080"));
  EXPECT_FALSE(parse_proxy_url("socks5://127.0.0.1"));
  EXPECT_EQ(parse_ip("0:0:0:0:0:0:0:1"), "::1");
}

TEST(HelperRules, LogLineLayout) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5) + milliseconds(600);
  EXPECT_EQ(format_line(t, Level::Info, "kt_tun_helper", "[kt-tun-helper] hi"),
            "[2026-01-02T03:04:05Z INFO  kt_tun_helper] [kt-tun-helper] hi\n");
  EXPECT_EQ(format_line(t, Level::Error, "kt_tun_helper", "a\nb"),
            "[2026-01-02T03:04:05Z ERROR kt_tun_helper] a\n    b\n");
  // Outside text (a virtual-DNS name) with control bytes: escaped as the app's log escapes them,
  // so a name can neither start a line that reads as the helper's own nor rewrite one on screen.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"dns name:a\rb", "dns name:a\\rb"},
      {"x\x1b[2K\x1b[1A", "x\\x1b[2K\\x1b[1A"},
      {"t\tz\x7f\x01", "t\\tz\\x7f\\x01"},
      {"nel\xc2\x85 csi\xc2\x9b", "nel\\u{85} csi\\u{9b}"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},  // printable UTF-8 as it is
      {"a\r\n[2026-01-02T03:04:05Z ERROR kt_tun_helper] forged",
       "a\\r\n    [2026-01-02T03:04:05Z ERROR kt_tun_helper] forged"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      // Bytes that are not UTF-8: each escaped, so the line stays text the app can read.
      {"dns name:a\xff.example", "dns name:a\\xff.example"},
      {"cut \xe2\x80 and \xc3(", "cut \\xe2\\x80 and \\xc3("},
      {"surrogate \xed\xa0\x80 overlong \xc0\xaf", "surrogate \\xed\\xa0\\x80 overlong \\xc0\\xaf"},
  };
  for (const auto& [message, shown] : cases)
    EXPECT_EQ(format_line(t, Level::Info, "kt_tun_helper::net", message),
              "[2026-01-02T03:04:05Z INFO  kt_tun_helper::net] " + std::string(shown) + "\n")
        << message;
}

// A network namespace for one test, removed afterwards.
class Netns {
 public:
  Netns() : name_("kt-tun-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++)) {
    kt::testing::run_program({"ip", "netns", "add", name_}, "", {});
  }
  ~Netns() { kt::testing::run_program({"ip", "netns", "del", name_}, "", {}); }
  const std::string& name() const { return name_; }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  std::string name_;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the helper tests need root for their network namespace";
    ::chmod(dir_.path().c_str(), 0700);
    stop_ = dir_ / "tun-active-1";
    ready_ = dir_ / "tun-ready-1";
    log_ = dir_ / "kt-tun-helper.log";
    out_ = dir_ / "out.txt";
  }
  // The helper inside the namespace; env applies to the engine's behaviour.
  TestProcess start(std::vector<std::string> args, const std::string& engine = "run") {
    std::vector<std::string> argv{
        "/usr/bin/ip", "netns", "exec", ns_.name(), "/usr/bin/env", "KT_TUN_TEST_ENGINE=" + engine, KT_TUN_HELPER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestProcess::start(argv, out_);
  }
  std::vector<std::string> standard(std::uint32_t parent = 0) {
    return {"--proxy",        "socks5://127.0.0.1:41080",
            "--parent-pid",   std::to_string(parent),
            "--stop-file",    stop_.string(),
            "--ready-file",   ready_.string(),
            "--dns",          "virtual",
            "--dns-addr",     "8.8.8.8",
            "--max-sessions", "2000",
            "--log-file",     log_.string()};
  }
  kt::testing::ProgramResult run_once(std::vector<std::string> args, const std::string& engine = "run") {
    std::vector<std::string> argv{
        "ip", "netns", "exec", ns_.name(), "env", "KT_TUN_TEST_ENGINE=" + engine, KT_TUN_HELPER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::testing::run_program(argv, "", {});
  }
  void write(const std::filesystem::path& p, const std::string& s) { kt::testing::write_file(p, s); }
  bool wait_file(const std::filesystem::path& p, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      if (std::filesystem::exists(p, ec)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Netns ns_;
  TempDir dir_{"kt-tun-helper"};
  std::filesystem::path stop_, ready_, log_, out_;
};

TEST_F(HelperProcess, ProbeAnswersWithoutParsing) {
  for (auto args : {std::vector<std::string>{"--probe"}, std::vector<std::string>{"--bogus", "--probe"}}) {
    auto r = run_once(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "kt-tun-helper probe-ok version:0.1.0\n");
    EXPECT_EQ(r.out.size(), 37u);
  }
  EXPECT_EQ(run_once({"--probe=1"}).exit_code, 2);
}

TEST_F(HelperProcess, ExitStatusesOfRefusedOptions) {
  EXPECT_EQ(run_once({}).exit_code, 2);
  EXPECT_EQ(run_once({"--version"}).out, "kt-tun-helper 0.1.0\n");
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
  } cases[] = {
      {{"--proxy", "socks5://10.0.0.5:1080"},
       "[kt-tun-helper] fatal: --proxy must be a loopback address, got 10.0.0.5:1080"},
      {{"--proxy", "socks5://127.0.0.1:1080", "--dns", "Virtual"}, "[kt-tun-helper] fatal: invalid --dns 'Virtual'"},
      {{"--proxy", "socks5://127.0.0.1:1080", "--dns-addr", "dns.google"},
       "[kt-tun-helper] fatal: invalid --dns-addr 'dns.google' (must be an IP)"},
      {{"--proxy", "socks5://127.0.0.1:1080", "--bypass", "10.0.0.1/8"},
       "[kt-tun-helper] fatal: invalid --bypass CIDR '10.0.0.1/8'"},
      {{"--proxy", "nonsense"}, "[kt-tun-helper] fatal: invalid --proxy 'nonsense': "},
  };
  for (auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--log-file", log_.string()});
    auto r = run_once(args);
    EXPECT_EQ(r.exit_code, 1) << c.fatal;
    const std::string log = slurp(log_);
    EXPECT_NE(log.find(" ERROR kt_tun_helper] " + c.fatal), std::string::npos) << log;
  }
}

TEST_F(HelperProcess, ReadyFileAfterTheStartupWindowAndStopFileEndsTheRun) {
  write(stop_, "active");
  const auto started = std::chrono::steady_clock::now();
  auto p = start(standard());
  ASSERT_TRUE(wait_file(ready_, 5s)) << slurp(out_) << slurp(log_);
  const auto seen = std::chrono::steady_clock::now();
  EXPECT_GE(seen - started, 1400ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slurp(ready_), std::to_string(p.pid()));
  struct stat st {};
  ASSERT_EQ(::lstat(ready_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  std::filesystem::remove(stop_);
  auto status = p.wait_exit(4s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string log = slurp(log_);
  EXPECT_NE(log.find("[kt-tun-helper] starting proxy:socks5://127.0.0.1:41080 parent_pid:0 bypass:0 dns:virtual "
                     "dns_addr:8.8.8.8 mtu:1500 max_sessions:2000"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[kt-tun-helper] stop-file removed \u2014 shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("[kt-tun-helper] stopped cleanly (sessions:0)"), std::string::npos) << log;
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
}

TEST_F(HelperProcess, StopFileAlreadyGoneMeansNoEngineAndNoReadyFile) {
  auto r = run_once(standard());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(ready_));
  const std::string log = slurp(log_);
  EXPECT_NE(log.find("[kt-tun-helper] stop-file already gone at startup \u2014 not starting"), std::string::npos);
  EXPECT_EQ(log.find("test engine mode"), std::string::npos);
}

TEST_F(HelperProcess, EngineFailingAtStartIsFatalWithoutReadyFile) {
  write(stop_, "active");
  auto r = run_once(standard(), "fail");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(ready_));
  EXPECT_NE(
      slurp(log_).find(" ERROR kt_tun_helper] [kt-tun-helper] fatal: TUN forwarding engine exited during start-up: "
                       "creating the TUN device failed"),
      std::string::npos);
}

TEST_F(HelperProcess, EngineEndingInsideTheWindowIsCleanWithoutReadyFile) {
  write(stop_, "active");
  auto r = run_once(standard(), "quick");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(ready_));
  EXPECT_EQ(slurp(log_).find("stopped cleanly"), std::string::npos);
}

TEST_F(HelperProcess, ParentExitStopsTheHelper) {
  write(stop_, "active");
  auto parent = TestProcess::start({"/bin/sleep", "60"});
  const auto parent_pid = static_cast<std::uint32_t>(parent.pid());
  auto p = start(standard(parent_pid));
  ASSERT_TRUE(wait_file(ready_, 5s)) << slurp(log_);
  parent.stop();
  auto status = p.wait_exit(4s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(
      slurp(log_).find("[kt-tun-helper] parent " + std::to_string(parent_pid) + " exited (pidfd) \u2014 shutting down"),
      std::string::npos)
      << slurp(log_);
}

TEST_F(HelperProcess, MissingParentIsNoticedByThePollingWatch) {
  write(stop_, "active");
  auto r = run_once(standard(4000000000u));
  EXPECT_EQ(r.exit_code, 0);
  const std::string log = slurp(log_);
  EXPECT_NE(log.find("event-driven parent watch unavailable pid:4000000000 \u2014 falling back to polling"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[kt-tun-helper] parent 4000000000 gone (poll) \u2014 shutting down"), std::string::npos) << log;
}

TEST_F(HelperProcess, SigtermStopsTheHelper) {
  write(stop_, "active");
  auto p = start(standard());
  ASSERT_TRUE(wait_file(ready_, 5s));
  ::kill(p.pid(), SIGTERM);
  auto status = p.wait_exit(4s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(slurp(log_).find("[kt-tun-helper] SIGTERM \u2014 shutting down"), std::string::npos);
}

TEST_F(HelperProcess, HungStopEndsInAHardExitAfterRouteCleanUp) {
  write(stop_, "active");
  auto p = start(standard(), "hang");
  ASSERT_TRUE(wait_file(ready_, 5s));
  std::filesystem::remove(stop_);
  auto status = p.wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  const std::string log = slurp(log_);
  const auto hard =
      log.find(" ERROR kt_tun_helper] [kt-tun-helper] graceful shutdown incomplete after 8s \u2014 hard exit");
  const auto cleanup = log.find("test engine route clean-up");
  ASSERT_NE(hard, std::string::npos) << log;
  ASSERT_NE(cleanup, std::string::npos) << log;
  EXPECT_LT(hard, cleanup);
}

TEST_F(HelperProcess, CredentialsNeverReachTheLog) {
  write(stop_, "active");
  auto args = standard();
  args[1] = "socks5://user:s3cret@127.0.0.1:41080";
  auto p = start(args);
  ASSERT_TRUE(wait_file(ready_, 5s));
  std::filesystem::remove(stop_);
  ASSERT_TRUE(p.wait_exit(4s));
  const std::string log = slurp(log_);
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_NE(log.find("proxy:socks5://***@127.0.0.1:41080"), std::string::npos) << log;
}

TEST_F(HelperProcess, FilesAreNeverWrittenThroughLinksOrInFoldersOthersCanWrite) {
  write(stop_, "active");
  const auto victim = dir_ / "victim";
  write(victim, "keep");
  std::filesystem::create_symlink(victim, ready_);
  // The refused ready file stops the helper by itself.
  auto p = start(standard());
  auto status = p.wait_exit(6s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_NE(slurp(log_).find("[kt-tun-helper] ready-file write failed"), std::string::npos) << slurp(log_);

  TempDir open_dir{"kt-tun-open"};
  ::chmod(open_dir.path().c_str(), 0777);
  auto r = run_once({"--proxy", "socks5://10.0.0.5:1", "--log-file", (open_dir / "kt-tun-helper.log").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(open_dir / "kt-tun-helper.log"));
  EXPECT_NE(r.err.find("[kt-tun-helper] cannot open --log-file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("fatal: --proxy must be a loopback address"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kt::tun_helper

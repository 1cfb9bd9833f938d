// The VPN service: the start's checks in their order, proxy-only and system-proxy runs with their
// status events, the newest start or stop winning, the drift re-apply, and the TUN options.
#include "app/services/vpn/vpn_service.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "app/ports/shell_api.hpp"
#include "app/services/vpn/system_proxy.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using kt::testing::LogCapture;
using kt::testing::RecordingSink;
using kt::testing::ScopedEnv;
using kt::testing::TempDir;

// Port 0 lets the system pick a free one, so the tests do not fight over a fixed port.
ProxyConfig direct(std::string host = "127.0.0.1") {
  ProxyConfig c;
  c.listen_host = std::move(host);
  c.port = 0;
  c.egress.type = "direct";
  return c;
}

// The address is from a range reserved for documentation. The cases that keep it are refused
// before anything is dialled, so no test depends on reaching it.
ProxyConfig ssh_exit(std::optional<std::string> socks5 = std::nullopt) {
  ProxyConfig c = direct();
  c.egress.type = "ssh";
  c.egress.host_id = "h1";
  c.egress.host_label = "exit";
  SshConnectParams p;
  p.host = "192.0.2.1";
  p.port = 22;
  p.socks5_proxy = std::move(socks5);
  c.egress.params = p;
  return c;
}

// Counts status events alone, whatever else the sink has recorded.
std::size_t events(const RecordingSink& s) { return s.events("vpn:status").size(); }

// One service takes all the refusals in turn, and comparing the full text shows which check fired,
// and so the order of the checks. The successful start at the end proves that none of them left
// the service unusable.
TEST(VpnStart, RefusalsBeforeAnythingRuns) {
  TempDir dir;
  VpnService vpn(dir.path());
  struct Case {
    ProxyConfig config;
    std::string mode;
    std::string error;
  } cases[] = {
      {direct(), "TUN", "VPN mode 'TUN' is not implemented yet"},
      {direct(), "proxyonly", "VPN mode 'proxyonly' is not implemented yet"},
      {direct(), "tun", "TUN mode needs an SSH exit (Direct would loop the tunnel through itself)"},
      {ssh_exit("127.0.0.1:41055"), "tun", "TUN mode with a Kestrune Mesh exit is not supported yet (experimental)"},
      {[] {
         auto c = ssh_exit();
         // "localhost" breaks both the TUN rule and the general host rule; the TUN text must win
         // because that check runs first.
         c.listen_host = "localhost";
         return c;
       }(),
       "tun", "TUN mode must listen on 127.0.0.1"},
      {direct("localhost"), "proxyOnly", "listen host must be 127.0.0.1 or 0.0.0.0, got 'localhost'"},
      {[] {
         auto c = ssh_exit();
         // The DNS mode is unset and passes as virtual, so the session limit is the first thing to
         // fail.
         c.tun_max_sessions = 0;
         return c;
       }(),
       "tun", "invalid tunMaxSessions 0 (expected 1..=65535)"},
      {[] {
         auto c = ssh_exit();
         // Differs from the accepted "overTcp" just in the case of one letter, which shows that
         // the match is exact.
         c.tun_dns_mode = "overtcp";
         return c;
       }(),
       "tun", "invalid tunDnsMode 'overtcp' (expected overTcp or virtual)"},
      {[] {
         auto c = direct();
         // Refused for its scheme, so the test touches no network.
         c.rule_url = "http://rules.example/r.txt";
         return c;
       }(),
       "proxyOnly", "Couldn't load the ruleset: only https:// ruleset URLs are supported"},
      // An open proxy on the network is refused before the exit is dialled (a dial to this
      // closed loopback port would fail with another text).
      {[] {
         auto c = ssh_exit();
         c.egress.params->host = "127.0.0.1";
         c.egress.params->port = 1;
         c.listen_host = "0.0.0.0";
         return c;
       }(),
       "proxyOnly",
       "the proxy would be open to the network on 0.0.0.0; set a proxy username and password to listen there"},
  };
  for (auto& c : cases) {
    auto r = vpn.start(c.config, c.mode);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // The session limit is not looked at outside the full VPN.
  auto c = direct();
  c.tun_max_sessions = 0;
  // This DNS mode would be refused under TUN as well; outside it neither option is read.
  c.tun_dns_mode = "nonsense";
  // A URL of nothing but spaces counts as no ruleset, so the start succeeds without a download.
  c.rule_url = "   ";
  ASSERT_TRUE(vpn.start(c, "proxyOnly"));
  vpn.stop();
}

// The status event reaches the window through the shell's own sink, as written: in the record's
// member order, never re-read into a sorted tree on the way.
TEST(VpnStart, TheStatusEventKeepsItsMemberOrderThroughTheShell) {
  TempDir dir;
  VpnService::Options o;
  // Longer than the test runs, so no heartbeat mixes with the events of the start and the stop.
  o.status_tick = 10s;
  VpnService vpn(dir.path(), o);
  auto sink = std::make_shared<RecordingSink>();
  HeadlessShell shell(sink);
  vpn.attach_app_handle(&shell);
  ASSERT_TRUE(vpn.start(direct(), "proxyOnly"));
  vpn.stop();
  auto all = sink->all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().event, "vpn:status");
  // Compared as raw text: a parsed nlohmann::json sorts its keys and would hide a changed member
  // order.
  EXPECT_EQ(all.back().text,
            R"({"state":"stopped","mode":"proxyOnly","listenAddr":null,"egressType":"direct","egressHostId":null,)"
            R"("egressLabel":null,"egressState":{"kind":"direct"},"activeConnections":0,"bytesUp":0,"bytesDown":0,)"
            R"("authEnabled":false,"systemProxyApplied":false,"lastError":null})");
}

TEST(VpnStart, ProxyOnlyRunReportsItselfAndStopsOnce) {
  TempDir dir;
  VpnService::Options o;
  // Short ticks let several heartbeats arrive quickly.
  o.status_tick = 50ms;
  VpnService vpn(dir.path(), o);
  auto sink = std::make_shared<RecordingSink>();
  vpn.set_sink(sink);
  LogCapture logs;
  auto s = vpn.start(direct(), "proxyOnly");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->state, "running");
  EXPECT_EQ(s->mode, "proxyOnly");
  EXPECT_EQ(s->egress_type, "direct");
  ASSERT_TRUE(s->listen_addr && s->listen_addr->starts_with("127.0.0.1:")) << s->listen_addr.value_or("");
  // The configured port 0 must have been replaced by the port really bound.
  EXPECT_NE(s->listen_addr, "127.0.0.1:0");
  EXPECT_FALSE(s->system_proxy_applied);
  // No waiting is needed, as start sends its event before it returns.
  ASSERT_GE(events(*sink), 1u);
  // Both sides are compared as parsed trees, so the member order plays no part here; the text
  // check further down covers it.
  EXPECT_EQ(sink->events("vpn:status").front(), nlohmann::json::parse(s->to_json().dump()));
  EXPECT_TRUE(logs.contains("INFO [VPN] started listen:" + *s->listen_addr +
                            " egress:direct auth:false system_proxy:false tun:false"));
  // The heartbeat keeps the counters current.
  EXPECT_TRUE(sink->wait_for([](const auto& r) { return r.size() >= 4; }, 3s));
  EXPECT_EQ(vpn.status().listen_addr, s->listen_addr);

  vpn.stop();
  auto all = sink->events("vpn:status");
  EXPECT_EQ(all.back()["state"], "stopped");
  // Written as the record declares its members.
  EXPECT_EQ(sink->all().back().text,
            R"({"state":"stopped","mode":"proxyOnly","listenAddr":null,"egressType":"direct","egressHostId":null,)"
            R"("egressLabel":null,"egressState":{"kind":"direct"},"activeConnections":0,"bytesUp":0,"bytesDown":0,)"
            R"("authEnabled":false,"systemProxyApplied":false,"lastError":null})");
  EXPECT_EQ(vpn.status().state, "stopped");
  const auto after = events(*sink);
  // Four ticks of 50 ms: a heartbeat that had survived the stop would show up in the count.
  std::this_thread::sleep_for(200ms);
  vpn.stop();
  EXPECT_EQ(events(*sink), after) << "a stop with nothing running sends nothing";
  // With nothing running there is no helper to wait for, so this returns at once and does not use
  // the 12 s.
  EXPECT_EQ(vpn.stop_for_update(12s), VpnService::HelperAfterStop::Gone);
}

// A second start needs no stop in between: start_locked takes the first run down itself, and
// status() must then describe the second.
TEST(VpnStart, AStartReplacesTheRunningOne) {
  TempDir dir;
  VpnService vpn(dir.path());
  auto a = vpn.start(direct(), "proxyOnly");
  ASSERT_TRUE(a);
  auto c = direct();
  // Credentials are optional on loopback; here they make the second run distinguishable by
  // auth_enabled.
  c.auth = ProxyAuthConfig{"u", "p"};
  auto b = vpn.start(c, "proxyOnly");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_TRUE(b->auth_enabled);
  EXPECT_NE(a->listen_addr, b->listen_addr);
  EXPECT_EQ(vpn.status().listen_addr, b->listen_addr);
  vpn.stop();
}

// Holds the first start inside its download while a second one completes. The first claimed epoch
// 1 and the second raised it to 2, so the first must give up when it wakes and leave the running
// session alone.
TEST(VpnStart, TheNewestStartOrStopWins) {
  TempDir dir;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> fetching;
  VpnService::Options o;
  o.fetch = [&](const std::string&) -> vpn_rule_store::FetchResult {
    // Signals that the start is past its epoch claim, since the fetch comes after it. A promise
    // can be set once, so this callback must run a single time; the second start has no rule URL
    // and does not reach it.
    fetching.set_value();
    released.wait();
    return std::string("MATCH,PROXY\n");
  };
  VpnService vpn(dir.path(), o);
  auto with_rules = direct();
  with_rules.rule_url = "https://rules.example/r.txt";
  auto a = std::async(std::launch::async, [&] { return vpn.start(with_rules, "proxyOnly"); });
  // Without this wait the second start could claim its number first, and the outcome would be
  // reversed.
  fetching.get_future().wait();
  auto b = vpn.start(direct(), "proxyOnly");
  ASSERT_TRUE(b) << b.error().message;
  // Let go after the second start has returned, so the first is sure to find a newer number.
  release.set_value();
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().message, "superseded by a newer VPN start/stop request");
  EXPECT_EQ(vpn.status().state, "running");
  // The address shows that it is still the second run and not one started in its place.
  EXPECT_EQ(vpn.status().listen_addr, b->listen_addr);
  vpn.stop();
}

// The stop finds no run to take down, yet it must still count as the newer request, because it
// raises the epoch whether or not anything is running.
TEST(VpnStart, AStopWhileAStartDownloadsItsRulesetWins) {
  TempDir dir;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> fetching;
  VpnService::Options o;
  o.fetch = [&](const std::string&) -> vpn_rule_store::FetchResult {
    fetching.set_value();
    released.wait();
    return std::string("MATCH,PROXY\n");
  };
  VpnService vpn(dir.path(), o);
  auto with_rules = direct();
  with_rules.rule_url = "https://rules.example/r.txt";
  auto a = std::async(std::launch::async, [&] { return vpn.start(with_rules, "proxyOnly"); });
  fetching.get_future().wait();
  // Returns although the start is still blocked in its fetch, which shows that the download does
  // not hold lifecycle_.
  vpn.stop();
  release.set_value();
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().message, "superseded by a newer VPN start/stop request");
  EXPECT_EQ(vpn.status().state, "stopped");
}

// Uses the real gsettings program with its keyfile backend and a temporary home, so the tests read
// and write private settings and leave the desktop of whoever runs them alone.
class SystemProxyRun : public ::testing::Test {
 protected:
  void SetUp() override { system_proxy::platform::set_runner({"/usr/bin/gsettings", 10s}); }
  // The runner is global state, so it is reset here or it would leak into other tests.
  void TearDown() override { system_proxy::platform::set_runner({}); }
  std::string get(const char* schema, const char* key) {
    auto r = system_proxy::platform::gsettings({"get", schema, key});
    // A failure comes back as its error text, so a failed expectation prints the cause.
    return r ? *r : r.error().message;
  }
  // Must stay declared ahead of h_ and x_, whose initialisers read its path.
  TempDir home_{"kt-vpn-home"};
  TempDir data_{"kt-vpn-data"};
  ScopedEnv h_{"HOME", home_.path().string()};
  ScopedEnv x_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  ScopedEnv b_{"GSETTINGS_BACKEND", "keyfile"};
};

TEST_F(SystemProxyRun, TakesTheDesktopOverAndGivesItBackAtStop) {
  VpnService::Options o;
  o.status_tick = 50ms;
  // Two ticks of 50 ms put a drift check at about every 100 ms, in place of the default minute.
  o.drift_every_ticks = 2;
  VpnService vpn(data_.path(), o);
  auto sink = std::make_shared<RecordingSink>();
  vpn.set_sink(sink);
  LogCapture logs;
  auto s = vpn.start(direct(), "systemProxy");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->system_proxy_applied);
  const std::string port = s->listen_addr->substr(s->listen_addr->rfind(':') + 1);
  // gsettings prints strings inside single quotes and numbers bare, hence the inner quotes here
  // and none around the port.
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), port);

  // The user switches the proxy off: the drift check takes it back.
  ASSERT_TRUE(system_proxy::platform::gsettings({"set", "org.gnome.system.proxy", "mode", "none"}));
  ASSERT_TRUE(logs.wait_for("[VPN] system proxy drifted \u2014 re-applying", 5s));
  // The log line is written before the settings are applied, so seeing it is not enough; the value
  // is polled for up to 3 s.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (get("org.gnome.system.proxy", "mode") != "'manual'" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");

  vpn.stop();
  // The temporary home began with the defaults, so giving the desktop back means mode 'none' and
  // port 0, and no marker left in the data directory.
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "0");
  EXPECT_FALSE(system_proxy::marker_exists(data_.path()));
}

TEST_F(SystemProxyRun, FailedTakeoverLeavesNothingRunning) {
  // Replaces the runner from SetUp with a path that does not exist, so spawning fails and the
  // takeover with it.
  system_proxy::platform::set_runner({(home_.path() / "no-gsettings").string(), 1s});
  VpnService vpn(data_.path());
  auto sink = std::make_shared<RecordingSink>();
  vpn.set_sink(sink);
  auto c = direct();
  c.port = 0;
  auto r = vpn.start(c, "systemProxy");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("system proxy takeover failed: gsettings spawn failed (not GNOME?): "))
      << r.error().message;
  // By then the listener was already up, so this also covers the way back: the unfinished run is
  // never published.
  EXPECT_EQ(vpn.status().state, "stopped");
  // No event at all: there was no earlier run to report as stopped, and a start sends its own
  // event just when it succeeds.
  EXPECT_EQ(events(*sink), 0u);
}

TEST(TunOptions, DnsAndSessionLimits) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(*resolve_tun_dns(std::nullopt, std::nullopt), (P{"virtual", "8.8.8.8"}));
  // In virtual mode the server is not looked at, so an unusable one does no harm.
  EXPECT_EQ(*resolve_tun_dns("virtual", "not an address"), (P{"virtual", "8.8.8.8"}));
  EXPECT_EQ(*resolve_tun_dns("overTcp", "  1.1.1.1 "), (P{"over-tcp", "1.1.1.1"}));
  EXPECT_EQ(*resolve_tun_dns("overTcp", ""), (P{"over-tcp", "8.8.8.8"}));
  // Accepted and rewritten to its short form, which is the text handed on to the helper.
  EXPECT_EQ(*resolve_tun_dns("overTcp", "0:0:0:0:0:0:0:1"), (P{"over-tcp", "::1"}));
  EXPECT_EQ(resolve_tun_dns("overTcp", "dns.google").error().message,
            "invalid tunDnsServer 'dns.google' (must be an IP address)");
  // The mode is not trimmed, unlike the server two cases above: a leading space is enough to
  // refuse it.
  EXPECT_EQ(resolve_tun_dns(" virtual", std::nullopt).error().message,
            "invalid tunDnsMode ' virtual' (expected overTcp or virtual)");
  EXPECT_EQ(*resolve_tun_max_sessions(std::nullopt), 2000u);
  EXPECT_EQ(*resolve_tun_max_sessions(1), 1u);
  EXPECT_EQ(*resolve_tun_max_sessions(65535), 65535u);
  // One past the upper end of the range.
  EXPECT_EQ(resolve_tun_max_sessions(65536).error().message, "invalid tunMaxSessions 65536 (expected 1..=65535)");
  // The IPv6 entry in the middle disappears and the other two keep their order.
  EXPECT_EQ(bypass_list({"192.0.2.1", "2001:db8::1", "198.51.100.2"}),
            (std::vector<std::string>{"192.0.2.1/32", "198.51.100.2/32"}));
  EXPECT_TRUE(bypass_list({"2001:db8::1"}).empty());
  EXPECT_EQ(resolve_exit_ips("192.0.2.7", 22), (std::vector<std::string>{"192.0.2.7"}));
  // Names under ".invalid" are reserved and never resolve, so the lookup fails on any network.
  EXPECT_TRUE(resolve_exit_ips("no-such-host.invalid", 22).empty());
}

// Three kinds of interface, three outcomes: our own tunnel is retried until the attempts run out,
// a foreign one fails at the first look, and a physical one is returned as soon as it appears.
TEST(TunOptions, PhysicalNetworkCaptureRetriesOnlyForOurOwnTunnel) {
  TunDirectNet own{.name = "kttun0", .local = 0x0A000001u};  // the helper's own tunnel
  TunDirectNet foreign{.name = "tun0", .local = 0x0A080001u};
  TunDirectNet phys{.name = "eth0", .local = 0xC0A80002u};
  int calls = 0;
  // The usual ten attempts, but with 1 ms between them, so the exhausted case takes milliseconds
  // and not 5 s.
  const vpn_direct::CaptureTiming quick{10, 1ms};
  // The comma expression counts the call and then yields the network, so calls gives the number of
  // attempts made.
  auto r = vpn_direct::capture_for_start_with([&]() -> Result<TunDirectNet> { return ++calls, own; }, quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(r.error().message,
            "default route still points at the tunnel interface (kttun0 10.0.0.1) \u2014 is a previous tunnel still "
            "tearing down? Try again in a few seconds");
  calls = 0;
  r = vpn_direct::capture_for_start_with([&]() -> Result<TunDirectNet> { return ++calls, foreign; }, quick);
  ASSERT_FALSE(r);
  // A single call proves that a foreign tunnel is not retried, although nine attempts were left.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().message,
            "the default route belongs to another VPN/tunnel interface ('tun0') \u2014 disconnect it before starting "
            "Full VPN with rules");
  calls = 0;
  r = vpn_direct::capture_for_start_with(
      [&]() -> Result<TunDirectNet> {
        // Calls one and two still see our tunnel and the third finds eth0, as when an old helper
        // finishes its teardown in between.
        if (++calls < 3) return own;
        return phys;
      },
      quick);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "eth0");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace kt

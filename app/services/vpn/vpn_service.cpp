/*
 * Runs at most one VPN session at a time and reports its state as "vpn:status". A start claims an
 * epoch number, does its slow ruleset load unlocked, then takes lifecycle_ and checks that its
 * number is still the newest before it tears down the old run and builds the next: exit, local
 * proxy, then desktop settings or TUN helper. The finished Run is published in running_ under
 * running_mu_, where status(), the heartbeat and the helper watch read it. Teardown cancels the
 * run's stop source first, then joins its threads, then undoes the system changes. Where both
 * locks are needed, lifecycle_ is taken before running_mu_.
 */
#include "app/services/vpn/vpn_service.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include "app/ports/event_sink.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/vpn/system_proxy.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

constexpr const char* kHelperDied = "TUN helper exited unexpectedly \u2014 traffic is NOT tunneled";

// Hands "vpn:status" to the shell's sink once the shell is attached.
class ShellSink final : public EventSink {
 public:
  // The pointer is borrowed: the shell must outlive this sink, since each call asks it for
  // events() afresh.
  explicit ShellSink(ShellApi* app) : app_(app) {}
  void emit(std::string_view event, const nlohmann::json& payload) override { app_->events().emit(event, payload); }
  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override {
    app_->events().emit_to(window, event, payload);
  }
  bool send_channel(const ChannelRef& c, const nlohmann::json& m) override { return app_->events().send_channel(c, m); }
  // Written text goes on as it is: read back into a tree it would lose its member order.
  void emit_text(std::string_view event, std::string payload) override {
    app_->events().emit_text(event, std::move(payload));
  }
  void emit_to_text(std::string_view window, std::string_view event, std::string payload) override {
    app_->events().emit_to_text(window, event, std::move(payload));
  }
  bool send_channel_text(const ChannelRef& c, std::string message) override {
    return app_->events().send_channel_text(c, std::move(message));
  }

 private:
  ShellApi* app_;
};

const char* flag(bool b) { return b ? "true" : "false"; }

std::string trim_unicode_ws(std::string_view s) {
  // ASCII white space and the no-break/ideographic spaces a pasted address may carry.
  auto strip = [&s](bool front) {
    // Loops because ASCII and wide spaces can alternate; each cut exposes a new edge that has to
    // be tested against both kinds.
    for (;;) {
      if (s.empty()) return;
      std::string_view edge = front ? s : s.substr(s.size() - 1);
      unsigned char c = static_cast<unsigned char>(front ? s.front() : s.back());
      (void)edge;
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        front ? s.remove_prefix(1) : s.remove_suffix(1);
        continue;
      }
      static constexpr std::string_view kWide[] = {"\u00a0", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                                   "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                                   "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\u0085"};
      bool cut = false;
      for (auto w : kWide) {
        if (front ? s.starts_with(w) : s.ends_with(w)) {
          front ? s.remove_prefix(w.size()) : s.remove_suffix(w.size());
          cut = true;
          break;
        }
      }
      if (!cut) return;
    }
  };
  strip(true);
  strip(false);
  return std::string(s);
}

// Parses and prints again, so different spellings of one address become the same text:
// "0:0:0:0:0:0:0:1" comes back as "::1". A host name parses as neither family and gives nullopt,
// which resolve_exit_ips uses to tell literals from names.
std::optional<std::string> canonical_ip(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

bool is_ipv4(const std::string& s) {
  in_addr v4{};
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1;
}

// Waits for the token or the time; true when cancelled.
bool wait_cancel(std::stop_token cancel, std::chrono::milliseconds d) {
  // The mutex and condition variable are local and nobody notifies them; they exist because the
  // wait that a stop token can interrupt needs both.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is constantly false, so wait_for returns false for a timeout and for a cancel
  // alike. Asking the token afterwards is what tells the two apart.
  return cv.wait_for(lk, cancel, d, [] { return false; }) || cancel.stop_requested();
}

}  // namespace

Result<std::pair<std::string, std::string>> resolve_tun_dns(const std::optional<std::string>& mode,
                                                            const std::optional<std::string>& server) {
  // A missing mode counts as "virtual", and the server is then ignored without being checked: even
  // "not an address" passes here.
  if (!mode || *mode == "virtual") return std::pair<std::string, std::string>{"virtual", "8.8.8.8"};
  if (*mode != "overTcp") return failf("invalid tunDnsMode '{}' (expected overTcp or virtual)", *mode);
  std::string s = server ? trim_unicode_ws(*server) : std::string();
  // The default goes in after trimming, so a missing, empty or blank server all end as 8.8.8.8.
  if (s.empty()) s = "8.8.8.8";
  auto ip = canonical_ip(s);
  if (!ip) return failf("invalid tunDnsServer '{}' (must be an IP address)", s);
  return std::pair<std::string, std::string>{"over-tcp", *ip};
}

Result<std::uint32_t> resolve_tun_max_sessions(std::optional<std::uint32_t> value) {
  // An absent value means 2000, while an explicit 0 is refused; 1 and 65535 are the accepted ends.
  if (!value) return 2000u;
  if (*value == 0 || *value > 65535) return failf("invalid tunMaxSessions {} (expected 1..=65535)", *value);
  return *value;
}

std::vector<std::string> resolve_exit_ips(const std::string& host, std::uint16_t port) {
  // A literal address is returned without a lookup, so it needs no working DNS.
  if (auto ip = canonical_ip(host)) return {*ip};
  addrinfo hints{};
  // Naming one socket type keeps the resolver from listing each address once per type; families
  // are left open, so IPv4 and IPv6 can both come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    LOG_WARN("[VPN] TUN exit DNS resolve of {} failed: {}", host, ::gai_strerror(rc));
    return {};
  }
  std::vector<std::string> out;
  for (auto* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    else if (p->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    std::string a(buf);
    // Duplicates are dropped and the resolver's order is kept. The order matters: start_locked
    // dials the first IPv4 entry.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  ::freeaddrinfo(res);
  return out;
}

// IPv6 addresses are left out, so the result can be empty although the input was not; start_locked
// refuses a TUN start in that case.
std::vector<std::string> bypass_list(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips)
    if (is_ipv4(ip)) out.push_back(ip + "/32");
  return out;
}

namespace vpn_direct {

// Retries on a failed capture and on our own tunnel, both of which can pass while an old helper
// goes away. A foreign tunnel ends the loop at once, as waiting would not remove it. The pause
// follows the last attempt too: with the defaults, 10 attempts of 500 ms, giving up takes at least
// 5 s.
Result<TunDirectNet> capture_for_start_with(const Capture& capture, CaptureTiming timing) {
  std::string last;
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    Result<TunDirectNet> got = fail("default network capture worker failed: no result");
    // An exception from the callback becomes an ordinary failed attempt, so it is retried like any
    // other error.
    try {
      got = capture();
    } catch (const std::exception& e) {
      got = failf("default network capture worker failed: {}", e.what());
    }
    if (got) {
      const std::uint32_t addr = got->local;
      switch (classify_default_iface(got->name, addr)) {
        case DefaultIfaceClass::OwnTunnel:
          last = fmt::format("default route still points at the tunnel interface ({} {})", got->name, ipv4_text(addr));
          break;
        case DefaultIfaceClass::ForeignTunnel:
          return failf(
              "the default route belongs to another VPN/tunnel interface ('{}') \u2014 disconnect it before starting "
              "Full VPN with rules",
              got->name);
        case DefaultIfaceClass::Physical: return got;
      }
    } else {
      last = got.error().message;
    }
    std::this_thread::sleep_for(timing.pause);
  }
  return failf("{} \u2014 is a previous tunnel still tearing down? Try again in a few seconds", last);
}

}  // namespace vpn_direct

// Everything that belongs to one session. It is built privately in start_locked, then moved into
// running_; the object keeps its address through that move, which the raw pointer in on_cancel
// relies on.
struct VpnService::Run {
  std::stop_source cancel;
  std::shared_ptr<SshEgress> ssh;
  std::shared_ptr<Egress> egress;
  // Shared with the proxy, which gets the same object; build_status reads the counters from here.
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::string mode;
  std::string listen_addr;
  std::string egress_kind = "direct";
  std::optional<std::string> egress_host_id, egress_host_label;
  bool auth_enabled = false;
  bool system_proxy_applied = false;
  bool tun_active = false;
  // Shared with the watch thread. The pointer also serves as the run's identity: helper_watch
  // compares it to make sure it cancels its own run and not a later one.
  std::shared_ptr<std::atomic<bool>> helper_died = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<LocalProxy> proxy;
  std::vector<std::jthread> tasks;
  // Declared last so that it is destroyed first: its callback reaches into proxy and ssh, which
  // must still exist while it can run.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_cancel;

  // Ends the listener and the exit; runs on whoever cancels first.
  void shut_io() {
    if (proxy) proxy->stop();
    if (ssh) ssh->stop();
  }
};

VpnService::VpnService(std::filesystem::path data_dir) : VpnService(std::move(data_dir), Options{}) {}

// tun_ is built from data_dir_ and options_, so the class must keep declaring both ahead of it.
VpnService::VpnService(std::filesystem::path data_dir, Options options)
    : data_dir_(std::move(data_dir)), options_(std::move(options)), tun_(data_dir_, options_.tun) {
  tun_.clear_stale_sentinel();
}

// The run's threads use this object, so they are joined here before any member goes away.
VpnService::~VpnService() {
  std::lock_guard lk(lifecycle_);
  (void)stop_inner();
}

VpnService& VpnService::with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts) {
  known_hosts_ = std::move(known_hosts);
  return *this;
}

// A handle the slot does not accept changes nothing: the sink already in place stays.
void VpnService::attach_app_handle(ShellApi* app) {
  if (!app_.set(std::make_shared<ShellApi*>(app))) return;
  set_sink(std::make_shared<ShellSink>(app));
}

void VpnService::set_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lk(sink_mu_);
  sink_ = std::move(sink);
}

// The sink is copied out under its lock and called after the lock is released, so a slow sink does
// not hold up set_sink, and one that calls back into set_sink does not deadlock.
void VpnService::emit(const VpnStatus& s) const {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lk(sink_mu_);
    sink = sink_;
  }
  if (sink) sink->emit_text("vpn:status", s.to_json().dump());
}

// Needs a run that cannot vanish meanwhile: status() holds running_mu_, while start_locked passes
// a run it has not published yet. A null run reads as stopped.
VpnStatus VpnService::build_status(const Run* run) const {
  if (!run) return VpnStatus::stopped();
  VpnStatus s;
  s.egress_state = run->egress ? run->egress->state() : EgressState{EgressState::Direct{}};
  // A dead helper outranks the exit's own state. Its watch also shuts the exit down, and the cause
  // should stay visible instead of that after-effect.
  if (run->helper_died->load()) {
    s.state = "error";
    s.last_error = kHelperDied;
  } else if (auto* f = std::get_if<EgressState::Failed>(&s.egress_state.v)) {
    s.state = "error";
    s.last_error = f->error;
  } else if (s.egress_state.is<EgressState::HostKeyChanged>()) {
    s.state = "error";
  } else {
    s.state = "running";
  }
  s.mode = run->mode;
  s.listen_addr = run->listen_addr;
  s.egress_type = run->egress_kind;
  s.egress_host_id = run->egress_host_id;
  s.egress_label = run->egress_host_label;
  s.active_connections = run->stats->active_connections.load();
  s.bytes_up = run->stats->bytes_up.load();
  s.bytes_down = run->stats->bytes_down.load();
  s.auth_enabled = run->auth_enabled;
  s.system_proxy_applied = run->system_proxy_applied;
  return s;
}

VpnStatus VpnService::status() const {
  std::lock_guard lk(running_mu_);
  return build_status(running_.get());
}

// Cheap checks come first, and a start refused by them takes no epoch number, so it does not
// disturb another start in progress. Mode names are matched exactly: "TUN" is refused.
Result<VpnStatus> VpnService::start(const ProxyConfig& config, const std::string& mode) {
  if (mode != "tun" && mode != "proxyOnly" && mode != "systemProxy")
    return failf("VPN mode '{}' is not implemented yet", mode);
  const bool tun = mode == "tun";
  if (tun) {
    if (config.egress.type != "ssh" || !config.egress.params)
      return fail("TUN mode needs an SSH exit (Direct would loop the tunnel through itself)");
    if (config.egress.params->socks5_proxy)
      return fail("TUN mode with a Kestrune Mesh exit is not supported yet (experimental)");
    if (config.listen_host != "127.0.0.1") return fail("TUN mode must listen on 127.0.0.1");
  }
  if (config.listen_host != "127.0.0.1" && config.listen_host != "0.0.0.0")
    return failf("listen host must be 127.0.0.1 or 0.0.0.0, got '{}'", config.listen_host);
  // Refused before anything is dialled: an open proxy on the network is never started.
  if (config.listen_host == "0.0.0.0" && !config.auth) return fail(open_proxy_refusal(config.listen_host));
  // The number is claimed before the slow load. If start A takes 1 and start B takes 2 during A's
  // download, A later finds 2 where it expects 1 and gives up.
  const std::uint64_t my_epoch = epoch_.fetch_add(1) + 1;
  std::shared_ptr<const VpnRuleSet> rules;
  if (config.rule_url) {
    const auto fetch = options_.fetch ? options_.fetch : vpn_rule_store::Fetch(vpn_rule_store::fetch_external);
    // Loaded without lifecycle_, so a stop or another start does not have to wait for a download.
    auto loaded = vpn_rule_store::load_for_start_with(*config.rule_url, data_dir_ / "vpn-rules", fetch);
    if (!loaded) return failf("Couldn't load the ruleset: {}", loaded.error().message);
    // A successful load may still carry no ruleset; rules then stays null and the run gets no
    // router.
    if (*loaded) {
      const auto& l = **loaded;
      LOG_INFO("[VPN] ruleset active rules:{} skipped_lines:{} from_cache:{} fetch_error:{}", l.rules.rule_count,
               l.rules.skipped_lines, flag(l.from_cache), l.fetch_error.value_or("none"));
      rules = std::make_shared<const VpnRuleSet>(std::move((*loaded)->rules));
    }
  }
  std::pair<std::string, std::string> dns{"", ""};
  std::uint32_t max_sessions = 0;
  if (tun) {
    // With a ruleset the DNS mode is fixed to virtual, and the configured mode and server are not
    // even validated.
    if (rules)
      dns = {"virtual", "8.8.8.8"};
    else
      dns = TRY(resolve_tun_dns(config.tun_dns_mode, config.tun_dns_server));
    max_sessions = TRY(resolve_tun_max_sessions(config.tun_max_sessions));
  }
  std::lock_guard lk(lifecycle_);
  // Compared under the lock: whoever raises the number after this point must wait for lifecycle_
  // and will then act on the finished run.
  if (epoch_.load() != my_epoch) return fail("superseded by a newer VPN start/stop request");
  return start_locked(config, mode, std::move(rules), std::move(dns), max_sessions);
}

// The caller holds lifecycle_. The old run is torn down first, so a failure further down leaves
// the service stopped and does not bring the earlier session back.
Result<VpnStatus> VpnService::start_locked(const ProxyConfig& config, const std::string& mode,
                                           std::shared_ptr<const VpnRuleSet> rules,
                                           std::pair<std::string, std::string> dns, std::uint32_t max_sessions) {
  const bool tun = mode == "tun";
  (void)stop_inner();
  // Must precede the capture below, which looks for the physical default route and would otherwise
  // more likely find the previous tunnel's.
  TRY(tun_.wait_stopped());

  std::shared_ptr<TunNetSnapshot> snapshot;
  std::shared_ptr<TunDirectDialer> dialer;
  if (tun) {
    const vpn_direct::Capture capture =
        options_.capture ? options_.capture : vpn_direct::Capture([] { return capture_default_net(); });
    auto net = vpn_direct::capture_for_start_with(capture, options_.capture_timing);
    if (!net) return failf("Full VPN needs a physical IPv4 network interface: {}", net.error().message);
    snapshot = std::make_shared<TunNetSnapshot>(std::move(*net));
    // Direct dialling past the tunnel matters just for rules under TUN; in the other modes the
    // router gets a null dialer.
    if (rules) dialer = std::make_shared<TunDirectDialer>(snapshot);
  }

  auto run = std::make_unique<Run>();
  run->mode = mode;
  std::vector<std::string> bypass;
  if (config.egress.type == "ssh" && config.egress.params) {
    // A copy, because TUN rewrites the host below and the caller's config is const.
    SshConnectParams params = *config.egress.params;
    const bool mesh = params.socks5_proxy.has_value();
    if (tun) {
      auto ips = resolve_exit_ips(params.host, params.port);
      if (ips.empty()) return failf("TUN: could not resolve the exit host {} for the bypass/pin", params.host);
      bypass = bypass_list(ips);
      if (bypass.empty()) return fail("Full VPN needs an IPv4 address for the SSH exit");
      params.host = bypass.front().substr(0, bypass.front().size() - 3);
    }
    if (!known_hosts_) return fail("Known-hosts service unavailable");
    run->ssh = TRY(SshEgress::connect_verified(std::move(params), known_hosts_, snapshot, run->cancel.get_token(),
                                               options_.egress_timing));
    run->egress_kind = mesh ? "mesh" : "ssh";
    run->egress_host_id = config.egress.host_id;
    run->egress_host_label = config.egress.host_label;
  }
  run->egress = std::make_shared<Egress>(Egress{run->ssh});

  std::optional<ProxyAuth> auth;
  if (!tun && config.auth) auth = ProxyAuth{config.auth->username, config.auth->password};
  run->auth_enabled = auth.has_value();
  std::shared_ptr<const RuleRouter> router;
  if (rules) router = std::make_shared<const RuleRouter>(RuleRouter{rules, dialer});
  auto proxy = LocalProxy::start(config.listen_host, config.port, run->egress, std::move(auth), run->stats, router,
                                 options_.proxy);
  if (!proxy) {
    // The cancel callback is not installed yet, so the exit has to be stopped by hand here; later
    // failures just request a stop.
    if (run->ssh) run->ssh->stop();
    return std::unexpected(proxy.error());
  }
  run->proxy = std::move(*proxy);
  run->listen_addr = run->proxy->listen_addr();
  // Read back from the proxy, since a configured port of 0 means the system chose one. The desktop
  // settings and the helper must get this real port.
  const std::uint16_t port = run->proxy->port();
  Run* raw = run.get();
  // From here a single request_stop closes the listener and the exit, on the thread that makes the
  // request.
  run->on_cancel = std::make_unique<std::stop_callback<std::function<void()>>>(
      run->cancel.get_token(), std::function<void()>([raw] { raw->shut_io(); }));

  if (mode == "systemProxy") {
    // Comes after the listener is up, so the desktop is not pointed at a port that nobody serves.
    if (auto a = system_proxy::apply(data_dir_, port); !a) {
      // The restore follows even though the takeover failed, because some settings may already
      // have been written.
      run->cancel.request_stop();
      (void)system_proxy::restore(data_dir_);
      return failf("system proxy takeover failed: {}", a.error().message);
    }
    run->system_proxy_applied = true;
  }

  std::optional<std::uint32_t> helper_pid;
  if (tun) {
    auto launched =
        tun_.launch(TunLaunch{fmt::format("127.0.0.1:{}", port), bypass, dns.first, dns.second, max_sessions});
    if (!launched) {
      run->cancel.request_stop();
      return failf("TUN helper launch failed: {}", launched.error().message);
    }
    helper_pid = *launched;
    run->tun_active = true;
  }

  // Tasks wait on the run's own token, not on the one std::jthread supplies, so one request ends
  // the tasks and the I/O together.
  const auto token = run->cancel.get_token();
  run->tasks.emplace_back([this, token, sp = run->system_proxy_applied, port] { heartbeat(token, sp, port); });
  if (helper_pid)
    run->tasks.emplace_back(
        [this, token, died = run->helper_died, pid = *helper_pid] { helper_watch(token, died, pid); });

  LOG_INFO("[VPN] started listen:{} egress:{} auth:{} system_proxy:{} tun:{}", run->listen_addr, run->egress_kind,
           flag(run->auth_enabled), flag(run->system_proxy_applied), flag(run->tun_active));
  VpnStatus s = build_status(run.get());
  // Kept aside because run is moved away just below, and subscribing waits until after publication
  // so that status() in the callback sees this run.
  const auto ssh = run->ssh;
  {
    std::lock_guard lk(running_mu_);
    running_ = std::move(run);
  }
  // Every change of the exit's state reaches the page at once, not at the next heartbeat.
  if (ssh)
    ssh->subscribe([this, token](const EgressState&) {
      // Silent once cancelled: closing the exit during teardown may change its state, and that
      // should not be reported as news of a live session.
      if (!token.stop_requested()) emit(status());
    });
  emit(s);
  return s;
}

// Sends a status each tick and checks the desktop settings on every drift_every_ticks-th one. With
// the defaults that is 30 ticks of 2 s, so about once a minute.
void VpnService::heartbeat(std::stop_token cancel, bool system_proxy_applied, std::uint16_t port) {
  std::uint64_t ticks = 0;
  while (!wait_cancel(cancel, options_.status_tick)) {
    emit(status());
    ++ticks;
    if (ticks % options_.drift_every_ticks != 0 || !system_proxy_applied) continue;
    if (system_proxy::is_applied(data_dir_, port)) continue;
    // The re-apply takes the VPN lock; a teardown that holds it cancels us meanwhile.
    while (!cancel.stop_requested()) {
      // A plain lock would deadlock: stop_inner joins this thread while its caller holds
      // lifecycle_. Trying for 100 ms at a time lets the loop notice the cancel and leave.
      if (lifecycle_.try_lock_for(std::chrono::milliseconds(100))) {
        std::lock_guard lk(lifecycle_, std::adopt_lock);
        if (cancel.stop_requested()) break;
        bool applied = false;
        {
          std::lock_guard rl(running_mu_);
          applied = running_ && running_->system_proxy_applied;
        }
        if (applied) {
          LOG_INFO("[VPN] system proxy drifted \u2014 re-applying");
          (void)system_proxy::apply(data_dir_, port);
        }
        break;
      }
    }
  }
}

// Blocks on lifecycle_, so it must not be called from one of the run's own tasks, which stop_inner
// joins under that lock.
void VpnService::reassert_system_proxy(std::uint16_t port) {
  std::lock_guard lk(lifecycle_);
  bool applied = false;
  {
    std::lock_guard rl(running_mu_);
    applied = running_ && running_->system_proxy_applied;
  }
  if (!applied) return;
  LOG_INFO("[VPN] system proxy drifted \u2014 re-applying");
  (void)system_proxy::apply(data_dir_, port);
}

// Declares the helper dead after two misses in a row, so a single failed look does not end the
// session. With a 2 s poll that is roughly 2 to 4 s after the exit.
void VpnService::helper_watch(std::stop_token cancel, std::shared_ptr<std::atomic<bool>> died, std::uint32_t pid) {
  std::uint32_t misses = 0;
  while (!wait_cancel(cancel, options_.helper_poll)) {
    if (tun_manager::process_alive(pid)) {
      misses = 0;
      continue;
    }
    if (++misses < 2) continue;
    LOG_WARN("[VPN] TUN helper pid:{} died unexpectedly", pid);
    // Set before the cancel and the emit, so the status sent below already reads as an error.
    died->exchange(true);
    // Ends the listener, the exit and the heartbeat; the record stays until a stop or start.
    std::stop_source src;
    {
      std::lock_guard rl(running_mu_);
      // If the run has been taken down or replaced meanwhile, src stays a fresh stop source and
      // the request below affects nothing.
      if (running_ && running_->helper_died == died) src = running_->cancel;
    }
    // Made after running_mu_ is released, because the request runs shut_io on this thread and
    // status() needs that mutex.
    src.request_stop();
    emit(status());
    return;
  }
}

// Returns nullopt for three different cases: nothing ran, the run had no TUN, or the helper's pid
// is not known. stop_for_update has to tell them apart.
std::optional<std::uint32_t> VpnService::stop_inner() {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lk(running_mu_);
    // Once moved out, status() answers "stopped" while the teardown is still going on.
    run = std::move(running_);
  }
  if (!run) return std::nullopt;
  // Must come before the joins, as the tasks leave their loops on this token. If the helper watch
  // has already cancelled, this does nothing and the join waits for that thread to finish.
  run->cancel.request_stop();
  for (auto& t : run->tasks)
    if (t.joinable()) t.join();
  run->tasks.clear();
  // The desktop settings are given back even when the restore of them can fail: an error is logged
  // and the teardown goes on.
  if (run->system_proxy_applied) {
    if (auto r = system_proxy::restore(data_dir_); !r)
      LOG_ERROR("[VPN] system proxy restore failed error:{}", r.error().message);
  }
  std::optional<std::uint32_t> pid;
  if (run->tun_active) pid = tun_.stop();
  LOG_INFO("[VPN] stopped");
  emit(VpnStatus::stopped());
  // Unregistered while the run is still whole, since the callback holds a raw pointer to it.
  run->on_cancel.reset();
  run.reset();
  return pid;
}

void VpnService::stop() {
  // Raised before waiting for the lock, so a start that is still loading its ruleset gives up
  // instead of coming up after this stop.
  epoch_.fetch_add(1);
  std::lock_guard lk(lifecycle_);
  (void)stop_inner();
}

VpnService::HelperAfterStop VpnService::stop_for_update(std::chrono::milliseconds wait) {
  epoch_.fetch_add(1);
  std::lock_guard lk(lifecycle_);
  bool tun_was_active = false;
  {
    std::lock_guard rl(running_mu_);
    // Read before stop_inner empties running_; afterwards a missing pid could not be told from a
    // run without a helper.
    tun_was_active = running_ && running_->tun_active;
  }
  auto pid = stop_inner();
  if (pid) {
    if (tun_manager::wait_process_exit(*pid, wait)) {
      LOG_INFO("[VPN] TUN helper exited before update install pid:{}", *pid);
      return HelperAfterStop::Gone;
    }
    LOG_ERROR("[VPN] TUN helper still alive at update install pid:{} waited_ms:{}", *pid, wait.count());
    return HelperAfterStop::StillAlive;
  }
  if (!tun_was_active) return HelperAfterStop::Gone;
  // The helper was asked to stop but there is no process to watch: give it the usual time, and
  // say that its end could not be seen rather than claim it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  LOG_WARN("[VPN] TUN helper process id unknown at update install: cannot tell whether it exited (waited 3000 ms)");
  return HelperAfterStop::Unknown;
}

}  // namespace kt

/*
 * Runs the local proxy as one replaceable run. A start takes the old run out, checks the
 * configuration, connects the exit if there is one, binds the proxy and only then publishes the
 * new run; a stop undoes this. op_mu_ is held for the whole of either, while run_mu_ guards just
 * the run and sink pointers, so status() need not wait for a slow connect. Status events come from
 * three places: start and stop themselves, the exit's state callback and the tick thread.
 */
#include "app/services/proxy/proxy_run.hpp"

#include "app/ports/event_sink.hpp"
#include "logger_qm.hpp"

namespace kt {

struct ProxyRunService::Run {
  std::string mode;
  std::string egress_type;
  std::optional<std::string> host_id, label;
  bool auth_enabled = false;
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::shared_ptr<SshEgress> ssh;
  std::shared_ptr<Egress> egress;
  std::unique_ptr<LocalProxy> proxy;
  // Declared last, so destroyed first: its destructor requests a stop and joins before the proxy
  // and egress that the tick reads are gone.
  std::jthread tick;
};

ProxyRunService::ProxyRunService(std::shared_ptr<KnownHostsService> known_hosts, Options options)
    : known_hosts_(std::move(known_hosts)), options_(options) {}

ProxyRunService::~ProxyRunService() { stop(); }

void ProxyRunService::set_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lk(run_mu_);
  sink_ = std::move(sink);
}

// Takes op_mu_, not run_mu_, because start reads known_hosts_ under it; the call therefore waits
// for a start in progress.
void ProxyRunService::set_known_hosts(std::shared_ptr<KnownHostsService> known_hosts) {
  std::lock_guard lk(op_mu_);
  known_hosts_ = std::move(known_hosts);
}

// The sink is called outside run_mu_, so it may call status(). Events sent by start and stop still
// run under op_mu_, so a sink must not call either of them from here.
void ProxyRunService::emit(const VpnStatus& s) const {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lk(run_mu_);
    sink = sink_;
  }
  if (sink) sink->emit("vpn:status", nlohmann::json::parse(s.to_json().dump()));
}

// A null run gives the stopped status. A changed host key is an error without last_error;
// egress_state tells the two apart. The counters are loaded one by one and need not belong to the
// same instant.
VpnStatus ProxyRunService::build_status(const Run* run) const {
  if (!run) return VpnStatus::stopped();
  VpnStatus s;
  s.egress_state = run->egress->state();
  if (auto* f = std::get_if<EgressState::Failed>(&s.egress_state.v)) {
    s.state = "error";
    s.last_error = f->error;
  } else if (s.egress_state.is<EgressState::HostKeyChanged>()) {
    s.state = "error";
  } else {
    s.state = "running";
  }
  s.mode = run->mode;
  s.listen_addr = run->proxy->listen_addr();
  s.egress_type = run->egress_type;
  s.egress_host_id = run->host_id;
  s.egress_label = run->label;
  s.active_connections = run->stats->active_connections.load();
  s.bytes_up = run->stats->bytes_up.load();
  s.bytes_down = run->stats->bytes_down.load();
  s.auth_enabled = run->auth_enabled;
  return s;
}

VpnStatus ProxyRunService::status() const {
  std::lock_guard lk(run_mu_);
  return build_status(run_.get());
}

Result<VpnStatus> ProxyRunService::start(const ProxyConfig& config, const std::string& mode) {
  std::lock_guard op(op_mu_);
  {
    // The old run goes before the checks below, so a rejected configuration also leaves nothing
    // running.
    std::shared_ptr<Run> old;
    {
      std::lock_guard lk(run_mu_);
      old = std::exchange(run_, nullptr);
    }
    if (old) {
      if (old->proxy) old->proxy->stop();
      if (old->ssh) old->ssh->stop();
    }
  }
  if (mode != "proxyOnly") return failf("VPN mode '{}' is not implemented yet", mode);
  if (config.listen_host != "127.0.0.1" && config.listen_host != "0.0.0.0")
    return failf("listen host must be 127.0.0.1 or 0.0.0.0, got '{}'", config.listen_host);
  auto run = std::make_shared<Run>();
  run->mode = mode;
  run->auth_enabled = config.auth.has_value();
  if (config.egress.type == "ssh") {
    run->egress_type = config.egress.params->socks5_proxy ? "mesh" : "ssh";
    run->host_id = config.egress.host_id;
    run->label = config.egress.host_label;
    // On failure TRY returns here, before anything is published. An "ssh" egress must come with
    // its params, which are read without a check.
    run->ssh =
        TRY(SshEgress::connect_verified(*config.egress.params, known_hosts_, nullptr, {}, options_.egress_timing));
  } else {
    run->egress_type = "direct";
  }
  // A null exit makes Egress::open dial directly.
  run->egress = std::make_shared<Egress>(Egress{run->ssh});
  std::optional<ProxyAuth> auth;
  if (config.auth) auth = ProxyAuth{config.auth->username, config.auth->password};
  auto proxy = LocalProxy::start(config.listen_host, config.port, run->egress, std::move(auth), run->stats, nullptr,
                                 options_.proxy);
  if (!proxy) {
    // The exit is already connected at this point and has to be stopped by hand.
    if (run->ssh) run->ssh->stop();
    return std::unexpected(proxy.error());
  }
  run->proxy = std::move(*proxy);
  // The run owns both the exit and the tick thread, so their callbacks hold it weakly; a strong
  // reference would keep the run alive through its own parts.
  std::weak_ptr<Run> weak = run;
  if (run->ssh) {
    run->ssh->subscribe([this, weak](const EgressState&) {
      if (auto r = weak.lock(); r && r->proxy) emit(build_status(r.get()));
    });
  }
  run->tick = std::jthread([this, weak, tick = options_.status_tick](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      std::unique_lock lk(mu);
      // The predicate is constantly false, so the wait ends by timeout or stop request, and the
      // second test tells which.
      if (cv.wait_for(lk, st, tick, [] { return false; }) || st.stop_requested()) return;
      lk.unlock();
      auto r = weak.lock();
      if (!r) return;
      emit(build_status(r.get()));
    }
  });
  VpnStatus s = build_status(run.get());
  {
    std::lock_guard lk(run_mu_);
    run_ = run;
  }
  LOG_INFO("{} proxy run started mode:{} listen:{} egress:{}", "[VPN]", mode, s.listen_addr.value_or(""),
           run->egress_type);
  emit(s);
  return s;
}

bool ProxyRunService::stop() {
  std::lock_guard op(op_mu_);
  std::shared_ptr<Run> old;
  {
    std::lock_guard lk(run_mu_);
    old = std::exchange(run_, nullptr);
  }
  if (!old) return false;
  // The tick is joined first, so it cannot send a "running" status after the final "stopped" one.
  old->tick.request_stop();
  if (old->tick.joinable()) old->tick.join();
  if (old->proxy) old->proxy->stop();
  if (old->ssh) old->ssh->stop();
  LOG_INFO("{} stopped", "[VPN]");
  emit(VpnStatus::stopped());
  return true;
}

}  // namespace kt

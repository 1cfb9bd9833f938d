#include "app/services/vpn/vpn_service.hpp"

#include "app/ports/shell_api.hpp"

namespace kt {

namespace {

// Hands "vpn:status" to the shell's sink once the shell is attached.
class ShellSink final : public EventSink {
 public:
  explicit ShellSink(ShellApi* app) : app_(app) {}
  void emit(std::string_view event, const nlohmann::json& payload) override { app_->events().emit(event, payload); }
  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override {
    app_->events().emit_to(window, event, payload);
  }
  bool send_channel(const ChannelRef& c, const nlohmann::json& m) override { return app_->events().send_channel(c, m); }

 private:
  ShellApi* app_;
};

}  // namespace

VpnService::VpnService(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)),
      tun_(data_dir_ / "vpn"),
      proxy_run_(std::make_unique<ProxyRunService>(nullptr, ProxyRunService::Options{})) {
  tun_.clear_stale_sentinel();
}

VpnService& VpnService::with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts) {
  known_hosts_ = known_hosts;
  proxy_run_->set_known_hosts(std::move(known_hosts));
  return *this;
}

void VpnService::attach_app_handle(ShellApi* app) {
  if (!app_.set(std::make_shared<ShellApi*>(app))) return;
  proxy_run_->set_sink(std::make_shared<ShellSink>(app));
}

Result<VpnStatus> VpnService::start(const ProxyConfig& config, const std::string& mode) {
  return proxy_run_->start(config, mode);
}

VpnStatus VpnService::status() const { return proxy_run_->status(); }

Status VpnService::stop() {
  proxy_run_->stop();
  return ok();
}

}  // namespace kt

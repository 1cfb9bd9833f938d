/*
 * Decides how a proxied connection reaches its target and opens it. open_routed looks at the rules
 * first: a host with a direct rule bypasses the exit, and the others go to Egress::open, which
 * uses the exit if there is one and dials from this machine otherwise. dial_direct resolves the
 * name and tries its addresses in turn, keeping remote clients away from this machine's own
 * services. Failures come back as error results with text for the user.
 */
#include "app/services/proxy/routing.hpp"

#include "app/services/ssh/ssh_service_dial.hpp"
#include "kt/os_error.hpp"
#include "logger_qm.hpp"

namespace kt {

using asio::ip::tcp;

namespace {
std::string error_text(const std::error_code& ec) {
  return ec.category() == asio::system_category() ? os_error(ec.value()) : ec.message();
}
}  // namespace

bool is_this_machine(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return is_this_machine(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  if (a.is_loopback() || a.is_unspecified()) return true;
  return a.is_v4() && (a.to_v4().to_uint() >> 24) == 0;
}

// Scope and cancel matter to the direct dial alone, and reply to the exit alone; each path drops
// what it does not use.
asio::awaitable<Result<EgressStream>> Egress::open(std::string host, std::uint16_t port, ClientScope scope,
                                                   std::shared_ptr<OpenReply> reply, OpenCancel* cancel) const {
  // An exit connects from its own machine: its loopback is not this one's.
  if (exit) co_return co_await exit->open_stream(std::move(host), port, std::move(reply));
  co_return co_await dial_direct(std::move(host), port, scope, cancel);
}

asio::awaitable<Result<EgressStream>> dial_direct(std::string host, std::uint16_t port, ClientScope scope,
                                                  OpenCancel* cancel) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  std::error_code ec;
  auto results =
      co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failf("direct connect to {}:{} failed: {}", host, port, error_text(ec));
  tcp::socket sock(ex);
  bool refused = false;
  for (const auto& entry : results) {
    // Checked on what the name resolved to: "localhost", 0.0.0.0 and names that point at
    // loopback all end here.
    if (scope == ClientScope::Remote && is_this_machine(entry.endpoint().address())) {
      refused = true;
      continue;
    }
    // The signal is wired to the connect below, not to the resolve above, so a cancel during name
    // resolution is noticed here, through the flag.
    if (cancel && cancel->cancelled) co_return fail("direct connect abandoned");
    std::error_code ignored;
    // A failed attempt leaves the socket open for its address family. Closing it lets
    // async_connect reopen it for the next address, which may be IPv4 after IPv6.
    sock.close(ignored);
    const auto slot = cancel ? cancel->signal.slot() : asio::cancellation_slot();
    co_await sock.async_connect(entry.endpoint(),
                                asio::bind_cancellation_slot(slot, asio::redirect_error(asio::use_awaitable, ec)));
    // What the connect left in the slot points at this socket.
    if (cancel) cancel->signal.slot().clear();
    if (!ec) co_return std::make_unique<TcpEgressStream>(std::move(sock));
  }
  if (refused && !ec) co_return failf("direct connect to {}:{} refused: {}", host, port, kThisMachineRefused);
  if (!ec) ec = asio::error::host_not_found;
  co_return failf("direct connect to {}:{} failed: {}", host, port, error_text(ec));
}

asio::awaitable<Result<EgressStream>> open_routed(std::shared_ptr<const Egress> egress,
                                                  std::shared_ptr<const RuleRouter> router, std::string host,
                                                  std::uint16_t port, ClientScope scope,
                                                  std::shared_ptr<OpenReply> reply, OpenCancel* cancel) {
  // Rules match the host as the client gave it, before any resolution.
  if (router && router->rules && router->rules->match_host(host) == VpnRulePolicy::Direct) {
    LOG_DEBUG("{} rule DIRECT host:{} port:{}", "[VPN]", host, port);
    if (router->direct) {
      // The dialer gets the client's scope as a flag, true for a loopback client; reply and cancel
      // are not passed on.
      auto sock = co_await router->direct->dial(host, port, scope == ClientScope::Loopback);
      if (!sock) co_return std::unexpected(sock.error());
      co_return std::make_unique<TcpEgressStream>(std::move(*sock));
    }
    co_return co_await dial_direct(std::move(host), port, scope, cancel);
  }
  co_return co_await egress->open(std::move(host), port, scope, std::move(reply), cancel);
}

}  // namespace kt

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

asio::awaitable<Result<EgressStream>> Egress::open(std::string host, std::uint16_t port) const {
  if (exit) co_return co_await exit->open_stream(std::move(host), port);
  co_return co_await dial_direct(std::move(host), port);
}

asio::awaitable<Result<EgressStream>> dial_direct(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  std::error_code ec;
  auto results =
      co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failf("direct connect to {}:{} failed: {}", host, port, error_text(ec));
  tcp::socket sock(ex);
  for (const auto& entry : results) {
    std::error_code ignored;
    sock.close(ignored);
    co_await sock.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return std::make_unique<TcpEgressStream>(std::move(sock));
  }
  if (!ec) ec = asio::error::host_not_found;
  co_return failf("direct connect to {}:{} failed: {}", host, port, error_text(ec));
}

asio::awaitable<Result<EgressStream>> open_routed(std::shared_ptr<const Egress> egress,
                                                  std::shared_ptr<const RuleRouter> router, std::string host,
                                                  std::uint16_t port) {
  if (router && router->rules && router->rules->match_host(host) == VpnRulePolicy::Direct) {
    LOG_DEBUG("{} rule DIRECT host:{} port:{}", "[VPN]", host, port);
    if (router->direct) {
      auto sock = co_await router->direct->dial(host, port);
      if (!sock) co_return std::unexpected(sock.error());
      co_return std::make_unique<TcpEgressStream>(std::move(*sock));
    }
    co_return co_await dial_direct(std::move(host), port);
  }
  co_return co_await egress->open(std::move(host), port);
}

}  // namespace kt

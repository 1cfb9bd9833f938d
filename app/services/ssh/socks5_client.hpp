// SOCKS5 client (RFC 1928), the client side of SSH connections through a proxy (the mesh
// daemon's listener): offers only "no authentication" and sends one CONNECT, with the target as
// an IPv4 or IPv6 address when the text is one, else as a domain name the proxy resolves.
// Stateless; each call owns its socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/ssh/ssh_service_dial.hpp"
#include "kt/result.hpp"

namespace kt::socks5 {

struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port", "1.2.3.4:1080" or "[::1]:1080".
Result<ProxyAddress> parse_proxy(std::string_view text);

// The CONNECT request bytes for a target (exposed for tests).
Result<std::string> connect_request(std::string_view host, std::uint16_t port);

// Runs the greeting and CONNECT on an already connected socket.
Status handshake(int fd, std::string_view target_host, std::uint16_t target_port, const DialLimits& limits);

// Connects to the proxy, then through it to the target; the returned socket carries the
// target's stream.
Result<UniqueFd> dial(std::string_view proxy, std::string_view target_host, std::uint16_t target_port,
                      const DialLimits& limits);

// The RFC 1928 text of a reply code.
std::string reply_text(std::uint8_t code);

}  // namespace kt::socks5

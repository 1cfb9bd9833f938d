/*
 * Opens a stream to a target through a SOCKS5 proxy. The proxy text is split into host and port, a
 * TCP connection is made to it, and the greeting and CONNECT exchange run on that socket before it
 * goes to the caller. Failures travel up through TRY, and the socket's owner then goes out of
 * scope. The reply must be read to its exact length, since the bytes after it already belong to
 * the target.
 */
#include "app/services/ssh/socks5_client.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace kt::socks5 {

Result<ProxyAddress> parse_proxy(std::string_view text) {
  // The last colon splits the text, so "[::1]:1080" gives "[::1]" and "1080"; the brackets come
  // off below.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return failf("invalid proxy address '{}'", text);
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing end with the end of the text rejects trailing characters: "1080x" parses as 1080 but
  // stops before the x.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535 || host.empty()) {
    return failf("invalid proxy address '{}'", text);
  }
  return ProxyAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

Result<std::string> connect_request(std::string_view host, std::uint16_t port) {
  std::string req = {'\x05', '\x01', '\x00'};
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    req.push_back('\x01');
    // inet_pton already wrote the address in network byte order, so its bytes are copied
    // unchanged.
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    req.push_back('\x04');
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    // The length goes out as one byte, which cannot express more than 255.
    if (h.empty() || h.size() > 255) return failf("target host name must be 1 to 255 bytes, got {}", h.size());
    req.push_back('\x03');
    req.push_back(static_cast<char>(h.size()));
    req += h;
  }
  // High byte first: port 1080 is 0x0438 and goes out as 04 38.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  return req;
}

std::string reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("unknown reply code {}", code);
  }
}

Status handshake(int fd, std::string_view target_host, std::uint16_t target_port, const DialLimits& limits) {
  // Build the request first: a bad target fails before anything is sent.
  std::string request = TRY(connect_request(target_host, target_port));
  // The explicit length keeps the final zero byte, at which a plain C string would end.
  TRY(send_all(fd, std::string_view("\x05\x01\x00", 3), limits));
  std::string choice = TRY(recv_exact(fd, 2, limits));
  if (choice[0] != '\x05') return failf("proxy answered with SOCKS version {}", static_cast<unsigned char>(choice[0]));
  if (choice[1] != '\x00') return fail("proxy refused every offered authentication method");
  TRY(send_all(fd, request, limits));
  std::string head = TRY(recv_exact(fd, 4, limits));
  if (head[0] != '\x05') return failf("proxy answered with SOCKS version {}", static_cast<unsigned char>(head[0]));
  auto rep = static_cast<std::uint8_t>(head[1]);
  if (rep != 0) return fail(reply_text(rep));
  std::size_t addr_len = 0;
  switch (head[3]) {
    case '\x01': addr_len = 4; break;
    case '\x04': addr_len = 16; break;
    // A domain name carries its own length byte, which has to be read before the rest can be
    // sized.
    case '\x03': addr_len = static_cast<unsigned char>(TRY(recv_exact(fd, 1, limits))[0]); break;
    default: return failf("proxy replied with unknown address type {}", static_cast<unsigned char>(head[3]));
  }
  // The bound address and port are of no use to us, but must be read off the stream.
  TRY(recv_exact(fd, addr_len + 2, limits));
  return ok();
}

Result<UniqueFd> dial(std::string_view proxy, std::string_view target_host, std::uint16_t target_port,
                      const DialLimits& limits) {
  auto addr = TRY(parse_proxy(proxy));
  auto fd = TRY(tcp_dial(addr.host, addr.port, limits));
  TRY(handshake(fd.get(), target_host, target_port, limits));
  return fd;
}

}  // namespace kt::socks5

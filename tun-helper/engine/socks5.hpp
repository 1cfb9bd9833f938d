// The SOCKS5 client side of the TUN engine: the bytes it sends to the application's local proxy
// and the checks on the proxy's replies (RFC 1928, user/password from RFC 1929). Pure functions;
// the engine's event loop does the I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kt/result.hpp"

namespace kt::tun_helper::socks5 {

// Where the proxy should connect: an IPv4/IPv6 address (network order bytes) or a host name.
struct Target {
  enum class Kind { V4, V6, Name } kind = Kind::V4;
  std::uint8_t addr[16] = {};
  std::string name;
  std::uint16_t port = 0;
  std::string text() const;  // 192.0.2.1:80, [2001:db8::1]:443, example.com:443
};

std::string greeting(bool with_password);
// What the method reply asks of us next: nothing (no auth) or the password exchange.
enum class Method { None, Password };
Result<Method> check_method_reply(std::span<const std::uint8_t> reply, bool with_password);
Result<std::string> password_request(const std::string& user, const std::string& password);
Status check_password_reply(std::span<const std::uint8_t> reply);
Result<std::string> connect_request(const Target& target);
// Bytes of the whole CONNECT reply once enough of it is there to tell, else nothing yet.
std::optional<std::size_t> connect_reply_length(std::span<const std::uint8_t> head);
Status check_connect_reply(std::span<const std::uint8_t> reply);

}  // namespace kt::tun_helper::socks5

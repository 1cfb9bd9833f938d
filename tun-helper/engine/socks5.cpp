/*
 * Builds the client's SOCKS5 messages as byte strings and checks the proxy's answers; no state is
 * kept between calls. The exchange runs from the greeting to the method reply, then through the
 * password request and its reply if the method check returned Password, and ends with the CONNECT
 * request and reply. The same with_password value has to go to greeting and check_method_reply,
 * since the check accepts the password method only if it was offered.
 */
#include "socks5.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace kt::tun_helper::socks5 {

std::string Target::text() const {
  if (kind == Kind::Name) return fmt::format("{}:{}", name, port);
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(kind == Kind::V6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf);
  return kind == Kind::V6 ? fmt::format("[{}]:{}", buf, port) : fmt::format("{}:{}", buf, port);
}

std::string greeting(bool with_password) {
  // The length is given because the second literal ends in a zero byte, which a plain C string
  // conversion would cut off.
  return with_password ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
}

Result<Method> check_method_reply(std::span<const std::uint8_t> reply, bool with_password) {
  if (reply.size() != 2 || reply[0] != 5) return fail("the proxy does not speak SOCKS5");
  if (reply[1] == 0) return Method::None;
  if (reply[1] == 2 && with_password) return Method::Password;
  return fail("the proxy accepts none of our authentication methods");
}

Result<std::string> password_request(const std::string& user, const std::string& password) {
  // Each length travels in one byte, so 256 would go out as 0 and shift everything after it.
  if (user.size() > 255 || password.size() > 255) return fail("proxy credentials are too long for SOCKS5");
  std::string out;
  out += '\x01';
  out += static_cast<char>(user.size());
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

Status check_password_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() != 2 || reply[1] != 0) return fail("the proxy refused our credentials");
  return ok();
}

Result<std::string> connect_request(const Target& t) {
  std::string out("\x05\x01\x00", 3);
  switch (t.kind) {
    case Target::Kind::V4:
      out += '\x01';
      out.append(reinterpret_cast<const char*>(t.addr), 4);
      break;
    case Target::Kind::V6:
      out += '\x04';
      out.append(reinterpret_cast<const char*>(t.addr), 16);
      break;
    case Target::Kind::Name:
      if (t.name.empty() || t.name.size() > 255) return failf("host name '{}' cannot be sent over SOCKS5", t.name);
      out += '\x03';
      out += static_cast<char>(t.name.size());
      out += t.name;
      break;
  }
  // The port goes high byte first: 443 is 0x01BB and is sent as 01 then BB.
  out += static_cast<char>(t.port >> 8);
  out += static_cast<char>(t.port & 0xff);
  return out;
}

// Five bytes are needed because for a host name the fifth holds its length: an 11 byte name gives
// 4 + 1 + 11 + 2 = 18.
std::optional<std::size_t> connect_reply_length(std::span<const std::uint8_t> head) {
  if (head.size() < 5) return std::nullopt;
  switch (head[3]) {
    case 1: return 4 + 4 + 2;
    case 4: return 4 + 16 + 2;
    case 3: return 4 + 1 + std::size_t{head[4]} + 2;
    default: return 5;  // unknown address type: enough to refuse it
  }
}

Status check_connect_reply(std::span<const std::uint8_t> r) {
  static constexpr const char* kReasons[] = {"succeeded",
                                             "general SOCKS server failure",
                                             "connection not allowed by ruleset",
                                             "network unreachable",
                                             "host unreachable",
                                             "connection refused",
                                             "TTL expired",
                                             "command not supported",
                                             "address type not supported"};
  // Five bytes is also what connect_reply_length gives for an unknown address type, so such a
  // reply passes this test and is judged below.
  if (r.size() < 5 || r[0] != 5) return fail("the proxy sent a malformed CONNECT reply");
  // The reply code comes before the address type, so a refusal keeps its reason whatever address
  // follows it.
  if (r[1] != 0) {
    if (r[1] < std::size(kReasons)) return failf("the proxy refused the connection: {}", kReasons[r[1]]);
    return failf("the proxy refused the connection: reply code {}", r[1]);
  }
  if (r[3] != 1 && r[3] != 3 && r[3] != 4) return fail("the proxy sent a malformed CONNECT reply");
  return ok();
}

}  // namespace kt::tun_helper::socks5

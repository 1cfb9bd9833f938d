// The pure parts of the local proxy's two fronts: the SOCKS5 method choice and address
// reading (RFC 1928/1929), the HTTP/1.x request-head reader with its credential check and
// head rewrite, and the fixed replies. No I/O; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kt/result.hpp"

namespace kt {

struct ProxyAuth {
  std::string username;
  std::string password;
  // Compares both pairs in full, without an early exit on the contents.
  bool matches(std::string_view user, std::string_view pass) const;
};

bool constant_time_equal(std::string_view a, std::string_view b);

enum class SniffedProtocol { Socks5, Http, Unknown };
SniffedProtocol sniff_protocol(std::uint8_t first);

std::uint8_t select_socks_method(bool auth_configured, std::string_view offered);
Result<std::string> socks_addr_to_host(std::uint8_t atyp, std::string_view addr);
// The ten-byte reply after the request: 05 REP 00 01 00 00 00 00 00 00.
std::string socks_reply(std::uint8_t rep);

namespace http_reply {
inline constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr std::string_view kAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"KesTerminal\"\r\n"
    "Connection: close\r\n\r\n";
inline constexpr std::string_view kTooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n";
inline constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
inline constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
}  // namespace http_reply

inline constexpr std::size_t kHttpHeadLimit = 16384;
inline constexpr std::size_t kHttpMaxHeaders = 64;
inline constexpr const char* kAuthRequiredError = "407";

struct HttpConnect {
  std::string host;
  std::uint16_t port = 0;
};
struct HttpForward {
  std::string host;
  std::uint16_t port = 0;
  std::string head;  // the rewritten request head
};
using ParsedHead = std::variant<HttpConnect, HttpForward>;

std::string base64_encode(std::string_view bytes);
std::string expected_basic(const ProxyAuth& auth);
std::optional<std::size_t> find_head_end(std::string_view buf);
// For bytes that hold no CR LF CR LF yet: the error of a head that is already malformed, or that
// has ended with a bare line feed, so that the client is answered without waiting for more.
std::optional<Error> http_head_fault(std::string_view buf);
Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text, std::uint16_t default_port);
// head: the bytes up to and including CR LF CR LF. The error "407" asks for credentials.
Result<ParsedHead> parse_http_head(std::string_view head, const std::optional<std::string>& expected_token);

}  // namespace kt

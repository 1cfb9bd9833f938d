/*
 * Handles the byte-level side of the proxy's two front protocols, SOCKS5 and HTTP. The first byte
 * of a connection picks the protocol; the SOCKS helpers then choose a login method, turn address
 * bytes into host text and build replies. For HTTP, find_head_end locates the end of a request
 * head, http_head_fault judges a buffer that may still be growing, and parse_http_head turns a
 * complete head into a tunnel target or a rewritten request. Both HTTP parsers share
 * read_request_head. Nothing here does socket I/O or keeps state between calls.
 */
#include "app/services/proxy/proxy_fronts.hpp"

#include <arpa/inet.h>

#include "kt/ascii.hpp"
#include "kt/utf8.hpp"

namespace kt {
namespace {

// Doubles as a signal: http_head_fault compares error text with it to tell a head that needs more
// bytes from a malformed one.
constexpr const char* kIncompleteHead = "incomplete http head";

using ascii::iequals;

std::string_view trim_ws(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

struct Header {
  std::string_view name, value;
};
// The views point into the buffer given to read_request_head, so that buffer must outlive this
// record.
struct RequestHead {
  std::string_view method, target;
  int minor = 1;
  std::vector<Header> headers;
  std::size_t end = 0;  // just past the blank line
};

// A strict HTTP/1.x request-head reader in the manner of httparse.
Result<RequestHead> read_request_head(std::string_view buf) {
  // One index walks the buffer forward. Running out of bytes gives kIncompleteHead, while a byte
  // that cannot belong gives a "bad http" error, so each bounds check has to come before the byte
  // is judged.
  RequestHead h;
  std::size_t i = 0;
  auto bad = [](const char* what) { return failf("bad http: {}", what); };
  // Leading empty lines are tolerated before the request line.
  while (i + 1 < buf.size() && buf[i] == '\r' && buf[i + 1] == '\n') i += 2;
  std::size_t start = i;
  while (i < buf.size() && ascii::is_token_char(buf[i])) ++i;
  if (i >= buf.size()) return fail(kIncompleteHead);
  if (i == start || buf[i] != ' ') return bad("invalid token");
  h.method = buf.substr(start, i - start);
  // The target runs to the next space. The unsigned cast lets bytes from 0x80 up through; as
  // signed chars they would compare below 0x20.
  start = ++i;
  while (i < buf.size() && static_cast<unsigned char>(buf[i]) > 0x20 && buf[i] != 0x7f) ++i;
  if (i >= buf.size()) return fail(kIncompleteHead);
  if (i == start || buf[i] != ' ') return bad("invalid token");
  h.target = buf.substr(start, i - start);
  ++i;
  // Ten bytes are the eight of the version plus two more, which keeps the substr and the buf[i]
  // read after it in range.
  if (buf.size() - i < 10) return fail(kIncompleteHead);
  std::string_view ver = buf.substr(i, 8);
  if (ver != "HTTP/1.0" && ver != "HTTP/1.1") return bad("invalid HTTP version");
  h.minor = ver[7] - '0';
  i += 8;
  if (buf[i] == '\r') ++i;
  if (i >= buf.size()) return fail(kIncompleteHead);
  if (buf[i] != '\n') return bad("invalid new line");
  ++i;
  // Each pass either meets the blank line and returns, or reads one header line. Lines may end in
  // CR LF or a bare LF.
  for (;;) {
    if (i >= buf.size()) return fail(kIncompleteHead);
    if (buf[i] == '\r' || buf[i] == '\n') {
      if (buf[i] == '\r') {
        if (i + 1 >= buf.size()) return fail(kIncompleteHead);
        if (buf[i + 1] != '\n') return bad("invalid new line");
        ++i;
      }
      h.end = i + 1;
      return h;
    }
    // Tested after the blank-line check, so a head with exactly kHttpMaxHeaders headers still
    // passes.
    if (h.headers.size() >= kHttpMaxHeaders) return bad("too many headers");
    start = i;
    while (i < buf.size() && ascii::is_token_char(buf[i])) ++i;
    if (i >= buf.size()) return fail(kIncompleteHead);
    // The colon must follow the name directly. A line that starts with a space, as a folded header
    // does, has an empty name and is refused.
    if (i == start || buf[i] != ':') return bad("invalid header name");
    std::string_view name = buf.substr(start, i - start);
    ++i;
    while (i < buf.size() && (buf[i] == ' ' || buf[i] == '\t')) ++i;
    start = i;
    while (i < buf.size() && buf[i] != '\r' && buf[i] != '\n') {
      auto c = static_cast<unsigned char>(buf[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) return bad("invalid header value");
      ++i;
    }
    if (i >= buf.size()) return fail(kIncompleteHead);
    std::string_view value = buf.substr(start, i - start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (buf[i] == '\r') {
      if (i + 1 >= buf.size()) return fail(kIncompleteHead);
      if (buf[i + 1] != '\n') return bad("invalid new line");
      ++i;
    }
    ++i;
    h.headers.push_back({name, value});
  }
}

// Accepts decimal digits with one optional leading plus, so "+80" gives 80. The limit is tested
// after each digit, which stops "65536" at its last digit and keeps a long run of digits from
// overflowing v.
Result<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail("bad port");
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("bad port");
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return fail("bad port");
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// For equal lengths the loop gathers differences from all bytes with no early exit, so the time
// taken does not show where the first mismatch lies.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

// Both comparisons run before the results are joined, so a wrong user name does not skip the
// password check.
bool ProxyAuth::matches(std::string_view user, std::string_view pass) const {
  bool u = constant_time_equal(user, username);
  bool p = constant_time_equal(pass, password);
  return u & p;
}

// 0x05 is the SOCKS version byte, and 0x41 to 0x5A are the letters A to Z, with which the usual
// HTTP methods begin.
SniffedProtocol sniff_protocol(std::uint8_t first) {
  if (first == 0x05) return SniffedProtocol::Socks5;
  if (first >= 0x41 && first <= 0x5A) return SniffedProtocol::Http;
  return SniffedProtocol::Unknown;
}

// In SOCKS5, 0x02 is user name and password, 0x00 is no login and 0xFF means no acceptable method.
// With auth configured, a client offering only 0x00 gets 0xFF.
std::uint8_t select_socks_method(bool auth_configured, std::string_view offered) {
  char want = auth_configured ? 0x02 : 0x00;
  return offered.find(want) != std::string_view::npos ? static_cast<std::uint8_t>(want) : 0xFF;
}

// Takes the raw address bytes: 4 for IPv4, 16 for IPv6, both in network order, or the domain name
// without its length byte.
Result<std::string> socks_addr_to_host(std::uint8_t atyp, std::string_view addr) {
  char text[INET6_ADDRSTRLEN] = {};
  switch (atyp) {
    case 0x01:
      if (addr.size() != 4 || !::inet_ntop(AF_INET, addr.data(), text, sizeof text)) return fail("bad ipv4 address");
      return std::string(text);
    case 0x03:
      if (!utf8::is_valid(addr)) return fail("bad domain utf8");
      // As in an HTTP target: a NUL or control byte in a name is never passed on.
      for (char c : addr)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("bad domain control byte");
      return std::string(addr);
    case 0x04:
      if (addr.size() != 16 || !::inet_ntop(AF_INET6, addr.data(), text, sizeof text)) return fail("bad ipv6 address");
      return std::string(text);
    default: return failf("unsupported ATYP {:#x}", atyp);
  }
}

std::string socks_reply(std::uint8_t rep) {
  // The length is passed explicitly because the literal holds zero bytes, which would otherwise
  // end the string early. After the version, reply code and reserved byte come address type IPv4
  // and an all-zero address and port.
  std::string r("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  r[1] = static_cast<char>(rep);
  return r;
}

// Packs three bytes into 24 bits and emits four 6-bit characters. A remainder of one or two bytes
// is zero-filled and padded with "=", so "Ma" becomes "TWE=".
std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                      static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string expected_basic(const ProxyAuth& auth) { return base64_encode(auth.username + ":" + auth.password); }

// Returns the offset just past the blank line: 18 for "GET / HTTP/1.1" followed by CR LF CR LF.
std::optional<std::size_t> find_head_end(std::string_view buf) {
  std::size_t p = buf.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p + 4;
}

// Returns nullopt while the head is merely unfinished. A head that reads as complete is itself a
// fault here: one closed by bare line feeds satisfies the reader yet holds no CR LF CR LF for
// find_head_end.
std::optional<Error> http_head_fault(std::string_view buf) {
  auto head = read_request_head(buf);
  if (head) return Error{"bad http: invalid new line"};
  if (head.error().message == kIncompleteHead) return std::nullopt;
  return head.error();
}

// Brackets are handled first because an IPv6 address has colons of its own: "[::1]:8080" gives
// "::1" and 8080. Without a port, as in "example.com", the default is used; an empty one, as in
// "example.com:", is an error.
Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text, std::uint16_t default_port) {
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 literal");
    std::string host(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.starts_with(':')) return std::pair{std::move(host), TRY(parse_port(rest.substr(1)))};
    return std::pair{std::move(host), default_port};
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::pair{std::string(text), default_port};
  return std::pair{std::string(text.substr(0, colon)), TRY(parse_port(text.substr(colon + 1)))};
}

// Expects exactly one head, ending at its blank line. Credentials are checked before the target is
// examined, so a client that fails them gets kAuthRequiredError whatever it asked for.
Result<ParsedHead> parse_http_head(std::string_view head, const std::optional<std::string>& expected_token) {
  RequestHead req = TRY(read_request_head(head));
  // Ended by a bare line feed before CR LF CR LF: what lies between would be lost.
  if (req.end != head.size()) return fail("bad http: invalid new line");
  if (expected_token) {
    bool passed = false;
    for (const auto& h : req.headers) {
      if (!iequals(h.name, "proxy-authorization")) continue;
      std::string_view v = trim_ws(h.value);
      if (utf8::is_valid(h.value) && v.starts_with("Basic ")) {
        passed = constant_time_equal(trim_ws(v.substr(6)), *expected_token);
      }
      // Only the first Proxy-Authorization header counts; a later one cannot make up for a wrong
      // value.
      break;
    }
    if (!passed) return fail(kAuthRequiredError);
  }
  if (iequals(req.method, "CONNECT")) {
    auto [host, port] = TRY(split_host_port(req.target, 443));
    return HttpConnect{std::move(host), port};
  }
  if (!req.target.starts_with("http://")) return fail("not an http:// absolute URL");
  std::string_view rest = req.target.substr(7);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  auto [host, port] = TRY(split_host_port(authority, 80));
  // The request line now carries just the path, the form an origin server expects, and keeps the
  // client's HTTP version.
  std::string out = fmt::format("{} {} HTTP/1.{}\r\n", req.method, path, req.minor);
  for (const auto& h : req.headers) {
    // These headers concern the link between client and proxy. Dropping them keeps the proxy
    // credentials from reaching the destination and leaves the "Connection: close" added below as
    // the only Connection header.
    if (iequals(h.name, "connection") || iequals(h.name, "keep-alive") || iequals(h.name, "proxy-connection") ||
        iequals(h.name, "proxy-authorization"))
      continue;
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  return HttpForward{std::move(host), port, std::move(out)};
}

}  // namespace kt

/*
 * Checks the proxy fronts' parsers against exact expected text, without a socket or a running
 * proxy. Whole HTTP heads go through parse_http_head, and the destination, rewritten head or error
 * is flattened to one string, so a changed default port, header or message shows up as a plain
 * difference. Partly received heads go to http_head_fault, which must fault what can no longer be
 * served and leave the rest open. The SOCKS5 cases feed raw bytes to the method choice and the
 * address reader. The tests share no state.
 */
#include "app/services/proxy/proxy_fronts.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

// Flattens a parse to "host:port|head", "connect" or "error: ...", so that one comparison covers
// the whole result. Without a token, no credentials are asked for.
std::string forward_head(std::string_view head, std::optional<std::string> token = std::nullopt) {
  auto r = parse_http_head(head, token);
  if (!r) return "error: " + r.error().message;
  auto* f = std::get_if<HttpForward>(&*r);
  return f ? fmt::format("{}:{}|{}", f->host, f->port, f->head) : "connect";
}

// Headers meant for this hop are dropped and a single "Connection: close" goes last, which tells
// the origin to close after its reply. In the second head the user information "u:p@w" itself
// holds an @, so the host starts after the last one; the value "  v1 " comes out trimmed.
TEST(HttpFront, AbsoluteUrlIsRewrittenForTheOrigin) {
  EXPECT_EQ(
      forward_head("GET http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
                   "Proxy-Authorization: Basic eDp5\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\nAccept: */*\r\n\r\n"),
      "example.com:80|GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // User information dropped, explicit port, no path, HTTP/1.0 kept, no Host added.
  EXPECT_EQ(forward_head("POST http://u:p@w@10.1.2.3:8080 HTTP/1.0\r\nX-A:  v1 \r\n\r\n"),
            "10.1.2.3:8080|POST / HTTP/1.0\r\nX-A: v1\r\nConnection: close\r\n\r\n");
}

TEST(HttpFront, TargetsAndErrors) {
  struct Case {
    const char* head;
    const char* want;  // "host|port" for CONNECT, or the error
  } cases[] = {
      {"CONNECT example.com HTTP/1.1\r\n\r\n", "example.com|443"},
      {"Connect example.com:8443 HTTP/1.1\r\n\r\n", "example.com|8443"},
      {"CONNECT [2001:db8::1]:993 HTTP/1.1\r\n\r\n", "2001:db8::1|993"},
      {"CONNECT [2001:db8::1] HTTP/1.1\r\n\r\n", "2001:db8::1|443"},
      {"CONNECT 2001:db8::1 HTTP/1.1\r\n\r\n", "2001:db8:|1"},  // unbracketed: split at the last colon
      {"CONNECT a:+0 HTTP/1.1\r\n\r\n", "a|0"},
      {"CONNECT :80 HTTP/1.1\r\n\r\n", ":80|443"},
      {"CONNECT a:65536 HTTP/1.1\r\n\r\n", "error: bad port"},
      {"CONNECT a:-1 HTTP/1.1\r\n\r\n", "error: bad port"},
      {"CONNECT a: HTTP/1.1\r\n\r\n", "error: bad port"},
      {"CONNECT [::1 HTTP/1.1\r\n\r\n", "error: unterminated IPv6 literal"},
      {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", "error: not an http:// absolute URL"},
      {"GET https://a/ HTTP/1.1\r\n\r\n", "error: not an http:// absolute URL"},
      {"GET HTTP://a/ HTTP/1.1\r\n\r\n", "error: not an http:// absolute URL"},
      {"GET http://a/ HTTP/2.0\r\n\r\n", "error: bad http: invalid HTTP version"},
      {"GET http://a/ HTTP/1.1\r\nBad Header: x\r\n\r\n", "error: bad http: invalid header name"},
      {"GET http://a/ HTTP/1.1\r\nA: b\r\n", "error: incomplete http head"},
      // The line feed alone ends the head before its CR LF CR LF: the next request would be lost.
      {"GET http://a/ HTTP/1.1\n\nGET http://b/ HTTP/1.1\r\n\r\n", "error: bad http: invalid new line"},
      {"GET http://a/ HTTP/1.1\nHost: a\r\n\r\n", "forward"},
  };
  for (const auto& c : cases) {
    auto r = parse_http_head(c.head, std::nullopt);
    std::string got;
    if (!r) {
      got = "error: " + r.error().message;
    } else if (auto* con = std::get_if<HttpConnect>(&*r)) {
      got = fmt::format("{}|{}", con->host, con->port);
    } else {
      got = "forward";
    }
    EXPECT_EQ(got, c.want) << c.head;
  }
  // H0 to H64 make 65 headers, one over kHttpMaxHeaders. The head is 536 bytes, far below
  // kHttpHeadLimit, so it is the count that fails.
  std::string many = "GET http://a/ HTTP/1.1\r\n";
  for (int i = 0; i < 65; ++i) many += fmt::format("H{}: v\r\n", i);
  EXPECT_EQ(forward_head(many + "\r\n"), "error: bad http: too many headers");
}

// A bare line feed may end a line, but a blank line reached through one ends the head without CR
// LF CR LF, so waiting for more bytes would not help. "\r\n\r" stays open because a line feed may
// still follow, while "\r\r" cannot be completed. "Bad Header" is faulted at its space, before its
// line has ended.
TEST(HttpFront, AHeadThatCanNoLongerEndIsFaultedBeforeItsEnd) {
  struct Case {
    const char* held;
    const char* fault;  // "" while more bytes may still make a head
  } cases[] = {
      {"GET http://a/ HTTP/1.1\n\n", "bad http: invalid new line"},
      {"GET http://a/ HTTP/1.1\nHost: a\n\nbody", "bad http: invalid new line"},
      {"GET http://a/ HTTP/1.1\r\nHost: a\n\r\n", "bad http: invalid new line"},
      {"GET http://a/ HTTP/1.1\r\nBad Header", "bad http: invalid header name"},
      {"GET http://a/ HTTP/2.0\r\n", "bad http: invalid HTTP version"},
      {"GET http://a/ HTTP/1.1\r\nA: b\r\r", "bad http: invalid new line"},
      {"G", ""},
      {"GET http://a/ HTTP/1.1", ""},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n", ""},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r", ""},
      {"GET http://a/ HTTP/1.1\nHost: a\n", ""},
  };
  for (const auto& c : cases) {
    auto fault = http_head_fault(c.held);
    EXPECT_EQ(fault ? fault->message : "", c.fault) << c.held;
  }
}

TEST(HttpFront, BasicCredentials) {
  // The password holds a colon. The token is the base64 of "user:pa:ss": ten bytes, hence sixteen
  // characters, the last two of them padding.
  ProxyAuth auth{"user", "pa:ss"};
  std::string token = expected_basic(auth);
  EXPECT_EQ(token, "dXNlcjpwYTpzcw==");
  // The header passed in brings its own CR LF, or is empty; the CR LF added after it then ends the
  // head.
  auto with = [&](std::string header) { return forward_head("GET http://a/ HTTP/1.1\r\n" + header + "\r\n", token); };
  EXPECT_EQ(with("Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n").substr(0, 5), "a:80|");
  EXPECT_EQ(with("proxy-authorization:Basic  dXNlcjpwYTpzcw==  \r\n").substr(0, 5), "a:80|");
  // Scheme and token must match to the letter, padding included, whereas the case of the header
  // name and the spaces around the token do not matter.
  EXPECT_EQ(with("Proxy-Authorization: basic dXNlcjpwYTpzcw==\r\n"), "error: 407");
  EXPECT_EQ(with("Proxy-Authorization: Basic dXNlcjpwYTpzcw\r\n"), "error: 407");
  EXPECT_EQ(with(""), "error: 407");
  // Only the first such header counts.
  EXPECT_EQ(with("Proxy-Authorization: Basic bad\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"), "error: 407");
  // The header is never passed on, also without configured credentials.
  EXPECT_EQ(forward_head("GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic x\r\n\r\n"),
            "a:80|GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
}

TEST(Socks5Front, MethodsAddressesAndReplies) {
  // The lengths are spelled out because a zero byte would end a plain literal. With credentials
  // set, 0x02 is chosen wherever it stands in the offer and 0x00 is not taken in its place; 0xFF
  // says that no offered method will do.
  EXPECT_EQ(select_socks_method(true, std::string("\x00", 1)), 0xFF);
  EXPECT_EQ(select_socks_method(true, std::string("\x02\x00", 2)), 0x02);
  EXPECT_EQ(select_socks_method(true, std::string("\x00\x02", 2)), 0x02);
  EXPECT_EQ(select_socks_method(false, std::string("\x02", 1)), 0xFF);
  EXPECT_EQ(select_socks_method(false, ""), 0xFF);
  EXPECT_EQ(select_socks_method(false, std::string("\x01\x00", 2)), 0x00);
  EXPECT_EQ(socks_addr_to_host(0x01, std::string("\x7f\x00\x00\x01", 4)).value(), "127.0.0.1");
  // An empty name is not an error at this level; it comes back as an empty host.
  EXPECT_EQ(socks_addr_to_host(0x03, "").value(), "");
  EXPECT_EQ(socks_addr_to_host(0x03, "Ex.Com").value(), "Ex.Com");
  EXPECT_EQ(socks_addr_to_host(0x03, "\xff").error().message, "bad domain utf8");
  // Each name is valid UTF-8 and fails for one control byte: zero, tab, CR LF, delete or escape.
  // The explicit length keeps the zero byte inside the first name.
  for (const std::string& name : {std::string("ex.com\0.evil", 13), std::string("a\tb"), std::string("a\r\nb"),
                                  std::string("a\x7f"), std::string("\x1b") + "[0m"})
    EXPECT_EQ(socks_addr_to_host(0x03, name).error().message, "bad domain control byte") << name;
  // The literal is split because a "c" right after "\xbc" would be read as another digit of the
  // hex escape.
  EXPECT_EQ(socks_addr_to_host(0x03,
                               "b\xc3\xbc"
                               "cher.de")
                .value(),
            "b\xc3\xbc"
            "cher.de");
  EXPECT_EQ(socks_addr_to_host(0x04, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)).value(),
            "2001:db8::1");
  EXPECT_EQ(socks_reply(0x04), std::string("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  EXPECT_EQ(sniff_protocol(0x05), SniffedProtocol::Socks5);
  EXPECT_EQ(sniff_protocol('G'), SniffedProtocol::Http);
  EXPECT_EQ(sniff_protocol('g'), SniffedProtocol::Unknown);
  EXPECT_EQ(sniff_protocol(0x04), SniffedProtocol::Unknown);
  ProxyAuth a{"u", "p"};
  EXPECT_TRUE(a.matches("u", "p"));
  EXPECT_FALSE(a.matches("u", "q"));
  EXPECT_FALSE(a.matches("uu", "p"));
}

}  // namespace
}  // namespace kt

// The proxy's two fronts on what a client sends. HTTP: a head that passes the credential check
// also reads without one, to the same destination; a forwarded head is one head (nothing a
// client wrote can end it early or add a line), keeps no proxy credentials or hop-by-hop
// headers, and ends with "Connection: close". SOCKS5: an address reads back to its bytes; the
// method chosen is one the client offered. A head faulted before all of it arrived is never one
// that would be served.
#include <arpa/inet.h>

#include <string>
#include <variant>

#include "app/services/proxy/proxy_fronts.hpp"
#include "fuzz_check.hpp"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void check_forwarded_head(const std::string& head) {
  KT_FUZZ_CHECK(kt::find_head_end(head) == head.size());
  KT_FUZZ_CHECK(head.ends_with("\r\nConnection: close\r\n\r\n"));
  std::size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    const std::size_t end = head.find("\r\n", start);
    KT_FUZZ_CHECK(end != std::string::npos);
    const std::string_view line(head.data() + start, end - start);
    KT_FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    if (!first && !line.empty()) {
      const std::string name = lower(line.substr(0, line.find(':')));
      KT_FUZZ_CHECK(name != "proxy-authorization" && name != "proxy-connection" && name != "keep-alive");
      if (name == "connection") KT_FUZZ_CHECK(line == "Connection: close");
    }
    first = false;
    start = end + 2;
  }
}

// The head as it arrives in pieces: a piece found faulted before the end is never the start of a
// head that would be served.
void check_early_fault(std::string_view head, bool served) {
  if (!served) return;
  for (std::size_t n = 1; n < head.size(); ++n)
    if (head[n - 1] == '\n' || head[n - 1] == '\r' || n % 64 == 0) KT_FUZZ_CHECK(!kt::http_head_fault(head.substr(0, n)));
}

void check_http(std::string_view buf) {
  const auto end = kt::find_head_end(buf);
  if (!end) return;
  const std::string_view head = buf.substr(0, *end);
  const std::string token = kt::expected_basic({"user", "pass"});
  auto open = kt::parse_http_head(head, std::nullopt);
  auto guarded = kt::parse_http_head(head, token);
  if (guarded) {
    KT_FUZZ_CHECK(open.has_value() && open->index() == guarded->index());
    KT_FUZZ_CHECK(lower(head).find("proxy-authorization:") != std::string::npos);
  } else if (open) {
    KT_FUZZ_CHECK(guarded.error().message == "407");
  }
  check_early_fault(head, open.has_value());
  if (!open) return;
  if (auto* fwd = std::get_if<kt::HttpForward>(&*open)) {
    check_forwarded_head(fwd->head);
    if (guarded) {
      const auto& g = std::get<kt::HttpForward>(*guarded);
      KT_FUZZ_CHECK(g.host == fwd->host && g.port == fwd->port && g.head == fwd->head);
    }
  } else if (guarded) {
    const auto& c = std::get<kt::HttpConnect>(*open);
    const auto& g = std::get<kt::HttpConnect>(*guarded);
    KT_FUZZ_CHECK(g.host == c.host && g.port == c.port);
  }
}

void check_socks(std::uint8_t atyp, std::string_view addr) {
  for (bool auth : {false, true}) {
    const std::uint8_t m = kt::select_socks_method(auth, addr);
    KT_FUZZ_CHECK(m == 0xFF || (m == (auth ? 0x02 : 0x00) && addr.find(static_cast<char>(m)) != std::string_view::npos));
  }
  auto host = kt::socks_addr_to_host(atyp, addr);
  if (!host) return;
  unsigned char bytes[16];
  if (atyp == 0x01) {
    KT_FUZZ_CHECK(::inet_pton(AF_INET, host->c_str(), bytes) == 1 && addr.size() == 4);
    KT_FUZZ_CHECK(std::string_view(reinterpret_cast<char*>(bytes), 4) == addr);
  } else if (atyp == 0x04) {
    KT_FUZZ_CHECK(::inet_pton(AF_INET6, host->c_str(), bytes) == 1 && addr.size() == 16);
    KT_FUZZ_CHECK(std::string_view(reinterpret_cast<char*>(bytes), 16) == addr);
  } else {
    KT_FUZZ_CHECK(atyp == 0x03 && *host == addr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest = kt::fuzz::text(data + 2, size - 2);
  // The first byte picks the front, as the proxy's sniffing does.
  switch (kt::sniff_protocol(data[0])) {
    case kt::SniffedProtocol::Socks5: check_socks(data[1], rest); break;
    case kt::SniffedProtocol::Http: check_http(kt::fuzz::text(data, size)); break;
    case kt::SniffedProtocol::Unknown: break;
  }
  return 0;
}

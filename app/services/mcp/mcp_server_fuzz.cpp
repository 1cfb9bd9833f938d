// The local MCP server on what a local client writes to it: the input is sent as it is over a
// loopback connection to the running server (with "@PORT@" written as its port, which an input
// cannot otherwise know), the reply read to the end. Every request gets HTTP back; nothing but
// a refusal is answered to a request without this server's bearer token and a Host naming it;
// every JSON body the server writes parses. Tool calls reach an
// interface that is not there, so each ends at once with its error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services/mcp/mcp_server.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::string_view kToken = "fuzz-token-1";

kt::McpHttpServer& server() {
  static std::shared_ptr<kt::McpHttpServer> s = [] {
    auto tools = std::make_shared<kt::McpToolState>();
    tools->bridge = std::make_shared<kt::Bridge>();
    tools->emit = [](const nlohmann::json&) -> kt::Status { return kt::fail("no interface in the fuzz run"); };
    tools->list_forwards = [] { return std::vector<kt::PortForward>{}; };
    kt::McpServerOptions o;
    o.token = std::string(kToken);
    o.keep_alive = std::chrono::milliseconds(200);
    auto started = kt::McpHttpServer::start(tools, o);
    KT_FUZZ_CHECK(started.has_value());
    return *started;
  }();
  return *s;
}

std::string with_port(std::string_view in, std::uint16_t port) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t p = in.find("@PORT@", at);
    out.append(in.substr(at, p == std::string_view::npos ? std::string_view::npos : p - at));
    if (p == std::string_view::npos) return out;
    out += std::to_string(port);
    at = p + 6;
  }
}

// Sends the request, ends the sending side and reads what comes back until the server closes;
// nothing when the server has not closed within `limit`.
std::optional<std::string> exchange(std::uint16_t port, const std::string& request, int limit_ms) {
  // The server closes first, so each exchange leaves its address pair waiting on the server's
  // side; a source address of its own for each exchange (all of 127/8 is this machine) keeps a
  // long run from running out of pairs.
  static std::uint32_t next_source = 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    KT_FUZZ_CHECK(fd >= 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002u + (next_source++ % 0xfffffdu));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      break;
    const int err = errno;
    ::close(fd);
    if (attempt == 20) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      KT_FUZZ_CHECK(!"the server could not be reached");
    }
    ::usleep(20000);
  }
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse and close before it has read everything
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) {
      ::close(fd);
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // Reset rather than wait in TIME_WAIT: a long run would use up the loopback's ports.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return reply;
}

void check_responses(std::string_view reply, const std::string& request, std::uint16_t port) {
  const bool has_token = request.find("Bearer " + std::string(kToken)) != std::string::npos;
  // The Host may name this server's port or a loopback name alone.
  bool names_port = request.find(":" + std::to_string(port)) != std::string::npos;
  for (const char* bare : {"localhost", "127.0.0.1", "[::1]"}) {
    std::string lowered(request);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* end : {"\r\n", "\n", " \r\n", "\t\r\n"})
      if (lowered.find(std::string(bare) + end) != std::string::npos) names_port = true;
  }
  std::size_t at = 0;
  while (at < reply.size()) {
    // A server that closes with request bytes unread resets the connection, which can cut the
    // last reply short: only whole replies are checked.
    const std::size_t head_end = reply.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return;
    KT_FUZZ_CHECK(reply.substr(at).starts_with("HTTP/1.1 "));
    const int status = std::stoi(std::string(reply.substr(at + 9, 3)));
    const std::string_view head = reply.substr(at, head_end - at);
    if (status < 400) KT_FUZZ_CHECK(has_token && names_port);
    std::size_t length = 0;
    if (auto cl = head.find("Content-Length: "); cl != std::string_view::npos)
      length = std::stoul(std::string(head.substr(cl + 16, head.find("\r\n", cl) - cl - 16)));
    const std::string_view body = reply.substr(head_end + 4, length);
    if (body.size() < length) return;
    if (head.find("Content-Type: application/json") != std::string_view::npos && !nlohmann::json::accept(body)) {
      std::fprintf(stderr, "reply: %.*s\n", static_cast<int>(reply.size() - at), reply.data() + at);
      KT_FUZZ_CHECK(!"a JSON reply that does not parse");
    }
    // An event stream runs to the end of the connection.
    if (head.find("Transfer-Encoding: chunked") != std::string_view::npos) return;
    at = head_end + 4 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& s = server();
  const std::string request = with_port(kt::fuzz::text(data, size), s.port());
  // A loaded machine can hold one exchange up for seconds; a server that never answers holds
  // up the second try as well.
  auto reply = exchange(s.port(), request, 4000);
  if (!reply) reply = exchange(s.port(), request, 4000);
  KT_FUZZ_CHECK(reply.has_value());
  check_responses(*reply, request, s.port());
  // Each input starts with no session (an input cannot learn the ids of earlier ones anyway).
  s.sessions()->close_all_sessions();
  return 0;
}

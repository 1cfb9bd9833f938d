/*
 * Sends HTTP requests to the mesh daemon over its Unix socket and turns the replies into typed
 * results. The public calls build a path and perhaps a JSON body and hand them to request(), which
 * checks the socket file, connects, sends, and reads until the daemon closes. The reply then
 * passes through parse_http_response, which undoes chunking and judges the status, and the calls
 * that return data give the body to a JSON reader. A failure at one of these steps travels up
 * unchanged as a LocalApiError. One deadline, fixed before connecting, is shared by the waits of a
 * request.
 */
#include "app/services/mesh_localapi/localapi_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/env/response_shape.hpp"
#include "app/utils/unique_fd.hpp"
#include "kt/json.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::mesh_localapi {

namespace {

using Clock = std::chrono::steady_clock;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Reads an unsigned number in base 10 or 16, with one optional leading plus. An empty string, a
// lone plus, a minus or a foreign character gives nullopt.
template <typename T>
std::optional<T> parse_number(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    const auto b = static_cast<std::uint64_t>(base);
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. For hex
    // 10000000000000000, v is 2^60 when the last digit comes, above the limit of 2^60 - 1, so it
    // is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / b) return std::nullopt;
    v = v * b + static_cast<std::uint64_t>(d);
  }
  // Keeps the cast from cutting bits off: 70000 read as a 16-bit status fails instead of becoming
  // 4464.
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

std::string os_text(int err) { return std::strerror(err); }

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The 60-second cap keeps the value within int; a longer wait is made of several polls. Less
  // than a whole millisecond left counts as expired.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for the socket to be ready for `events` before the deadline.
ApiResult<void> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = remaining_ms(deadline);
    if (ms == 0) return std::unexpected(LocalApiError::io(os_text(ETIMEDOUT)));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(LocalApiError::io(os_text(errno)));
    // On n == 0 the loop goes round and measures the time again, so expiry is reported from the ms
    // == 0 test alone. Error and hang-up events also count as ready, and the caller's next socket
    // call then meets the condition itself.
    if (n > 0) return {};
  }
}

ApiResult<void> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error; without it the SIGPIPE signal would by
    // default end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(LocalApiError::io("failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(LocalApiError::io(os_text(errno)));
    // Sending is tried first, and the deadline is looked at when the socket buffer is full.
    TRY(wait_ready(fd, POLLOUT, deadline));
  }
  return {};
}

}  // namespace

std::string LocalApiError::to_string() const {
  switch (kind) {
    case Kind::Io: return "io: " + text;
    case Kind::HttpStatus: return fmt::format("http status {}: {}", code, shape);
    case Kind::Malformed: return "malformed response: " + text;
    case Kind::Json: return "json: " + text;
    case Kind::SocketMissing: return "LocalAPI socket not present at " + text + " \u2014 tailscaled not running?";
  }
  return {};
}

// Joins the chunks of a body, with pos at the start of a size line on each round. In
// "5;x=1\r\nhello\r\n0\r\n\r\n" the line ends at 5, the data starts at 7, and pos moves to 7 + 5 +
// 2 = 14, the final zero. An empty input is an empty body.
ApiResult<std::string> decode_chunked(std::string_view in) {
  std::string out;
  if (in.empty()) return out;
  std::size_t pos = 0;
  for (;;) {
    // The subtraction cannot wrap, because the loop goes on only while pos is below the input
    // size.
    if (in.size() - pos < 2) return std::unexpected(LocalApiError::malformed("chunk size missing CRLF"));
    auto crlf = in.find("\r\n", pos);
    if (crlf == std::string_view::npos) return std::unexpected(LocalApiError::malformed("chunk size missing CRLF"));
    std::string_view line = in.substr(pos, crlf - pos);
    if (!utf8::is_valid(line)) return std::unexpected(LocalApiError::malformed("chunk size not utf8"));
    // A chunk extension after the semicolon is dropped before the size is read.
    if (auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    line = trim_ws(line);
    auto size = parse_number<std::uint64_t>(line, 16);
    if (!size) return std::unexpected(LocalApiError::malformed("bad chunk size: " + std::string(line)));
    if (*size == 0) return out;
    const std::size_t data = crlf + 2;
    // Compared by subtraction, since data + size could overflow for a huge declared size.
    if (in.size() - data < *size) return std::unexpected(LocalApiError::malformed("chunk truncated"));
    out.append(in.substr(data, static_cast<std::size_t>(*size)));
    pos = data + static_cast<std::size_t>(*size) + 2;
    // Input that ends after a complete chunk is accepted without the closing zero chunk.
    if (pos >= in.size()) return out;
  }
}

ApiResult<std::string> parse_http_response(std::string_view reply) {
  auto end = reply.size() < 4 ? std::string_view::npos : reply.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected(LocalApiError::malformed("missing header terminator"));
  std::string_view head = reply.substr(0, end);
  std::string_view raw_body = reply.substr(end + 4);
  // The cut is at the line feed, so a carriage return stays on the line when more headers follow;
  // the word splitter below treats it as space.
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (!utf8::is_valid(status_line)) return std::unexpected(LocalApiError::malformed("status line not utf8"));
  std::optional<std::uint16_t> status;
  {
    std::string_view rest = status_line;
    int piece = 0;
    while (!rest.empty()) {
      while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t n = 0;
      while (n < rest.size() && !is_ws(rest[n])) ++n;
      // The second word is the status code. The first is not examined, and a second word that is
      // no number leaves status empty.
      if (++piece == 2) {
        status = parse_number<std::uint16_t>(rest.substr(0, n), 10);
        break;
      }
      rest.remove_prefix(n);
    }
  }
  if (!status) return std::unexpected(LocalApiError::malformed("bad status line: " + std::string(status_line)));
  std::string body;
  bool chunked = false;
  // The match needs a head that is valid UTF-8 and exactly one space after the colon, in any
  // letter case. Otherwise the body is taken as it stands.
  if (utf8::is_valid(head)) {
    std::string lower(head);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
  }
  if (chunked)
    body = TRY(decode_chunked(raw_body));
  else
    body.assign(raw_body);
  // Comes after decoding, so a broken chunked body is reported as malformed even with status 500.
  // The error carries the body's shape word, not its text.
  if (*status >= 400) {
    LocalApiError e{LocalApiError::Kind::HttpStatus, {}, *status, response_shape::describe(body)};
    return std::unexpected(std::move(e));
  }
  return body;
}

std::string request_head(std::string_view method, std::string_view path, std::optional<std::size_t> body_len) {
  std::string h;
  h.reserve(128 + path.size());
  h.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  h.append("Host: local-tailscaled.sock\r\n");
  // request() reads until end of stream, so the daemon has to close the connection after its
  // reply.
  h.append("Connection: close\r\n");
  if (body_len) {
    h.append("Content-Type: application/json\r\n");
    h.append("Content-Length: ").append(std::to_string(*body_len)).append("\r\n");
  }
  h.append("\r\n");
  return h;
}

std::string query_escape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes from 0x80 up: a negative char shifted right would index
  // outside kHex. A space, 0x20, becomes %20.
  for (unsigned char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ApiResult<std::string> LocalApiClient::request(std::string_view method, std::string_view path,
                                               std::optional<std::string_view> body) const {
  struct stat st{};
  // lstat looks at the path itself, so for a symbolic link the owner tested below is the link's
  // owner. A failure of lstat for whatever reason is reported as SocketMissing.
  if (::lstat(socket_path_.c_str(), &st) != 0)
    return std::unexpected(LocalApiError{LocalApiError::Kind::SocketMissing, socket_path_.string()});
  // Only a socket of our own user can be the daemon we started.
  if (st.st_uid != ::geteuid())
    return std::unexpected(LocalApiError::io("socket " + socket_path_.string() + " is not owned by this user"));
  const auto deadline = Clock::now() + limits_.request_timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = socket_path_.string();
  // A path that fills the array is refused too, leaving room for the terminating zero that addr{}
  // has already put there.
  if (p.size() >= sizeof(addr.sun_path)) return std::unexpected(LocalApiError::io(os_text(ENAMETOOLONG)));
  std::memcpy(addr.sun_path, p.data(), p.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(LocalApiError::io(os_text(errno)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) return std::unexpected(LocalApiError::io(os_text(errno)));
    TRY(wait_ready(fd.get(), POLLOUT, deadline));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return std::unexpected(LocalApiError::io(os_text(err)));
  }
  // A present but empty body still announces its type and a length of 0, while nullopt announces
  // neither.
  TRY(write_all(fd.get(), request_head(method, path, body ? std::optional(body->size()) : std::nullopt), deadline));
  if (body) TRY(write_all(fd.get(), *body, deadline));
  std::string reply;
  reply.reserve(1024);
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      // Checked before appending, so reply stays within the limit. The count includes the head and
      // any chunk framing.
      if (reply.size() + static_cast<std::size_t>(n) > limits_.max_reply_bytes)
        return std::unexpected(
            LocalApiError::malformed(fmt::format("response larger than {} bytes", limits_.max_reply_bytes)));
      reply.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(LocalApiError::io(os_text(errno)));
    TRY(wait_ready(fd.get(), POLLIN, deadline));
  }
  return parse_http_response(reply);
}

namespace {

// Moves a reader's failure into the Json kind, keeping its message.
template <typename T>
ApiResult<T> json_result(Result<T> r) {
  if (!r) return std::unexpected(LocalApiError::json(r.error().message));
  return std::move(*r);
}

}  // namespace

ApiResult<StatusSnapshot> LocalApiClient::status() const {
  auto body = TRY(request("GET", "/localapi/v0/status"));
  return json_result(read_status(body));
}

ApiResult<void> LocalApiClient::start(std::string_view control_url, std::string_view hostname,
                                      bool login_if_needed) const {
  LOG_INFO("[MeshLocalAPI] start control_url:{} hostname:{} authkey_bytes:{}", control_url, hostname, 0);
  TRY(request("POST", "/localapi/v0/start", start_body(control_url, hostname)));
  // The state after the start request decides about login, so a failed status call fails start()
  // even when no login was asked for.
  auto st = TRY(status());
  using K = BackendState::Kind;
  if (!login_if_needed || st.backend_state.kind == K::Starting || st.backend_state.kind == K::Running) return {};
  LOG_INFO("[MeshLocalAPI] login-interactive");
  TRY(request("POST", "/localapi/v0/login-interactive"));
  return {};
}

ApiResult<void> LocalApiClient::logout() const {
  TRY(request("POST", "/localapi/v0/logout"));
  return {};
}

ApiResult<void> LocalApiClient::stop_without_logout() const {
  // WantRunningSet marks WantRunning as the preference to change; the others keep their values,
  // and the login survives.
  TRY(request("PATCH", "/localapi/v0/prefs", R"({"WantRunning":false,"WantRunningSet":true})"));
  return {};
}

ApiResult<void> LocalApiClient::set_tcp_forward(std::uint16_t port, const std::string& target) const {
  LOG_INFO("[MeshLocalAPI] set_tcp_forward tailnet:{} \u2192 {}", port, target);
  TRY(request("POST", "/localapi/v0/serve-config", serve_config_body(std::pair{port, target})));
  return {};
}

ApiResult<void> LocalApiClient::clear_serve_config() const {
  LOG_INFO("[MeshLocalAPI] clear_serve_config");
  // Clearing posts a configuration with an empty TCP table.
  TRY(request("POST", "/localapi/v0/serve-config", serve_config_body(std::nullopt)));
  return {};
}

ApiResult<std::vector<DerpRegionInfo>> LocalApiClient::derp_map() const {
  auto body = TRY(request("GET", "/localapi/v0/derpmap"));
  return json_result(read_derp_map(body));
}

ApiResult<PingOutcome> LocalApiClient::ping(std::string_view ip, std::string_view ping_type) const {
  // Unescaped, an ampersand in a value would begin another query parameter.
  const std::string path = "/localapi/v0/ping?ip=" + query_escape(ip) + "&type=" + query_escape(ping_type);
  auto body = TRY(request("POST", path));
  return json_result(read_ping(body));
}

ApiResult<std::optional<std::string>> LocalApiClient::enrollment_auth_url() const {
  // Reads the same reply as status() with a looser reader, so a body that read_status refuses can
  // still yield its URL.
  auto body = TRY(request("GET", "/localapi/v0/status"));
  return json_result(read_auth_url(body));
}

ApiResult<StatusSnapshot> LocalApiClient::wait_until_running(std::chrono::milliseconds timeout) const {
  const auto start = Clock::now();
  for (;;) {
    // A failed request ends the wait at once, so the daemon's socket must exist before this is
    // called.
    auto st = TRY(status());
    if (st.backend_state.kind == BackendState::Kind::Running) return st;
    // Tested between requests, so at least one status is fetched, and a slow request or the sleep
    // can carry the wait past the timeout.
    if (Clock::now() - start > timeout) {
      LOG_WARN("[MeshLocalAPI] wait_until_running timed out state:{}", st.backend_state.printed());
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace kt::mesh_localapi

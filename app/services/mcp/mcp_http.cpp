// A standard header before Asio (see proxy_loop.hpp): every file must pick one frame allocator.
#include <cstddef>

#include "app/services/mcp/mcp_http.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <future>
#include <list>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "app/env/http_client.hpp"
#include "app/services/mcp/mcp_thread_pool.hpp"
#include "kt/ascii.hpp"
#include "mesh_ssh/descriptor_reserve.hpp"

namespace kt {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What a refused connection may still send before it is closed: enough that a client which
// wrote a small body reads its refusal instead of a reset, never the body of a flood.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr auto kDrainTime = 1s;
constexpr std::size_t kMaxHeaders = 100;
constexpr std::size_t kMaxChunkLine = 1024;

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

using ascii::iequals;
using ascii::is_token_char;

std::string_view reason(int status) {
  const auto r = status > 0 && status < 1000 ? http::reason_phrase(static_cast<std::uint16_t>(status)) : "";
  return r.empty() ? "Unknown" : r;
}

// The status line and headers; a body of known length unless `chunked`.
std::string head_text(const McpHttpResponse& r, bool chunked, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
  if (!r.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", r.content_type);
  for (const auto& [name, value] : r.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += chunked ? std::string("Transfer-Encoding: chunked\r\n") : fmt::format("Content-Length: {}\r\n", r.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// The end of the head (past its empty line) in `buf`, searched from `from`; npos while the
// head is incomplete. Lines end in CRLF or a bare LF.
std::size_t head_end(std::string_view buf, std::size_t from) {
  for (std::size_t i = buf.find('\n', from); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::optional<McpHttpRequest> parse_head(std::string_view head, bool* http10) {
  McpHttpRequest req;
  bool first = true;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (first) {
      first = false;
      const std::size_t a = line.find(' ');
      const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
      req.method = line.substr(0, a);
      req.target = line.substr(a + 1, b - a - 1);
      const std::string_view version = line.substr(b + 1);
      if (req.method.empty() || req.target.empty() || req.target.front() != '/') return std::nullopt;
      for (char c : req.method)
        if (!is_token_char(c)) return std::nullopt;
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
      *http10 = version == "HTTP/1.0";
      req.path = req.target.substr(0, req.target.find('?'));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!is_token_char(c)) return std::nullopt;  // also refuses folded lines and space before ':'
    if (req.headers.size() >= kMaxHeaders) return std::nullopt;
    req.headers.emplace_back(name, trim(line.substr(colon + 1)));
  }
  if (first) return std::nullopt;
  return req;
}

// A chunked request body, decoded as it arrives.
struct ChunkedBody {
  enum class At { Size, Data, DataEnd, Trailer, Done } at = At::Size;
  std::size_t left = 0;

  enum class Step { More, Done, Bad, TooBig };
  Step feed(std::string& buf, std::string& body, std::size_t max_body, std::size_t max_trailer) {
    for (;;) {
      switch (at) {
        case At::Size:
        case At::Trailer: {
          const std::size_t nl = buf.find('\n');
          if (nl == std::string::npos) {
            const std::size_t bound = at == At::Size ? kMaxChunkLine : max_trailer;
            return buf.size() > bound ? Step::Bad : Step::More;
          }
          std::string_view line(buf.data(), nl);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (at == At::Trailer) {
            const bool end = line.empty();
            buf.erase(0, nl + 1);
            if (end) {
              at = At::Done;
              return Step::Done;
            }
            continue;
          }
          line = trim(line.substr(0, line.find(';')));
          std::size_t size = 0;
          auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
          if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return Step::Bad;
          buf.erase(0, nl + 1);
          if (size > max_body - std::min(max_body, body.size())) return Step::TooBig;
          left = size;
          at = size == 0 ? At::Trailer : At::Data;
          continue;
        }
        case At::Data: {
          const std::size_t take = std::min(left, buf.size());
          body.append(buf, 0, take);
          buf.erase(0, take);
          left -= take;
          if (left > 0) return Step::More;
          at = At::DataEnd;
          continue;
        }
        case At::DataEnd:
          if (buf.starts_with("\r\n")) {
            buf.erase(0, 2);
          } else if (buf.starts_with("\n")) {
            buf.erase(0, 1);
          } else if (buf.empty() || buf == "\r") {
            return Step::More;
          } else {
            return Step::Bad;
          }
          at = At::Size;
          continue;
        case At::Done: return Step::Done;
      }
    }
  }
};

enum class Phase { Head, Body, Busy, Refusing, Closed };
enum class Queue { None, Waiting, Idle };

struct Conn {
  explicit Conn(asio::io_context& io) : sock(io), timer(io) {}
  tcp::socket sock;
  asio::steady_timer timer;
  std::string buf;  // received and not yet consumed
  std::size_t scanned = 0;
  Phase phase = Phase::Head;
  Queue queue = Queue::None;
  std::list<std::shared_ptr<Conn>>::iterator at;
  std::uint64_t epoch = 0;  // bumped at each change of phase: what an older wait finds is stale
  bool admitted_once = false;
  bool keep_alive = true;
  McpHttpRequest req;
  std::size_t body_left = 0;
  std::optional<ChunkedBody> chunked;
  std::size_t drained = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace

std::optional<std::string_view> McpHttpRequest::first(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t McpHttpRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += iequals(h.first, name) ? 1 : 0;
  return n;
}

std::string McpHttpRequest::value(std::string_view name) const { return std::string(first(name).value_or("")); }

struct McpHttpFront::Impl {
  McpHttpOptions opt;
  McpHeadCheck check;
  McpHttpHandler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  std::array<char, 64 * 1024> scratch{};  // the loop's one read buffer
  std::list<ConnPtr> waiting, idle;
  std::unordered_set<ConnPtr> all;
  std::atomic<std::size_t> n_conns{0}, n_waiting{0};
  std::unique_ptr<OnDemandThreadPool> pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<bool> stopped{false};
  std::uint16_t port = 0;

  // --- queues: who is let go first when a budget is full

  void enqueue(const ConnPtr& c, Queue q) {
    dequeue(c);
    auto& list = q == Queue::Waiting ? waiting : idle;
    const std::size_t cap = q == Queue::Waiting ? opt.max_waiting : opt.max_idle;
    while (!list.empty() && list.size() >= cap) let_go(list.front());
    c->queue = q;
    c->at = list.insert(list.end(), c);
    if (q == Queue::Waiting) ++n_waiting;
  }
  void dequeue(const ConnPtr& c) {
    if (c->queue == Queue::None) return;
    (c->queue == Queue::Waiting ? waiting : idle).erase(c->at);
    if (c->queue == Queue::Waiting) --n_waiting;
    c->queue = Queue::None;
  }
  // The oldest connection of a full budget: told so in words when it is still owed an answer
  // (best effort, never waiting on it), then closed.
  void let_go(ConnPtr c) {
    if (c->queue == Queue::Waiting && c->phase == Phase::Head) {
      McpHttpResponse r;
      r.plain(503, "Service Unavailable: too many connections are waiting to send their request");
      const std::string text = head_text(r, false, true) + r.body;
      (void)::send(c->sock.native_handle(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(c);
  }
  bool let_go_oldest_waiting() {
    if (waiting.empty()) return false;
    let_go(waiting.front());
    return true;
  }

  // --- connections

  void accept() {
    auto c = std::make_shared<Conn>(io);
    acceptor.async_accept(c->sock, [this, c](const asio::error_code& ec) {
      if (stopped) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors: the oldest waiting connection goes, and accepting resumes shortly.
        let_go_oldest_waiting();
        accept_retry.expires_after(50ms);
        accept_retry.async_wait([this](const asio::error_code& e) {
          if (!e && !stopped) accept();
        });
        return;
      }
      opened(c);
      accept();
    });
  }

  void opened(const ConnPtr& c) {
    all.insert(c);
    ++n_conns;
    asio::error_code ec;
    c->sock.non_blocking(true, ec);
    c->sock.set_option(tcp::no_delay(true), ec);
    // The descriptors the rest of the program needs come first.
    if (!keep_reserve()) {
      c->phase = Phase::Head;
      c->queue = Queue::None;
      refuse(c, [] {
        McpHttpResponse r;
        r.plain(503, "Service Unavailable: the server is out of connections");
        return r;
      }());
      return;
    }
    read_head(c, opt.head_timeout);
  }

  // Keeps the program's reserve of descriptors whole: when the process holds more than the
  // peers' share, the oldest waiting connections go, as many as it is over by (the rest of the
  // program may have taken descriptors since); false when that was not enough for one more.
  // Counting the descriptors takes a listing of them, too slow for each connection of a flood:
  // a count is good for half the room it found, for a tenth of a second.
  std::size_t room = 0;
  std::chrono::steady_clock::time_point counted{};
  bool keep_reserve() {
    const auto now = std::chrono::steady_clock::now();
    if (room > 0 && now - counted <= 100ms) {
      --room;
      return true;
    }
    rlimit rl{};
    const std::size_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY
                                  ? std::size_t{1} << 20
                                  : static_cast<std::size_t>(rl.rlim_cur);
    const std::size_t taken = mesh_ssh::open_descriptor_count() + mesh_ssh::descriptor_reserve();
    counted = now;
    room = limit > taken ? (limit - taken) / 2 : 0;
    if (limit >= taken) return true;
    for (std::size_t over = taken - limit; over > 0; --over)
      if (!let_go_oldest_waiting()) return false;
    return true;
  }

  void close(const ConnPtr& c) {
    if (c->phase == Phase::Closed) return;
    c->phase = Phase::Closed;
    ++c->epoch;
    dequeue(c);
    asio::error_code ec;
    c->timer.cancel();
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
    if (all.erase(c)) --n_conns;
  }

  void arm(const ConnPtr& c, std::chrono::milliseconds after, void (Impl::*expired)(const ConnPtr&)) {
    c->timer.expires_after(after);
    c->timer.async_wait([this, c, epoch = c->epoch, expired](const asio::error_code& ec) {
      if (!ec && c->epoch == epoch) (this->*expired)(c);
    });
  }

  // Waits until the socket is readable, then reads what is there into `buf` and goes on with
  // `next`; the end of the stream or an error closes the connection.
  void read_more(const ConnPtr& c, void (Impl::*next)(const ConnPtr&)) {
    c->sock.async_wait(tcp::socket::wait_read, [this, c, epoch = c->epoch, next](const asio::error_code& ec) {
      if (c->epoch != epoch || c->phase == Phase::Closed) return;
      if (ec) return close(c);
      asio::error_code rec;
      const std::size_t n = c->sock.read_some(asio::buffer(scratch), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) return read_more(c, next);
      if (rec) return close(c);
      c->buf.append(scratch.data(), n);
      (this->*next)(c);
    });
  }

  // --- the head

  void read_head(const ConnPtr& c, std::chrono::milliseconds timeout) {
    c->phase = Phase::Head;
    ++c->epoch;
    c->req = {};
    c->chunked.reset();
    c->body_left = 0;
    c->scanned = 0;
    enqueue(c, c->admitted_once ? Queue::Idle : Queue::Waiting);
    arm(c, timeout, &Impl::head_expired);
    try_head(c);
  }

  void head_expired(const ConnPtr& c) {
    if (c->buf.empty()) return close(c);  // an idle connection simply ends
    McpHttpResponse r;
    r.plain(408, "Request Timeout: the request head did not arrive in time");
    refuse(c, std::move(r));
  }

  void try_head(const ConnPtr& c) {
    // Empty lines before a request line are ignored (some clients end a body with one).
    std::size_t lead = 0;
    while (lead < c->buf.size() && (c->buf[lead] == '\r' || c->buf[lead] == '\n')) ++lead;
    if (lead > 0) {
      c->buf.erase(0, lead);
      c->scanned = 0;
    }
    const std::size_t end = head_end(c->buf, c->scanned);
    if (end == std::string::npos) {
      if (c->buf.size() > opt.max_head) {
        McpHttpResponse r;
        r.plain(431, "Request Header Fields Too Large: the request head is too long");
        return refuse(c, std::move(r));
      }
      c->scanned = c->buf.size() > 2 ? c->buf.size() - 2 : 0;
      return read_more(c, &Impl::try_head);
    }
    if (end > opt.max_head + 4) {
      McpHttpResponse r;
      r.plain(431, "Request Header Fields Too Large: the request head is too long");
      return refuse(c, std::move(r));
    }
    bool http10 = false;
    auto req = parse_head(std::string_view(c->buf).substr(0, end), &http10);
    c->buf.erase(0, end);
    if (!req) {
      McpHttpResponse r;
      r.plain(400, "Bad Request: malformed request head");
      return refuse(c, std::move(r));
    }
    if (auto refusal = check(*req)) return refuse(c, std::move(*refusal));
    admitted(c, std::move(*req), http10);
  }

  // --- the body of an admitted request

  void admitted(const ConnPtr& c, McpHttpRequest req, bool http10) {
    dequeue(c);
    c->admitted_once = true;
    const auto connection = req.first("Connection");
    c->keep_alive = !http10 && !(connection && iequals(*connection, "close"));
    if (auto te = req.first("Transfer-Encoding")) {
      if (!iequals(*te, "chunked") || req.count("Transfer-Encoding") != 1 || req.first("Content-Length")) {
        McpHttpResponse r;
        r.plain(501, "Not Implemented: only the chunked transfer coding is understood");
        return refuse(c, std::move(r));
      }
      c->chunked.emplace();
    } else if (auto cl = req.first("Content-Length")) {
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      bool same = true;
      for (const auto& [name, value] : req.headers)
        if (iequals(name, "Content-Length") && value != *cl) same = false;
      if (cl->empty() || ec == std::errc::invalid_argument || p != cl->data() + cl->size() || !same) {
        McpHttpResponse r;
        r.plain(400, "Bad Request: malformed Content-Length");
        return refuse(c, std::move(r));
      }
      if (ec == std::errc::result_out_of_range || n > opt.max_body) return refuse(c, too_big());
      c->body_left = n;
    }
    c->req = std::move(req);
    c->phase = Phase::Body;
    ++c->epoch;
    arm(c, opt.body_timeout, &Impl::body_expired);
    const auto expect = c->req.first("Expect");
    if ((c->chunked || c->body_left > 0) && expect && iequals(*expect, "100-continue") && c->buf.empty()) {
      auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(c->sock, asio::buffer(*text),
                        [this, c, text, epoch = c->epoch](const asio::error_code& ec, std::size_t) {
                          if (c->epoch != epoch) return;
                          if (ec) return close(c);
                          try_body(c);
                        });
      return;
    }
    try_body(c);
  }

  McpHttpResponse too_big() const {
    McpHttpResponse r;
    r.plain(413, fmt::format("Payload Too Large: a request body may hold at most {} bytes", opt.max_body));
    return r;
  }

  void body_expired(const ConnPtr& c) {
    McpHttpResponse r;
    r.plain(408, "Request Timeout: the request body did not arrive in time");
    refuse(c, std::move(r));
  }

  void try_body(const ConnPtr& c) {
    if (c->chunked) {
      switch (c->chunked->feed(c->buf, c->req.body, opt.max_body, opt.max_head)) {
        case ChunkedBody::Step::More: return read_more(c, &Impl::try_body);
        case ChunkedBody::Step::Bad: {
          McpHttpResponse r;
          r.plain(400, "Bad Request: malformed chunked body");
          return refuse(c, std::move(r));
        }
        case ChunkedBody::Step::TooBig: return refuse(c, too_big());
        case ChunkedBody::Step::Done: return dispatch(c);
      }
    }
    const std::size_t take = std::min(c->body_left, c->buf.size());
    c->req.body.append(c->buf, 0, take);
    c->buf.erase(0, take);
    c->body_left -= take;
    if (c->body_left > 0) return read_more(c, &Impl::try_body);
    dispatch(c);
  }

  // --- handling, on a worker

  void dispatch(const ConnPtr& c) {
    if (stopped) return close(c);
    c->phase = Phase::Busy;
    ++c->epoch;
    c->timer.cancel();
    pool->enqueue([this, c] {
      McpHttpResponse res;
      try {
        handler(c->req, res);
      } catch (const std::exception& e) {
        res = {};
        res.plain(500, fmt::format("Internal Server Error: {}", e.what()));
      }
      const bool written = respond(c->sock.native_handle(), res, !c->keep_alive);
      asio::post(io, [this, c, written] {
        if (c->phase != Phase::Busy) return;
        if (written && c->keep_alive && !stopped) return read_head(c, opt.idle_timeout);
        close(c);
      });
    });
  }

  // Writes all of `data`, waiting while the client reads; false when it has gone or has read
  // nothing for the write timeout.
  bool send_all(int fd, std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(opt.write_timeout.count()));
        if (r == 0 || (r < 0 && errno != EINTR)) return false;
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  bool respond(int fd, const McpHttpResponse& res, bool close_after) const {
    if (!res.stream) return send_all(fd, head_text(res, false, close_after) + res.body);
    if (!send_all(fd, head_text(res, true, close_after))) return false;
    bool alive = true;
    res.stream([&](std::string_view data) {
      if (!alive || data.empty()) return alive;
      alive = send_all(fd, fmt::format("{:x}\r\n", data.size())) && send_all(fd, data) && send_all(fd, "\r\n");
      return alive;
    });
    return alive && send_all(fd, "0\r\n\r\n");
  }

  // --- refusals

  // Answers at once and closes: the rest of the request is read, up to a small bound and for
  // a short while, only so that the client reads the answer rather than a reset.
  void refuse(const ConnPtr& c, McpHttpResponse r) {
    if (c->phase == Phase::Closed) return;
    if (c->queue == Queue::Idle || c->phase != Phase::Head) enqueue(c, Queue::Waiting);
    c->phase = Phase::Refusing;
    ++c->epoch;
    c->buf.clear();
    c->buf.shrink_to_fit();
    c->drained = 0;
    arm(c, std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime), &Impl::close_conn);
    auto text = std::make_shared<std::string>(head_text(r, false, true) + r.body);
    asio::async_write(c->sock, asio::buffer(*text),
                      [this, c, text, epoch = c->epoch](const asio::error_code& ec, std::size_t) {
                        if (c->epoch != epoch) return;
                        if (ec) return close(c);
                        asio::error_code ignored;
                        c->sock.shutdown(tcp::socket::shutdown_send, ignored);
                        drain(c);
                      });
  }
  void close_conn(const ConnPtr& c) { close(c); }

  void drain(const ConnPtr& c) {
    c->sock.async_wait(tcp::socket::wait_read, [this, c, epoch = c->epoch](const asio::error_code& ec) {
      if (c->epoch != epoch) return;
      if (ec) return close(c);
      asio::error_code rec;
      const std::size_t n = c->sock.read_some(asio::buffer(scratch), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) return drain(c);
      c->drained += n;
      if (rec || c->drained >= kDrainBytes) return close(c);
      drain(c);
    });
  }
};

Result<std::unique_ptr<McpHttpFront>> McpHttpFront::start(McpHttpOptions options, McpHeadCheck check,
                                                          McpHttpHandler handler) {
  auto impl = std::make_shared<Impl>();
  impl->opt = options;
  impl->check = std::move(check);
  impl->handler = std::move(handler);
  asio::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  if (impl->acceptor.open(at.protocol(), ec); ec) return failf("bind 127.0.0.1: {}", ec.message());
  // No SO_REUSEADDR: the port is the system's pick, and another process's socket is never shared.
  if (impl->acceptor.bind(at, ec); ec) return failf("bind 127.0.0.1: {}", ec.message());
  if (impl->acceptor.listen(options.backlog, ec); ec) return failf("listen 127.0.0.1: {}", ec.message());
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return failf("local address: {}", ec.message());
  impl->port = local.port();
  impl->pool = std::make_unique<OnDemandThreadPool>(options.threads);
  impl->work.emplace(impl->io.get_executor());
  impl->accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<McpHttpFront>(new McpHttpFront(std::move(impl)));
}

McpHttpFront::~McpHttpFront() { stop(); }

std::uint16_t McpHttpFront::port() const { return impl_->port; }
std::size_t McpHttpFront::connections() const { return impl_->n_conns.load(); }
std::size_t McpHttpFront::waiting() const { return impl_->n_waiting.load(); }

void McpHttpFront::stop() {
  Impl* s = impl_.get();
  if (s->stopped.exchange(true)) return;
  // Ends what the loop holds; a connection a worker is answering is shut so that its writes
  // fail at once, and the worker hands it back to be closed. Once this has run, nothing more
  // is handed to the workers.
  std::promise<void> quiet;
  asio::post(s->io, [s, &quiet] {
    asio::error_code ec;
    s->acceptor.close(ec);
    s->accept_retry.cancel();
    std::vector<ConnPtr> conns(s->all.begin(), s->all.end());
    for (const auto& c : conns) {
      if (c->phase == Phase::Busy)
        ::shutdown(c->sock.native_handle(), SHUT_RDWR);
      else
        s->close(c);
    }
    quiet.set_value();
  });
  quiet.get_future().wait();
  s->pool->shutdown();
  asio::post(s->io, [s] {
    std::vector<ConnPtr> conns(s->all.begin(), s->all.end());
    for (const auto& c : conns) s->close(c);
    s->work.reset();
  });
  if (s->thread.joinable()) s->thread.join();
}

}  // namespace kt

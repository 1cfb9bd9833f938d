#include "app/services/proxy/local_proxy.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <list>
#include <map>
#include <optional>
#include <set>

#include "app/services/ssh/ssh_service_dial.hpp"
#include "kt/os_error.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// TRY for coroutines, as a statement.
#define CO_TRY(expr) \
  if (auto co_try_r_ = (expr); !co_try_r_) co_return std::unexpected(std::move(co_try_r_).error())

namespace {

constexpr std::size_t kSpliceBuffer = 8192;
// A connection whose reads fill its buffer moves bulk: a larger one takes fewer passes of the
// loop a byte (idle connections keep the small one).
constexpr std::size_t kBulkSpliceBuffer = 65536;
constexpr std::size_t kHttpChunk = 4096;

std::string io_text(const std::error_code& ec) {
  if (ec == asio::error::eof) return "unexpected end of file";
  return ec.category() == asio::system_category() ? os_error(ec.value()) : ec.message();
}

std::size_t open_descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  std::size_t n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // the directory's own
}

// Whether one more connection (its client, already open, and its upstream) would leave the
// process fewer than `reserve` free descriptors. Counting lists /proc/self/fd, which costs far
// more than an accept once many are open, so it is done again only when the connections since
// the last count (two descriptors each) could have used up the room beyond a slack, or after
// some time for the rest of the app; once room runs low, at every connection.
class DescriptorBudget {
 public:
  bool short_of(std::size_t reserve) {
    constexpr std::size_t kSlack = 256;
    constexpr auto kRecountAfter = std::chrono::milliseconds(250);  // for the rest of the app
    const auto now = std::chrono::steady_clock::now();
    if (spare_ >= kSlack + 2 * (since_ + 1) && now - counted_at_ < kRecountAfter) {
      ++since_;
      return false;
    }
    since_ = 0;
    counted_at_ = now;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
      spare_ = SIZE_MAX;
      return false;
    }
    const std::size_t need = open_descriptors() + 1 + reserve;
    const auto limit = static_cast<std::size_t>(lim.rlim_cur);
    spare_ = need < limit ? limit - need : 0;
    return need > limit;
  }

 private:
  std::size_t spare_ = 0;
  std::size_t since_ = 0;
  std::chrono::steady_clock::time_point counted_at_{};
};

// A routing error that is the refusal of a destination on this machine.
bool refused_as_this_machine(const Error& e) { return e.message.find(kThisMachineRefused) != std::string::npos; }

}  // namespace

struct ProxyConn;
// Handshakes still running, the one that has gone longest without a byte from its client first.
using QuietHandshakes = std::list<ProxyConn*>;

// One accepted client and what it is joined to. Loop thread only.
struct ProxyConn {
  ProxyConn(tcp::socket s, ClientScope sc, asio::ip::address from)
      : client(std::move(s)), scope(sc), source(std::move(from)) {}
  tcp::socket client;
  EgressStream upstream;
  ClientScope scope;
  asio::ip::address source;
  bool aborted = false;
  std::shared_ptr<OpenReply> open_reply;  // while the upstream opens
  OpenCancel routing;                     // ends a direct connect under way
  // While the handshake runs: when it must be done, and the connection's places in the run's
  // lists; the time limit ends with the request, the places once the upstream is open.
  bool in_handshake = false, before_request = false;
  std::chrono::steady_clock::time_point handshake_until{};
  std::list<ProxyConn*>::iterator handshake_slot{};
  QuietHandshakes::iterator quiet_slot{}, quiet_from_source_slot{};
  std::map<asio::ip::address, QuietHandshakes>::iterator source_handshakes{};
  // Once one direction of the tunnel has ended: when the other last moved bytes, and the timer
  // that closes both once it has been quiet for the linger.
  int directions_ended = 0;
  bool lingering = false;
  std::chrono::steady_clock::time_point last_moved{};
  std::optional<asio::steady_timer> linger;

  void abort() {
    aborted = true;
    if (open_reply) open_reply->fd = -1;
    routing.cancel();
    std::error_code ignored;
    client.close(ignored);
    if (upstream) upstream->close();
    if (linger) linger->cancel();
  }
};

// The run's connections, found also by a bare pointer.
struct ByConn {
  using is_transparent = void;
  static const ProxyConn* at(const ProxyConn* c) { return c; }
  static const ProxyConn* at(const std::shared_ptr<ProxyConn>& c) { return c.get(); }
  bool operator()(const auto& a, const auto& b) const { return std::less<const ProxyConn*>()(at(a), at(b)); }
};

namespace {
class HandshakeReader;
}  // namespace

struct ProxyRun : std::enable_shared_from_this<ProxyRun> {
  explicit ProxyRun(asio::io_context& loop) : io(loop), acceptor(loop), handshake_timer(std::in_place, loop) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  // Clients whose request is not complete yet, oldest first (all have the same limit), and the
  // one timer that drops the overdue: a timer of each connection's own cost it a wait and a
  // cancel. The timer goes at stop, on the loop, as the loop may be gone before the run.
  std::list<ProxyConn*> handshakes;
  std::optional<asio::steady_timer> handshake_timer;
  bool handshake_timer_armed = false;
  // Clients with no upstream yet (the handshake, then the routing) by how long they have been
  // quiet: all of them, and per source. When a newcomer finds no room, the quietest gives way: a
  // client whose handshake moves is never the quietest for long, and a flood of stalled ones only
  // takes its own places.
  QuietHandshakes quiet_handshakes;
  std::map<asio::ip::address, QuietHandshakes> quiet_by_source;
  std::uint64_t dropped_for_room = 0;  // since the last warning
  std::chrono::steady_clock::time_point room_warned_at{};
  std::shared_ptr<const Egress> egress;
  std::optional<ProxyAuth> auth;
  std::shared_ptr<Stats> stats;
  std::shared_ptr<const RuleRouter> router;
  ProxyOptions options;
  std::set<std::shared_ptr<ProxyConn>, ByConn> conns;
  bool stopping = false;
  bool short_of_descriptors = false;
  DescriptorBudget descriptors;
  // The accept loop and the connection tasks still running; counted up before each is
  // spawned, so that stop() never sees none while one is on its way.
  std::atomic<int> live_tasks{0};
  struct TaskEnd {
    std::atomic<int>& n;
    ~TaskEnd() { n.fetch_sub(1); }
  };

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> connection_task(std::shared_ptr<ProxyConn> c, tcp::endpoint peer);
  asio::awaitable<Status> handle_conn(std::shared_ptr<ProxyConn> c);
  asio::awaitable<Status> handle_socks5(std::shared_ptr<ProxyConn> c, HandshakeReader& in);
  asio::awaitable<Status> handle_http(std::shared_ptr<ProxyConn> c, HandshakeReader& in);
  asio::awaitable<void> splice_with_prefix(std::shared_ptr<ProxyConn> c, std::string prefix);

  void start_handshake(ProxyConn& c);
  void handshake_moved(ProxyConn& c);
  void request_complete(ProxyConn& c);
  void end_handshake(ProxyConn& c);
  void drop_handshake(ProxyConn& c);
  asio::awaitable<Result<EgressStream>> open_upstream(ProxyConn& c, std::string host, std::uint16_t port,
                                                      std::shared_ptr<OpenReply> reply = nullptr);
  bool make_room(const asio::ip::address& from);
  void arm_handshake_timer();
  void direction_ended(const std::shared_ptr<ProxyConn>& c);
  void arm_linger(const std::shared_ptr<ProxyConn>& c);
};

namespace {

std::error_code last_error() { return {errno, asio::system_category()}; }
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// One receive or send without waiting: an asio operation that completes at once still costs a
// pass of the loop before the coroutine goes on. What the socket gave or took (the end of the
// stream and errors in `ec`), or nothing when it has no bytes or no room now.
std::optional<std::size_t> receive_now(tcp::socket& s, asio::mutable_buffer b, std::error_code& ec) {
  ssize_t n = ::recv(s.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) {
    ec = asio::error::eof;
    return 0;
  }
  if (!would_block(errno)) {
    ec = last_error();
    return 0;
  }
  return std::nullopt;
}

std::optional<std::size_t> send_now(tcp::socket& s, asio::const_buffer b, std::error_code& ec) {
  ssize_t n = ::send(s.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0 && !would_block(errno)) {
    ec = last_error();
    return 0;
  }
  return std::nullopt;
}

// One receive, straight from the socket when bytes are likely waiting there. Otherwise, or
// when none were, through the loop.
asio::awaitable<std::size_t> receive(tcp::socket& s, asio::mutable_buffer b, bool try_now, std::error_code& ec) {
  if (try_now)
    if (auto n = receive_now(s, b, ec)) co_return *n;
  co_return co_await s.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
}

// One send, straight into the socket when it has room (it nearly always has), else through the
// loop.
asio::awaitable<std::size_t> send_some(tcp::socket& s, asio::const_buffer b, std::error_code& ec) {
  if (auto n = send_now(s, b, ec)) co_return *n;
  co_return co_await s.async_write_some(b, asio::redirect_error(asio::use_awaitable, ec));
}

// Small replies nearly always fit the socket at once.
asio::awaitable<Status> write_all(tcp::socket& s, std::string_view bytes) {
  if (bytes.empty()) co_return ok();
  std::error_code ec;
  if (auto n = send_now(s, asio::buffer(bytes), ec)) {
    if (ec) co_return fail(io_text(ec));
    bytes.remove_prefix(*n);
  }
  if (bytes.empty()) co_return ok();
  co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_text(ec));
  co_return ok();
}

// The handshake as each receive brings it (a client sends its greeting and request together),
// rather than one receive and one turn of the loop per field; bytes already on the socket are
// read without waiting. What arrives past the request goes upstream ahead of the rest.
// A reply may be held to go with the next one in one write (a client that sent its request with
// its greeting gets the method choice with the answer); what is held is sent before any wait on
// the client, which may be waiting for it.
class HandshakeReader {
 public:
  HandshakeReader(ProxyRun& run, ProxyConn& c) : run_(run), c_(c), s_(c.client) {}

  // At least one byte more into what is held (at most `at_most`); the end of the stream is
  // asio::error::eof.
  asio::awaitable<std::error_code> fill(std::size_t at_most = 512) {
    const std::size_t old = buf_.size();
    buf_.resize(old + at_most);
    const auto into = asio::buffer(buf_.data() + old, at_most);
    std::error_code ec;
    std::optional<std::size_t> got = receive_now(s_, into, ec);
    if (!got) {
      // Nothing there yet: the client may be waiting for what is held before it sends more.
      if (co_await flush())
        got = co_await receive(s_, into, false, ec);
      else
        ec = asio::error::broken_pipe;
    }
    buf_.resize(old + got.value_or(0));
    if (got.value_or(0) > 0) run_.handshake_moved(c_);
    co_return ec;
  }

  asio::awaitable<Status> read_exact(std::string& out, std::size_t n) {
    while (buf_.size() - off_ < n) {
      if (auto ec = co_await fill(); ec) co_return fail(io_text(ec));
    }
    out.assign(buf_, off_, n);
    off_ += n;
    co_return ok();
  }
  std::string_view held() const { return std::string_view(buf_).substr(off_); }
  std::string rest() const { return buf_.substr(off_); }

  void hold_reply(std::string_view bytes) { reply_.append(bytes); }
  const std::string& held_reply() const { return reply_; }
  void drop_held_reply() { reply_.clear(); }
  // What is held, then `bytes`.
  asio::awaitable<Status> send(std::string_view bytes) {
    if (reply_.empty() && bytes.empty()) co_return ok();
    if (reply_.empty()) co_return co_await write_all(s_, bytes);
    reply_.append(bytes);
    std::string all = std::exchange(reply_, {});
    co_return co_await write_all(s_, all);
  }
  asio::awaitable<Status> flush() { co_return co_await send({}); }

 private:
  ProxyRun& run_;
  ProxyConn& c_;
  tcp::socket& s_;
  std::string buf_;
  std::size_t off_ = 0;
  std::string reply_;
};

// The success reply of an upstream about to open, for the exit to write when it learns of the
// open; the client's socket closing takes it back.
std::shared_ptr<OpenReply> open_reply_for(ProxyConn& c, std::string bytes) {
  c.open_reply = std::make_shared<OpenReply>(OpenReply{c.client.native_handle(), std::move(bytes), 0});
  return c.open_reply;
}

std::string_view unsent(const OpenReply& r) { return std::string_view(r.bytes).substr(r.sent); }

asio::awaitable<Status> write_upstream(EgressIo& up, std::string_view bytes) {
  std::error_code ec;
  while (!bytes.empty()) {
    std::size_t n = co_await up.write_some(asio::buffer(bytes), ec);
    if (ec) co_return fail(io_text(ec));
    if (n == 0) co_return fail("write zero");
    bytes.remove_prefix(n);
  }
  co_return ok();
}

}  // namespace

asio::awaitable<void> ProxyRun::accept_loop() {
  auto self = shared_from_this();
  TaskEnd end{live_tasks};
  for (;;) {
    std::error_code ec;
    tcp::endpoint peer;
    tcp::socket sock = co_await acceptor.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
    if (stopping) break;
    if (ec) {
      LOG_WARN("{} proxy accept error:{}", "[VPN]", io_text(ec));
      asio::steady_timer pause(io, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping) break;
      continue;
    }
    // The cap alone is never reached before the process runs out of descriptors, and every
    // other part of the app needs some too.
    if (descriptors.short_of(options.descriptor_reserve)) {
      if (!short_of_descriptors)
        LOG_WARN("{} proxy descriptor reserve reached connections:{} refusing from:{}:{}", "[VPN]", conns.size(),
                 peer.address().to_string(), peer.port());
      short_of_descriptors = true;
      continue;  // the socket closes here
    }
    if (short_of_descriptors) LOG_INFO("{} proxy descriptors free again connections:{}", "[VPN]", conns.size());
    short_of_descriptors = false;
    if (!make_room(peer.address())) {
      LOG_WARN("{} proxy connection cap reached:{} refused from:{}:{}", "[VPN]", options.max_connections,
               peer.address().to_string(), peer.port());
      continue;
    }
    // Replies are small and each waits on the one before (handshake, then the first bytes back).
    sock.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<ProxyConn>(
        std::move(sock), is_this_machine(peer.address()) ? ClientScope::Loopback : ClientScope::Remote, peer.address());
    conns.insert(c);
    // A client that stalls before its request is complete loses its place.
    start_handshake(*c);
    live_tasks.fetch_add(1);
    asio::co_spawn(io, connection_task(c, peer), asio::detached);
  }
  LOG_INFO("{} proxy listener stopped", "[VPN]");
  std::error_code ignored;
  acceptor.close(ignored);
}

asio::awaitable<void> ProxyRun::connection_task(std::shared_ptr<ProxyConn> c, tcp::endpoint peer) {
  auto self = shared_from_this();
  TaskEnd end{live_tasks};
  ConnGuard guard(stats);
  Status r = co_await handle_conn(c);
  bool cancelled = stopping;
  if (!r && !cancelled) {
    LOG_DEBUG("{} proxy conn from:{}:{} ended:{}", "[VPN]", peer.address().to_string(), peer.port(), r.error().message);
  }
  end_handshake(*c);
  c->abort();
  c->upstream.reset();
  c->linger.reset();
  conns.erase(c);
}

void ProxyRun::start_handshake(ProxyConn& c) {
  c.handshake_until = std::chrono::steady_clock::now() + options.handshake_limit;
  c.handshake_slot = handshakes.insert(handshakes.end(), &c);
  c.quiet_slot = quiet_handshakes.insert(quiet_handshakes.end(), &c);
  c.source_handshakes = quiet_by_source.try_emplace(c.source).first;
  auto& from_source = c.source_handshakes->second;
  c.quiet_from_source_slot = from_source.insert(from_source.end(), &c);
  c.in_handshake = c.before_request = true;
  if (!handshake_timer_armed) arm_handshake_timer();
}

// Bytes came from the client: it is now the least quiet.
void ProxyRun::handshake_moved(ProxyConn& c) {
  if (!c.in_handshake) return;
  quiet_handshakes.splice(quiet_handshakes.end(), quiet_handshakes, c.quiet_slot);
  auto& from_source = c.source_handshakes->second;
  from_source.splice(from_source.end(), from_source, c.quiet_from_source_slot);
}

void ProxyRun::request_complete(ProxyConn& c) {
  if (!c.before_request) return;
  c.before_request = false;
  handshakes.erase(c.handshake_slot);
}

void ProxyRun::end_handshake(ProxyConn& c) {
  request_complete(c);
  if (!c.in_handshake) return;
  c.in_handshake = false;
  quiet_handshakes.erase(c.quiet_slot);
  c.source_handshakes->second.erase(c.quiet_from_source_slot);
  if (c.source_handshakes->second.empty()) quiet_by_source.erase(c.source_handshakes);
}

// Its place is free at once; the task ends at its next wait.
void ProxyRun::drop_handshake(ProxyConn& c) {
  end_handshake(c);
  c.abort();
  if (auto it = conns.find(&c); it != conns.end()) conns.erase(it);
}

// Room for one more client from `from`. The quietest handshake gives way when that source has
// its share of handshakes, when all sources together have theirs, or at the cap; false only
// when tunnels alone fill the cap.
bool ProxyRun::make_room(const asio::ip::address& from) {
  ProxyConn* quietest = nullptr;
  auto same = quiet_by_source.find(from);
  if (same != quiet_by_source.end() && same->second.size() >= options.max_handshakes_per_source)
    quietest = same->second.front();
  else if (!quiet_handshakes.empty() &&
           (quiet_handshakes.size() >= options.max_handshakes || conns.size() >= options.max_connections))
    quietest = quiet_handshakes.front();
  if (!quietest) return conns.size() < options.max_connections;
  ++dropped_for_room;
  const auto now = std::chrono::steady_clock::now();
  if (now - room_warned_at >= std::chrono::seconds(10)) {
    LOG_WARN("{} proxy handshakes at their limit: {} quiet ones dropped for newer clients, the last from:{}", "[VPN]",
             dropped_for_room, quietest->source.to_string());
    room_warned_at = now;
    dropped_for_room = 0;
  }
  drop_handshake(*quietest);
  return true;
}

// Set for the oldest handshake; one that ended before its time leaves the timer to find the
// next when it fires.
void ProxyRun::arm_handshake_timer() {
  if (handshakes.empty() || stopping) return;
  handshake_timer_armed = true;
  handshake_timer->expires_at(handshakes.front()->handshake_until);
  handshake_timer->async_wait([self = shared_from_this()](std::error_code ec) {
    self->handshake_timer_armed = false;
    if (ec) return;
    const auto now = std::chrono::steady_clock::now();
    while (!self->handshakes.empty() && self->handshakes.front()->handshake_until <= now)
      self->drop_handshake(*self->handshakes.front());
    self->arm_handshake_timer();
  });
}

asio::awaitable<Status> ProxyRun::handle_conn(std::shared_ptr<ProxyConn> c) {
  HandshakeReader in(*this, *c);
  if (auto ec = co_await in.fill(); ec) {
    if (ec == asio::error::eof) co_return ok();
    co_return failf("read failed: {}", io_text(ec));
  }
  const auto first = static_cast<std::uint8_t>(in.held()[0]);
  Status r = ok();
  switch (sniff_protocol(first)) {
    case SniffedProtocol::Socks5: r = co_await handle_socks5(c, in); break;
    case SniffedProtocol::Http: r = co_await handle_http(c, in); break;
    case SniffedProtocol::Unknown: LOG_DEBUG("{} proxy unknown first byte:{:#x}", "[VPN]", first); break;
  }
  // A reply still held (the handshake ended before the next one) is the client's all the same.
  (void)co_await in.flush();
  co_return r;
}

asio::awaitable<Status> ProxyRun::handle_socks5(std::shared_ptr<ProxyConn> c, HandshakeReader& in) {
  auto& s = c->client;
  std::string buf;
  CO_TRY(co_await in.read_exact(buf, 2));
  std::string methods;
  CO_TRY(co_await in.read_exact(methods, static_cast<unsigned char>(buf[1])));
  std::uint8_t method = select_socks_method(auth.has_value(), methods);
  std::string choice{'\x05', static_cast<char>(method)};
  if (method == 0xFF) {
    (void)co_await in.send(choice);
    co_return fail("no acceptable socks auth method");
  }
  // The choice goes with the next reply; a client that waits for it before going on gets it
  // as soon as the proxy waits for more.
  in.hold_reply(choice);
  if (method == 0x02) {
    CO_TRY(co_await in.read_exact(buf, 1));
    if (buf[0] != 0x01) co_return fail("bad userpass version");
    std::string user, pass;
    CO_TRY(co_await in.read_exact(buf, 1));
    CO_TRY(co_await in.read_exact(user, static_cast<unsigned char>(buf[0])));
    CO_TRY(co_await in.read_exact(buf, 1));
    CO_TRY(co_await in.read_exact(pass, static_cast<unsigned char>(buf[0])));
    if (!utf8::is_valid(user)) co_return fail("bad username utf8");
    if (!utf8::is_valid(pass)) co_return fail("bad password utf8");
    if (!auth->matches(user, pass)) {
      (void)co_await in.send(std::string_view("\x01\x01", 2));
      co_return fail("socks auth failed");
    }
    in.hold_reply(std::string_view("\x01\x00", 2));
  }
  std::string head;
  CO_TRY(co_await in.read_exact(head, 4));
  auto cmd = static_cast<std::uint8_t>(head[1]);
  auto atyp = static_cast<std::uint8_t>(head[3]);
  std::string addr;
  if (atyp == 0x01) {
    CO_TRY(co_await in.read_exact(addr, 4));
  } else if (atyp == 0x03) {
    CO_TRY(co_await in.read_exact(buf, 1));
    CO_TRY(co_await in.read_exact(addr, static_cast<unsigned char>(buf[0])));
  } else if (atyp == 0x04) {
    CO_TRY(co_await in.read_exact(addr, 16));
  } else {
    (void)co_await in.send(socks_reply(0x08));
    co_return failf("unsupported ATYP {:#x}", atyp);
  }
  CO_TRY(co_await in.read_exact(buf, 2));
  auto port = static_cast<std::uint16_t>(static_cast<unsigned char>(buf[0]) << 8 | static_cast<unsigned char>(buf[1]));
  if (cmd != 0x01) {
    (void)co_await in.send(socks_reply(0x07));
    co_return failf("unsupported SOCKS cmd {:#x}", cmd);
  }
  auto host = socks_addr_to_host(atyp, addr);
  if (!host) {
    (void)co_await in.send(socks_reply(0x01));
    co_return std::unexpected(host.error());
  }
  auto reply = open_reply_for(*c, in.held_reply() + socks_reply(0x00));
  auto up = co_await open_upstream(*c, *host, port, reply);
  c->open_reply.reset();
  if (c->aborted) co_return ok();
  if (!up) {
    // 2: not allowed by the rule set.
    (void)co_await in.send(socks_reply(refused_as_this_machine(up.error()) ? 0x02 : 0x04));
    co_return std::unexpected(up.error());
  }
  in.drop_held_reply();
  c->upstream = std::move(*up);
  (void)co_await write_all(s, unsent(*reply));
  co_await splice_with_prefix(c, in.rest());
  co_return ok();
}

asio::awaitable<Status> ProxyRun::handle_http(std::shared_ptr<ProxyConn> c, HandshakeReader& in) {
  auto& s = c->client;
  std::size_t end = 0;
  // Only new bytes are searched for the end, and the head is read again only once a line has
  // ended, so that a head dripped a byte at a time costs little more than one sent whole.
  std::size_t seen = 0;
  for (;;) {
    const std::string_view held = in.held();
    const std::size_t from = seen > 3 ? seen - 3 : 0;
    if (auto e = find_head_end(held.substr(from))) {
      end = from + *e;
      break;
    }
    // A line has ended: what can no longer become a head (a bare line feed never ends one) is
    // answered now.
    if (held.find('\n', seen) != std::string_view::npos) {
      if (auto fault = http_head_fault(held)) {
        (void)co_await write_all(s, http_reply::kBadRequest);
        co_return std::unexpected(std::move(*fault));
      }
    }
    seen = held.size();
    if (held.size() > kHttpHeadLimit) {
      (void)co_await write_all(s, http_reply::kTooLarge);
      co_return fail("http head too large");
    }
    if (auto ec = co_await in.fill(kHttpChunk); ec) {
      if (ec == asio::error::eof) co_return fail("client closed before full http head");
      co_return fail(io_text(ec));
    }
  }
  const std::string head = in.rest();
  std::optional<std::string> token;
  if (auth) token = expected_basic(*auth);
  auto parsed = parse_http_head(std::string_view(head).substr(0, end), token);
  if (!parsed) {
    if (parsed.error().message == kAuthRequiredError) {
      (void)co_await write_all(s, http_reply::kAuthRequired);
      co_return fail("http proxy auth required");
    }
    (void)co_await write_all(s, http_reply::kBadRequest);
    co_return std::unexpected(parsed.error());
  }
  std::string rest = head.substr(end);
  if (auto* conn = std::get_if<HttpConnect>(&*parsed)) {
    auto reply = open_reply_for(*c, std::string(http_reply::kEstablished));
    auto up = co_await open_upstream(*c, conn->host, conn->port, reply);
    c->open_reply.reset();
    if (c->aborted) co_return ok();
    if (!up) {
      (void)co_await write_all(s,
                               refused_as_this_machine(up.error()) ? http_reply::kForbidden : http_reply::kBadGateway);
      co_return std::unexpected(up.error());
    }
    c->upstream = std::move(*up);
    if (auto w = co_await write_all(s, unsent(*reply)); !w) co_return w;
    co_await splice_with_prefix(c, std::move(rest));
    co_return ok();
  }
  auto& fwd = std::get<HttpForward>(*parsed);
  auto up = co_await open_upstream(*c, fwd.host, fwd.port);
  if (c->aborted) co_return ok();
  if (!up) {
    (void)co_await write_all(s, refused_as_this_machine(up.error()) ? http_reply::kForbidden : http_reply::kBadGateway);
    co_return std::unexpected(up.error());
  }
  c->upstream = std::move(*up);
  co_await splice_with_prefix(c, fwd.head + rest);
  co_return ok();
}

// The client has said all it needs to: its time limit is met, and the routing has limits of its
// own. Until the upstream is open it still gives way to newcomers, so that requests towards a
// target that never answers cannot fill the cap either.
asio::awaitable<Result<EgressStream>> ProxyRun::open_upstream(ProxyConn& c, std::string host, std::uint16_t port,
                                                              std::shared_ptr<OpenReply> reply) {
  request_complete(c);
  // A client dropped meanwhile cancels a direct connect, rather than leave one that may take
  // minutes holding its descriptor.
  auto up = co_await open_routed(egress, router, std::move(host), port, c.scope, std::move(reply), &c.routing);
  end_handshake(c);
  co_return up;
}

asio::awaitable<void> ProxyRun::splice_with_prefix(std::shared_ptr<ProxyConn> c, std::string prefix) {
  if (!prefix.empty()) {
    if (!co_await write_upstream(*c->upstream, prefix)) co_return;
    stats->bytes_up.fetch_add(prefix.size());
  }
  auto st = stats;
  c->upstream->deliver_to(c->client.native_handle(), std::shared_ptr<std::atomic<std::uint64_t>>(st, &st->bytes_down));
  auto client_to_up = [this, c, st]() -> asio::awaitable<void> {
    std::vector<char> buf(kSpliceBuffer);
    // The client answers the reply at once, and a read that filled the buffer leaves more.
    bool likely_waiting = true;
    for (;;) {
      std::error_code ec;
      std::size_t n = co_await receive(c->client, asio::buffer(buf), likely_waiting, ec);
      if (ec == asio::error::eof) {
        ec.clear();
        co_await c->upstream->flush(ec);
        if (!ec) co_await c->upstream->shutdown_write(ec);
        if (ec) c->abort();
        direction_ended(c);
        co_return;
      }
      if (ec) {
        c->abort();
        co_return;
      }
      if (c->lingering) c->last_moved = std::chrono::steady_clock::now();
      st->bytes_up.fetch_add(n);
      if (!co_await write_upstream(*c->upstream, std::string_view(buf.data(), n))) {
        c->abort();
        co_return;
      }
      likely_waiting = n == buf.size();
      if (n == buf.size() && buf.size() < kBulkSpliceBuffer) buf.resize(kBulkSpliceBuffer);
    }
  };
  auto up_to_client = [this, c, st]() -> asio::awaitable<void> {
    std::vector<char> buf(kSpliceBuffer);
    for (;;) {
      std::error_code ec;
      std::size_t n = co_await c->upstream->read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof) {
        ec.clear();
        c->client.shutdown(asio::socket_base::shutdown_send, ec);
        if (ec) c->abort();
        direction_ended(c);
        co_return;
      }
      if (ec) {
        c->abort();
        co_return;
      }
      if (c->lingering) c->last_moved = std::chrono::steady_clock::now();
      std::size_t off = 0;
      while (off < n) {
        std::size_t w = co_await send_some(c->client, asio::buffer(buf.data() + off, n - off), ec);
        if (ec || w == 0) {
          c->abort();
          co_return;
        }
        st->bytes_down.fetch_add(w);
        off += w;
      }
      if (n == buf.size() && buf.size() < kBulkSpliceBuffer) buf.resize(kBulkSpliceBuffer);
    }
  };
  co_await (client_to_up() && up_to_client());
}

// The other direction goes on while it moves bytes; quiet for the linger, both close, so that a
// peer gone for good (a client that closed towards a target that never answers) frees its place.
void ProxyRun::direction_ended(const std::shared_ptr<ProxyConn>& c) {
  if (c->aborted || ++c->directions_ended > 1) return;
  // Bytes handed straight to the client would not be seen moving.
  c->upstream->deliver_to(-1, nullptr);
  c->lingering = true;
  c->last_moved = std::chrono::steady_clock::now();
  c->linger.emplace(io);
  arm_linger(c);
}

void ProxyRun::arm_linger(const std::shared_ptr<ProxyConn>& c) {
  c->linger->expires_at(c->last_moved + options.half_close_linger);
  c->linger->async_wait([self = shared_from_this(), weak = std::weak_ptr<ProxyConn>(c)](std::error_code ec) {
    auto conn = weak.lock();
    if (ec || !conn || conn->aborted) return;
    if (std::chrono::steady_clock::now() - conn->last_moved >= self->options.half_close_linger)
      conn->abort();
    else
      self->arm_linger(conn);
  });
}

// ---- LocalProxy ---------------------------------------------------------------------------------

namespace {
bool is_loopback(const asio::ip::address& a) { return a.is_loopback(); }
}  // namespace

std::string open_proxy_refusal(const std::string& listen_host) {
  return fmt::format(
      "the proxy would be open to the network on {}; set a proxy username and password to listen there", listen_host);
}

Result<std::unique_ptr<LocalProxy>> LocalProxy::start(const std::string& listen_host, std::uint16_t port,
                                                      std::shared_ptr<const Egress> egress,
                                                      std::optional<ProxyAuth> auth, std::shared_ptr<Stats> stats,
                                                      std::shared_ptr<const RuleRouter> router, ProxyOptions options) {
  std::error_code ec;
  auto addr = asio::ip::make_address(listen_host, ec);
  if (ec) return failf("bind {}:{} failed: {}", listen_host, port, "not an IP address");
  if (!is_loopback(addr) && !auth) return fail(open_proxy_refusal(listen_host));
  // On the exit's own loop when it has one: its sessions are then reached without a hop.
  std::shared_ptr<ProxyLoop> loop = egress && egress->exit ? egress->exit->loop() : nullptr;
  if (!loop) loop = ProxyLoop::start();
  auto run = std::make_shared<ProxyRun>(loop->io());
  run->egress = std::move(egress);
  run->auth = std::move(auth);
  run->stats = std::move(stats);
  run->router = std::move(router);
  run->options = options;
  tcp::endpoint ep(addr, port);
  run->acceptor.open(ep.protocol(), ec);
  if (!ec) run->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) run->acceptor.bind(ep, ec);
  if (!ec) run->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("bind {}:{} failed: {}", listen_host, port, io_text(ec));
  auto bound = run->acceptor.local_endpoint(ec);
  std::unique_ptr<LocalProxy> p(new LocalProxy());
  p->port_ = bound.port();
  p->listen_addr_ = fmt::format("{}:{}", bound.address().to_string(), bound.port());
  p->run_ = run;
  p->loop_ = std::move(loop);
  run->live_tasks.fetch_add(1);
  asio::co_spawn(run->io, run->accept_loop(), asio::detached);
  LOG_INFO("{} proxy listening addr:{} auth:{}", "[VPN]", p->listen_addr_, run->auth.has_value());
  return p;
}

LocalProxy::~LocalProxy() { stop(); }

void LocalProxy::stop() {
  if (!loop_) return;
  asio::post(run_->io, [run = run_] {
    run->stopping = true;
    std::error_code ignored;
    run->acceptor.cancel(ignored);
    run->acceptor.close(ignored);
    run->handshake_timer.reset();
    for (const auto& c : run->conns) c->abort();
  });
  // Every task ends at its next wait. The loop may be the exit's, still running for it, so
  // the run's own tasks are what is waited for.
  auto guard_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (run_->live_tasks.load() > 0 && std::chrono::steady_clock::now() < guard_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (run_->live_tasks.load() > 0) LOG_WARN("{} proxy tasks still busy after 5s at stop", "[VPN]");
  loop_.reset();
}

}  // namespace kt

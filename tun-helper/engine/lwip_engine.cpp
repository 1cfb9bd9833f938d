/*
 * Carries IP traffic from a TUN device to a SOCKS5 proxy. LwipEngine::run brings the network up,
 * then hands the device to a Loop, which waits on epoll, feeds TCP packets into lwIP and handles
 * DNS queries itself. An accepted TCP connection becomes a Conn with its own proxy socket; bytes
 * go through pump_to_proxy and pump_to_client once the handshake is done. The epoll loop and
 * lwIP's callbacks share the Conn table, so a finished session is first marked dead and freed
 * later in reap(). start() must succeed before run(), and the Loop must be gone before the device
 * is torn down.
 */
#include "engine/lwip_engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/dns.hpp"
#include "engine/network.hpp"
#include "engine/packet.hpp"
#include "engine/socks5.hpp"

namespace kt::tun_helper {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kEngineTarget = "kt_tun_helper::engine";
constexpr auto kHandshakeLimit = 10s;
constexpr auto kDnsLimit = 5s;
// Time to live, in seconds, put on virtual DNS answers. It is short so that a client asks again
// soon instead of holding on to an address whose name the pool may no longer know.
constexpr std::uint32_t kFakeTtl = 1;
constexpr std::size_t kIoChunk = 65536;

void elog(Level l, const std::string& m) { log(l, kEngineTarget, "[kt-tun-helper] " + m); }

// Writes address and port for the log. IPv6 is bracketed so the port stays distinct from the
// address, as in [2001:db8::1]:443. The zeroed buffer keeps the text terminated even if the
// conversion writes nothing.
std::string addr_text(bool v6, const std::uint8_t* a, std::uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, a, buf, sizeof buf);
  return v6 ? fmt::format("[{}]:{}", buf, port) : fmt::format("{}:{}", buf, port);
}

// Gives the address in network byte order. An IPv4 address fills the first 4 bytes and the other
// 12 stay zero, so callers must keep track of the family themselves.
std::array<std::uint8_t, 16> bytes_of(const ip_addr_t& a) {
  std::array<std::uint8_t, 16> out{};
  if (IP_IS_V6_VAL(a))
    std::memcpy(out.data(), ip_2_ip6(&a)->addr, 16);
  else
    std::memcpy(out.data(), &ip_2_ip4(&a)->addr, 4);
  return out;
}

std::uint32_t host_v4(const std::array<std::uint8_t, 16>& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

class Loop;

// One proxied session: a TCP connection accepted by lwIP, or a DNS query relayed over TCP. Both
// start with the SOCKS5 handshake on `fd`.
struct Conn {
  // States move forward only. Without a password the path is Connecting, Method, Reply, Open; Auth
  // comes between Method and Reply when the proxy picks the password method.
  enum class St { Connecting, Method, Auth, Reply, Open };
  std::uint64_t id = 0;
  int fd = -1;
  St st = St::Connecting;
  socks5::Target target;
  std::string label;
  // Limits the handshake, and for DNS the wait for the answer too. An open TCP session is not held
  // to it, see expire().
  Clock::time_point deadline;
  // The socket is watched edge-triggered, so epoll reports a change once. readable and writable
  // remember it until a call returns EAGAIN; clearing them earlier would leave the session waiting
  // for an event that does not come. abort_client makes reap() reset the client's connection
  // instead of closing it normally.
  bool readable = false, writable = false, dead = false, abort_client = false;
  std::string hs_out;
  std::size_t hs_off = 0;
  std::vector<std::uint8_t> hs_in;
  // Total length hs_in must reach before the current reply can be checked. It grows once during
  // the connect reply, whose length is known only after five bytes.
  std::size_t hs_need = 0;

  // TCP
  tcp_pcb* pcb = nullptr;
  pbuf* pending = nullptr;          // from the client, not yet written to the proxy
  std::vector<std::uint8_t> carry;  // from the proxy, not yet taken by lwIP
  // client_fin and proxy_fin record that a side has finished sending; shut_wr that the client's
  // end was passed on to the proxy. flush_queued keeps the session from being put in flush_ twice
  // in one round.
  bool client_fin = false, proxy_fin = false, shut_wr = false, flush_queued = false;
  std::uint64_t up = 0, down = 0;

  // DNS over TCP
  bool dns = false;
  bool v6 = false;
  std::array<std::uint8_t, 16> client{}, server{};
  std::uint16_t client_port = 0;
  std::vector<std::uint8_t> query;  // length-prefixed
  std::size_t q_off = 0;
  std::vector<std::uint8_t> answer;
};

// Owns the epoll set, the lwIP interface and listener, and the sessions. It takes no locks: lwIP's
// raw API and these tables must be used from the one thread that calls run().
class Loop {
 public:
  Loop(const EngineSettings& s, std::uint16_t mtu, bool packet_info, int tun_fd, std::shared_ptr<StopSignal> stop)
      : s_(s), mtu_(mtu), pi_(packet_info ? 4 : 0), tun_(tun_fd), stop_(std::move(stop)) {}
  ~Loop();

  Status start();
  Result<std::uint64_t> run();

 private:
  // lwIP entry points (static trampolines).
  static err_t on_output4(netif* n, pbuf* p, const ip4_addr_t*);
  static err_t on_output6(netif* n, pbuf* p, const ip6_addr_t*);
  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err);
  static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t on_sent(void* arg, tcp_pcb* pcb, u16_t len);
  static void on_err(void* arg, err_t err);

  err_t output(pbuf* p);
  void read_tun();
  void handle_packet(std::span<const std::uint8_t> pkt);
  void feed_tcp(const packet::Ip& ip, std::span<const std::uint8_t> pkt);
  void handle_dns(const packet::Ip& ip, std::span<const std::uint8_t> pkt);
  void write_tun(std::span<const std::uint8_t> pkt, const packet::Offload& offload = {});
  void flush_joined();
  void send_udp_reply(Conn& c, std::span<const std::uint8_t> payload);
  bool at_cap();
  bool flow_exists(const packet::Ip& ip, const packet::Ports& p);
  err_t accept(tcp_pcb* pcb);
  Conn* open_conn(socks5::Target target, std::string label);
  void drive(Conn& c);
  bool handshake(Conn& c);
  void pump_to_proxy(Conn& c);
  void pump_to_client(Conn& c);
  void pump_dns(Conn& c);
  void check_done(Conn& c);
  void fail(Conn& c, const std::string& why);
  void release(Conn& c);
  void reap();
  void expire();
  void flush_to_proxy();
  void detach_pcb(Conn& c);

  EngineSettings s_;
  std::uint16_t mtu_;
  // Length of the packet information header in front of each packet on the device: 4 bytes when it
  // is switched on, otherwise 0.
  std::size_t pi_;
  int tun_;
  std::shared_ptr<StopSignal> stop_;
  int ep_ = -1;
  netif nif_{};
  bool nif_added_ = false;
  tcp_pcb* listener_ = nullptr;
  sockaddr_storage proxy_{};
  socklen_t proxy_len_ = 0;
  dns::FakeIpPool pool_;
  // Starts at 1 because 0 marks the TUN device in the epoll events.
  std::uint64_t next_id_ = 1;
  // Owns the sessions. lwIP holds raw Conn pointers as callback arguments, so a Conn must keep its
  // address; the unique_ptr ensures that even when the map rehashes.
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::uint64_t> dead_;
  std::vector<std::uint64_t> flush_;  // sessions with new data or a FIN from the client
  std::uint64_t live_ = 0, total_ = 0, dropped_ = 0;
  bool cap_warned_ = false;
  // The device may still have packets to read. Stays set until a read fails with something other
  // than EINTR, since the edge-triggered watch does not report old data again.
  bool tun_ready_ = false;
  // Uses pi_, so it has to be declared after it: members are initialised in declaration order.
  std::size_t rx_head_ = pi_ + sizeof(packet::Offload);  // before each packet read
  std::vector<std::uint8_t> rx_ = std::vector<std::uint8_t>(65536 + 4 + sizeof(packet::Offload));
  std::vector<std::uint8_t> tx_ = std::vector<std::uint8_t>(65536);  // a chained packet made whole
  packet::SegmentJoiner joiner_;
  std::vector<std::uint8_t> io_ = std::vector<std::uint8_t>(65536);  // bytes from the proxy
};

Loop* g_loop = nullptr;  // lwIP's output hooks know only their netif

// Ends the sessions with a reset. The resets sent by reap() still pass through g_loop, the
// interface and the joiner, so these are let go afterwards, in that dependent order. It also copes
// with a start() that stopped halfway, because each resource is checked before it is released.
Loop::~Loop() {
  // release() only marks and queues a session, so the map does not change while it is walked.
  // abort_client is set first so that it also applies to a session already marked dead.
  for (auto& [id, c] : conns_) {
    c->abort_client = true;
    release(*c);
  }
  reap();
  if (listener_) tcp_close(listener_);
  flush_joined();
  if (nif_added_) netif_remove(&nif_);
  if (ep_ >= 0) ::close(ep_);
  g_loop = nullptr;
}

// Prepares the proxy address, epoll and lwIP in turn. An early return leaves the clean-up of what
// was already made to the destructor.
Status Loop::start() {
  if (s_.proxy.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&proxy_);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(s_.proxy.port);
    ::inet_pton(AF_INET6, s_.proxy.address.c_str(), &a->sin6_addr);
    proxy_len_ = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&proxy_);
    a->sin_family = AF_INET;
    a->sin_port = htons(s_.proxy.port);
    ::inet_pton(AF_INET, s_.proxy.address.c_str(), &a->sin_addr);
    proxy_len_ = sizeof(sockaddr_in);
  }
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return kt::failf("epoll: {}", net::errno_text(errno));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = 0;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, tun_, &ev) != 0) return kt::failf("epoll: {}", net::errno_text(errno));

  static std::once_flag once;
  // lwIP's state is global and is set up once per process, while a Loop may be created again for a
  // later run.
  std::call_once(once, [] {
    std::srand(static_cast<unsigned>(std::time(nullptr) ^ ::getpid()));  // lwIP's initial sequence numbers
    lwip_init();
  });
  // Set before the interface goes up, because bringing it up can already make lwIP send packets
  // through the output hooks.
  g_loop = this;
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, net::kStackAddr4[0], net::kStackAddr4[1], net::kStackAddr4[2], net::kStackAddr4[3]);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  if (!netif_add(
          &nif_, &addr, &mask, &gw, nullptr, [](netif*) -> err_t { return ERR_OK; }, ip_input))
    return kt::fail("lwIP refused the network interface");
  nif_added_ = true;
  nif_.mtu = mtu_;
  nif_.output = on_output4;
  nif_.output_ip6 = on_output6;
  ip6_addr_t a6;
  std::memcpy(a6.addr, net::kStackAddr6, 16);
  ip6_addr_clear_zone(&a6);
  // Slot 0 is where lwIP keeps the link-local address, so the stack's own address goes in slot 1.
  // Setting it straight to preferred makes it usable at once, without duplicate address detection.
  netif_ip6_addr_set(&nif_, 1, &a6);
  netif_ip6_addr_set_state(&nif_, 1, IP6_ADDR_PREFERRED);
  netif_set_default(&nif_);
  netif_set_link_up(&nif_);
  netif_set_up(&nif_);
  nif_.rs_count = 0;  // no router solicitations into the tunnel

  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (!pcb) return kt::fail("lwIP could not make a TCP listener");
  // The port is only a placeholder: binding to 0 would make lwIP choose one. It is cleared below
  // and set for each incoming SYN in feed_tcp().
  if (tcp_bind(pcb, IP_ANY_TYPE, 1) != ERR_OK) {
    tcp_abort(pcb);
    return kt::fail("lwIP could not bind its TCP listener");
  }
  // lwIP replaces the bound pcb with a smaller listening one and frees the old, so only the
  // returned pointer may be used from here on.
  listener_ = tcp_listen_with_backlog(pcb, 255);
  if (!listener_) return kt::fail("lwIP could not listen");
  reinterpret_cast<tcp_pcb_listen*>(listener_)->local_port = 0;
  tcp_arg(listener_, this);
  tcp_accept(listener_, on_accept);
  return ok();
}

// Each round serves the sockets, then the device, lwIP's timers, the queued client data, the
// deadlines, the ended sessions and last the joined packets. Returns the number of sessions
// started, to which virtual DNS adds one for each query, or an error if epoll or the device fails.
Result<std::uint64_t> Loop::run() {
  std::vector<epoll_event> events(256);
  auto next_expiry = Clock::now() + 1s;
  while (!stop_->raised()) {
    std::uint32_t wait = sys_timeouts_sleeptime();
    // The stop signal is only looked at between waits, so 100 ms bounds the delay before it is
    // noticed. The cap also covers the very large value lwIP gives when no timer is pending.
    wait = std::min<std::uint32_t>(wait, 100);
    // Packets may be left from a batch that hit its limit. No new edge will announce them, so the
    // loop must not sleep.
    if (tun_ready_) wait = 0;
    const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), static_cast<int>(wait));
    if (n < 0 && errno != EINTR) return kt::failf("epoll_wait: {}", net::errno_text(errno));
    for (int i = 0; i < n; ++i) {
      const auto& ev = events[static_cast<std::size_t>(i)];
      if (ev.data.u64 == 0) {
        if (ev.events & EPOLLIN) tun_ready_ = true;
        if (ev.events & (EPOLLERR | EPOLLHUP)) return kt::fail("the TUN device went away");
        continue;
      }
      auto it = conns_.find(ev.data.u64);
      // An earlier event in the same batch may have ended this session; it stays in the map,
      // marked dead, until reap().
      if (it == conns_.end() || it->second->dead) continue;
      Conn& c = *it->second;
      // Errors and hang-ups set both flags, so the next send or receive runs and reports the
      // actual cause.
      if (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.readable = true;
      if (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c.writable = true;
      drive(c);
    }
    if (tun_ready_) read_tun();
    sys_check_timeouts();
    flush_to_proxy();
    if (Clock::now() >= next_expiry) {
      expire();
      next_expiry = Clock::now() + 1s;
    }
    reap();
    // Comes last because closing pcbs in reap() can still produce segments. Without it, joined
    // data would sit in memory while the loop sleeps.
    flush_joined();
  }
  return total_;
}

// ---- the device side

void Loop::read_tun() {
  // At most 256 packets per round, so a busy device cannot starve the proxy sockets. After the
  // limit tun_ready_ is still set and the next round goes on without waiting.
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::read(tun_, rx_.data(), rx_.size());
    if (n < 0) {
      if (errno != EINTR) tun_ready_ = false;
      return;
    }
    if (static_cast<std::size_t>(n) <= rx_head_) continue;
    handle_packet(std::span<const std::uint8_t>(rx_.data() + rx_head_, static_cast<std::size_t>(n) - rx_head_));
  }
}

void Loop::handle_packet(std::span<const std::uint8_t> pkt) {
  auto ip = packet::parse_ip(pkt);
  if (!ip || (ip->v6 && !s_.ipv6)) return;
  pkt = pkt.first(ip->total_len);
  if (ip->proto == packet::kTcp)
    feed_tcp(*ip, pkt);
  else if (ip->proto == packet::kUdp)
    handle_dns(*ip, pkt);
  // Anything else (ICMP, other UDP below) is dropped: QUIC falls back to TCP.
}

// Tells whether a new session must be refused, and counts the refusal. The warning appears once
// for each time the cap is hit: it is armed again when a later check finds room.
bool Loop::at_cap() {
  if (live_ < s_.max_sessions) {
    cap_warned_ = false;
    return false;
  }
  ++dropped_;
  if (!cap_warned_) {
    cap_warned_ = true;
    elog(Level::Warn, fmt::format("session cap {} reached: new sessions are dropped until one ends", s_.max_sessions));
  }
  return true;
}

// Looks for a connection lwIP already knows. The packet comes from the client, so its source is
// the pcb's remote side and its destination the local side. Ports are compared first because that
// is the cheap test.
bool Loop::flow_exists(const packet::Ip& ip, const packet::Ports& p) {
  const std::size_t alen = ip.v6 ? 16 : 4;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->remote_port != p.src || pcb->local_port != p.dst) continue;
    if (IP_IS_V6_VAL(pcb->remote_ip) != ip.v6) continue;
    auto r = bytes_of(pcb->remote_ip), l = bytes_of(pcb->local_ip);
    if (std::memcmp(r.data(), ip.src.data(), alen) == 0 && std::memcmp(l.data(), ip.dst.data(), alen) == 0) return true;
  }
  return false;
}

// Hands one TCP packet straight to tcp_input(). The normal IP input accepts packets for the
// interface's own addresses, while these are addressed to arbitrary remote hosts, so the IP-level
// state that tcp_input() reads is filled in here by hand and cleared afterwards.
void Loop::feed_tcp(const packet::Ip& ip, std::span<const std::uint8_t> pkt) {
  auto l4 = pkt.subspan(ip.header_len);
  auto p = packet::ports(l4);
  if (!p || l4.size() < 20) return;
  const std::uint8_t flags = packet::tcp_flags(l4);
  // SYN set and ACK clear: the first packet of a new connection.
  const bool syn = (flags & 0x02) != 0 && (flags & 0x10) == 0;
  // A repeated SYN of a known connection must pass even at the cap, or its handshake would stall.
  // Only an unknown one is dropped, which leaves the client to send it again later.
  if (syn && !flow_exists(ip, *p) && at_cap()) return;

  pbuf* buf = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
  if (!buf) return;
  pbuf_take(buf, pkt.data(), static_cast<u16_t>(pkt.size()));
  ip_data.current_netif = &nif_;
  ip_data.current_input_netif = &nif_;
  if (ip.v6) {
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = static_cast<ip6_hdr*>(buf->payload);
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_src, ip_data.current_ip6_header->src);
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_dest, ip_data.current_ip6_header->dest);
  } else {
    ip_data.current_ip6_header = nullptr;
    const auto* h = static_cast<const ip_hdr*>(buf->payload);
    ip_data.current_ip4_header = h;
    ip_addr_copy_from_ip4(ip_data.current_iphdr_src, h->src);
    ip_addr_copy_from_ip4(ip_data.current_iphdr_dest, h->dest);
  }
  ip_data.current_ip_header_tot_len = static_cast<u16_t>(ip.header_len);
  // The payload must start at the TCP header. The header pointers set above remain valid, because
  // the bytes stay in the buffer.
  pbuf_remove_header(buf, ip.header_len);
  // One listener takes every SYN: it is given the port the SYN is for, just for this input.
  auto* lpcb = reinterpret_cast<tcp_pcb_listen*>(listener_);
  // lwIP finds a listener by port and gives that port to the new pcb, which is how accept() later
  // learns the real destination port. For a SYN to port 443 the listener is on 443 during this
  // call; for other packets it is on 0.
  lpcb->local_port = syn ? p->dst : 0;
  // Takes ownership of buf. Callbacks such as on_accept, on_recv and on_err can run inside this
  // call.
  tcp_input(buf, &nif_);
  lpcb->local_port = 0;
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip6_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero(&ip_data.current_iphdr_src);
  ip_addr_set_zero(&ip_data.current_iphdr_dest);
}

// Writes one packet with its headers in a single writev, since a TUN device takes one write as one
// packet. If the device is full it waits up to 10 ms and tries once more; after that the packet is
// lost, and for TCP lwIP's retransmission makes up for it.
void Loop::write_tun(std::span<const std::uint8_t> pkt, const packet::Offload& offload) {
  const bool v6 = !pkt.empty() && (pkt[0] >> 4) == 6;
  // Two zero bytes of flags, then the protocol as a big-endian EtherType: 0x86dd for IPv6, 0x0800
  // for IPv4.
  std::uint8_t pi[4] = {0, 0, static_cast<std::uint8_t>(v6 ? 0x86 : 0x08), static_cast<std::uint8_t>(v6 ? 0xdd : 0x00)};
  iovec iov[3];
  int cnt = 0;
  if (pi_) iov[cnt++] = {pi, sizeof pi};
  iov[cnt++] = {const_cast<packet::Offload*>(&offload), sizeof offload};
  iov[cnt++] = {const_cast<std::uint8_t*>(pkt.data()), pkt.size()};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::writev(tun_, iov, cnt) >= 0) return;
    if (errno != EAGAIN && errno != EINTR) return;
    pollfd pf{tun_, POLLOUT, 0};
    ::poll(&pf, 1, 10);
  }
}

// A data segment waits in the joiner for the ones lwIP sends after it; everything else flushes
// what is joined first, so one flow's packets keep their order.
err_t Loop::output(pbuf* p) {
  const std::size_t len = p->tot_len;
  if (len > tx_.size()) return ERR_OK;
  std::span<const std::uint8_t> pkt(static_cast<const std::uint8_t*>(p->payload), len);
  // A chained pbuf is not contiguous in memory, so it is copied into tx_ first. tx_ is shared, and
  // is overwritten by the next chained packet.
  if (p->next) {
    pbuf_copy_partial(p, tx_.data(), static_cast<u16_t>(len), 0);
    pkt = std::span<const std::uint8_t>(tx_.data(), len);
  }
  // A refusal can mean that the packet does not continue what is joined, or that it cannot be
  // joined at all. After the flush the second attempt tells these apart: either it starts a new
  // run, or the packet is written directly.
  if (joiner_.take(pkt)) return ERR_OK;
  if (!joiner_.empty()) {
    flush_joined();
    if (joiner_.take(pkt)) return ERR_OK;
  }
  write_tun(pkt);
  return ERR_OK;
}

void Loop::flush_joined() {
  if (joiner_.empty()) return;
  packet::Offload h{};
  auto pkt = joiner_.finish(h);
  write_tun(pkt, h);
}

err_t Loop::on_output4(netif*, pbuf* p, const ip4_addr_t*) {
  if (!g_loop) return ERR_OK;
  return g_loop->output(p);
}
err_t Loop::on_output6(netif*, pbuf* p, const ip6_addr_t*) {
  if (!g_loop) return ERR_OK;
  return g_loop->output(p);
}

// ---- DNS

void Loop::handle_dns(const packet::Ip& ip, std::span<const std::uint8_t> pkt) {
  auto l4 = pkt.subspan(ip.header_len);
  auto p = packet::ports(l4);
  if (!p || p->dst != 53) return;
  auto query = l4.subspan(8);
  Conn reply_to;
  reply_to.v6 = ip.v6;
  reply_to.client = ip.src;
  reply_to.server = ip.dst;
  reply_to.client_port = p->src;
  const std::string who = addr_text(ip.v6, ip.src.data(), p->src);

  if (s_.dns == DnsMode::Virtual) {
    ++total_;
    auto q = dns::parse_query(query);
    if (!q) {
      if (auto e = dns::error_reply(query, dns::kFormErr)) send_udp_reply(reply_to, *e);
      return;
    }
    std::optional<std::uint32_t> a;
    // Only an A question of class IN with a non-empty name gets an address from the pool. Other
    // questions are answered with a left empty.
    if (q->qtype == dns::kTypeA && q->qclass == 1 && !q->name.empty()) a = pool_.address_for(q->name);
    send_udp_reply(reply_to, dns::reply(query, *q, a, kFakeTtl));
    if (a)
      elog(Level::Debug, fmt::format("dns {} {} -> {}.{}.{}.{}", who, q->name, *a >> 24, (*a >> 16) & 0xff,
                                     (*a >> 8) & 0xff, *a & 0xff));
    return;
  }

  // 12 bytes is the fixed DNS header, and 65535 the most that the two-byte length prefix of DNS
  // over TCP can express.
  if (query.size() < 12 || query.size() > 65535) return;
  if (at_cap()) return;
  socks5::Target t;
  auto server = parse_cidr(s_.dns_server);
  if (!server) return;
  t.kind = server->v6 ? socks5::Target::Kind::V6 : socks5::Target::Kind::V4;
  std::memcpy(t.addr, server->addr, 16);
  t.port = 53;
  Conn* c = open_conn(t, fmt::format("dns {} -> {} (tcp)", who, t.text()));
  if (!c) {
    if (auto e = dns::error_reply(query, dns::kServFail)) send_udp_reply(reply_to, *e);
    return;
  }
  // open_conn() only starts the connection. Its events are handled in a later pass of the loop, so
  // these fields are in place before drive() sees the session.
  c->dns = true;
  c->v6 = reply_to.v6;
  c->client = reply_to.client;
  c->server = reply_to.server;
  c->client_port = reply_to.client_port;
  // Replaces the handshake limit set by open_conn(), so 5 seconds cover both the handshake and the
  // answer.
  c->deadline = Clock::now() + kDnsLimit;
  // DNS over TCP puts the length in front, high byte first: a 300-byte query starts with 0x01
  // 0x2c.
  c->query.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  c->query.push_back(static_cast<std::uint8_t>(query.size() & 0xff));
  c->query.insert(c->query.end(), query.begin(), query.end());
}

// Sender and receiver are swapped against the query: the reply must come from the address and port
// 53 the client asked, or its resolver would not match it.
void Loop::send_udp_reply(Conn& c, std::span<const std::uint8_t> payload) {
  write_tun(packet::udp_packet(c.v6, c.server, 53, c.client, c.client_port, payload));
}

// ---- sessions

Conn* Loop::open_conn(socks5::Target target, std::string label) {
  const int fd = ::socket(proxy_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    elog(Level::Warn, fmt::format("{}: no socket for the proxy: {}", label, net::errno_text(errno)));
    return nullptr;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy_), proxy_len_) != 0 && errno != EINPROGRESS) {
    elog(Level::Warn, fmt::format("{}: cannot reach the proxy: {}", label, net::errno_text(errno)));
    ::close(fd);
    return nullptr;
  }
  auto c = std::make_unique<Conn>();
  c->id = next_id_++;
  c->fd = fd;
  c->target = std::move(target);
  c->label = std::move(label);
  c->deadline = Clock::now() + kHandshakeLimit;
  epoll_event ev{};
  // Both directions are watched from the start and never changed. Adding a descriptor reports
  // readiness it already has, so a connection that completes before this call is still noticed.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = c->id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return nullptr;
  }
  ++live_;
  ++total_;
  Conn* raw = c.get();
  conns_.emplace(c->id, std::move(c));
  return raw;
}

err_t Loop::on_accept(void* arg, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || !pcb) return ERR_VAL;
  return static_cast<Loop*>(arg)->accept(pcb);
}

// Runs when the client's handshake with lwIP is complete, and opens the matching proxy session.
// The pcb's local address is the host the client wanted to reach.
err_t Loop::accept(tcp_pcb* pcb) {
  // Checked again because live_ rises only here, through open_conn(): several SYNs may have passed
  // the test in feed_tcp() before any of them counted.
  if (at_cap()) {
    tcp_abort(pcb);
    // After tcp_abort() the pcb is freed, and ERR_ABRT is how a callback tells lwIP not to touch
    // it again.
    return ERR_ABRT;
  }
  socks5::Target t;
  t.port = pcb->local_port;
  const auto dst = bytes_of(pcb->local_ip);
  const bool v6 = IP_IS_V6_VAL(pcb->local_ip);
  if (v6) {
    t.kind = socks5::Target::Kind::V6;
    std::memcpy(t.addr, dst.data(), 16);
  } else if (s_.dns == DnsMode::Virtual && dns::FakeIpPool::contains(host_v4(dst))) {
    auto name = pool_.name_for(host_v4(dst));
    if (!name) {
      elog(Level::Info, fmt::format("tcp to {}: no name behind this virtual DNS address (stale answer?)",
                                    addr_text(false, dst.data(), t.port)));
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    t.kind = socks5::Target::Kind::Name;
    t.name = *name;
  } else {
    t.kind = socks5::Target::Kind::V4;
    std::memcpy(t.addr, dst.data(), 4);
  }
  const auto src = bytes_of(pcb->remote_ip);
  Conn* c = open_conn(t, fmt::format("tcp {} -> {}", addr_text(v6, src.data(), pcb->remote_port), t.text()));
  if (!c) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  c->pcb = pcb;
  tcp_arg(pcb, c);
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  tcp_err(pcb, on_err);
  tcp_nagle_disable(pcb);
  elog(Level::Debug, c->label + " opened");
  return ERR_OK;
}

// Takes over the received pbufs and queues the session for flush_to_proxy(). A null p means the
// client has finished sending. Data arriving before the tunnel is open waits in pending; as
// tcp_recved() is not called for it yet, the receive window limits how much the client can send.
err_t Loop::on_recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* c = static_cast<Conn*>(arg);
  if (!c || c->dead) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    c->client_fin = true;
  } else if (c->pending) {
    pbuf_cat(c->pending, p);
  } else {
    c->pending = p;
  }
  // Written to the proxy once the current batch of packets is in: one send for many segments.
  if (!c->flush_queued) {
    c->flush_queued = true;
    g_loop->flush_.push_back(c->id);
  }
  return ERR_OK;
}

// An acknowledgement frees room in lwIP's send buffer, so this resumes a pump_to_client() that
// stopped for lack of room. No socket event would do so, because readable is already set.
err_t Loop::on_sent(void* arg, tcp_pcb*, u16_t) {
  auto* c = static_cast<Conn*>(arg);
  if (c && !c->dead && c->st == Conn::St::Open) {
    g_loop->pump_to_client(*c);
    g_loop->check_done(*c);
  }
  return ERR_OK;
}

void Loop::on_err(void* arg, err_t) {
  auto* c = static_cast<Conn*>(arg);
  if (!c) return;
  c->pcb = nullptr;  // lwIP has freed it, also when the session was already over
  if (!c->dead) {
    elog(Level::Debug, c->label + ": reset by the client");
    g_loop->release(*c);
  }
}

// Moves a session on after a socket event: first the handshake, then data both ways. The pumps may
// end the session, and the steps after them check dead again.
void Loop::drive(Conn& c) {
  if (c.dead) return;
  if (c.st != Conn::St::Open && !handshake(c)) return;
  if (c.dead) return;
  if (c.dns) {
    pump_dns(c);
    return;
  }
  pump_to_proxy(c);
  pump_to_client(c);
  check_done(c);
}

// Steps the SOCKS5 handshake as far as the socket allows; true once the tunnel is open.
bool Loop::handshake(Conn& c) {
  for (;;) {
    if (c.st == Conn::St::Connecting) {
      // A non-blocking connect reports its end by making the socket writable, whether it worked or
      // not; SO_ERROR then gives the result.
      if (!c.writable) return false;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        fail(c, "cannot reach the proxy: " + net::errno_text(err));
        return false;
      }
      c.st = Conn::St::Method;
      c.hs_out = socks5::greeting(s_.proxy.username.has_value());
      c.hs_need = 2;
    }
    while (c.hs_off < c.hs_out.size()) {
      const ssize_t n = ::send(c.fd, c.hs_out.data() + c.hs_off, c.hs_out.size() - c.hs_off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) {
          c.writable = false;
          return false;
        }
        fail(c, "the proxy connection failed: " + net::errno_text(errno));
        return false;
      }
      c.hs_off += static_cast<std::size_t>(n);
    }
    while (c.hs_in.size() < c.hs_need) {
      std::uint8_t buf[300];
      // Reads no further than the current reply. Bytes behind the last one already belong to the
      // tunnel, and must stay in the socket for the pumps.
      const ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, c.hs_need - c.hs_in.size()), 0);
      if (n == 0) {
        fail(c, "the proxy closed the connection during the SOCKS5 handshake");
        return false;
      }
      if (n < 0) {
        if (errno == EAGAIN) {
          c.readable = false;
          return false;
        }
        fail(c, "the proxy connection failed: " + net::errno_text(errno));
        return false;
      }
      c.hs_in.insert(c.hs_in.end(), buf, buf + n);
      // The first five bytes of a connect reply reach into its address, enough to know the full
      // length. With an IPv4 address it is 4 + 4 + 2 = 10 bytes; with a name the fifth byte holds
      // the name's length.
      if (c.st == Conn::St::Reply && c.hs_need == 5 && c.hs_in.size() == 5)
        c.hs_need = *socks5::connect_reply_length(c.hs_in);
    }
    auto next_request = [&](std::string bytes, Conn::St st, std::size_t need) {
      c.hs_out = std::move(bytes);
      c.hs_off = 0;
      c.hs_in.clear();
      c.hs_need = need;
      c.st = st;
    };
    switch (c.st) {
      case Conn::St::Method: {
        auto m = socks5::check_method_reply(c.hs_in, s_.proxy.username.has_value());
        if (!m) return fail(c, m.error().message), false;
        if (*m == socks5::Method::Password) {
          auto req = socks5::password_request(*s_.proxy.username, s_.proxy.password.value_or(""));
          if (!req) return fail(c, req.error().message), false;
          next_request(*req, Conn::St::Auth, 2);
          continue;
        }
        auto req = socks5::connect_request(c.target);
        if (!req) return fail(c, req.error().message), false;
        next_request(*req, Conn::St::Reply, 5);
        continue;
      }
      case Conn::St::Auth: {
        if (auto r = socks5::check_password_reply(c.hs_in); !r) return fail(c, r.error().message), false;
        auto req = socks5::connect_request(c.target);
        if (!req) return fail(c, req.error().message), false;
        next_request(*req, Conn::St::Reply, 5);
        continue;
      }
      case Conn::St::Reply: {
        if (auto r = socks5::check_connect_reply(c.hs_in); !r) return fail(c, r.error().message), false;
        c.st = Conn::St::Open;
        c.hs_in.clear();
        c.hs_in.shrink_to_fit();
        c.hs_out.clear();
        c.hs_out.shrink_to_fit();
        return true;
      }
      default: return false;
    }
  }
}

// Sends waiting client data until it is gone or the socket is full, gathering up to 64 buffers per
// call. What was sent is cut from the front of the chain, so a partial send continues at the right
// byte.
void Loop::pump_to_proxy(Conn& c) {
  if (c.dead) return;
  while (c.pending && c.writable) {
    iovec iov[64];
    int cnt = 0;
    for (pbuf* q = c.pending; q && cnt < 64; q = q->next) {
      if (q->len == 0) continue;
      iov[cnt].iov_base = q->payload;
      iov[cnt].iov_len = q->len;
      ++cnt;
    }
    // The chain holds nothing but empty buffers. It is freed here, as a send of zero bytes would
    // make no progress and the loop would not end.
    if (cnt == 0) {
      pbuf_free(c.pending);
      c.pending = nullptr;
      break;
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<std::size_t>(cnt);
    const ssize_t n = ::sendmsg(c.fd, &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) {
        c.writable = false;
        break;
      }
      fail(c, "writing to the proxy failed: " + net::errno_text(errno));
      return;
    }
    std::size_t left = static_cast<std::size_t>(n);
    c.up += left;
    while (left > 0) {
      // lwIP counts in 16 bits, so a large send is credited in steps: 70000 bytes go as 65535 and
      // 4465.
      const auto step = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
      c.pending = pbuf_free_header(c.pending, step);
      // The client's window opens again only when the proxy socket has taken the bytes, so a slow
      // proxy slows the client down instead of filling memory.
      if (c.pcb) tcp_recved(c.pcb, step);
      left -= step;
    }
  }
  // The client's end is passed on after its last byte is written. Only the sending side closes;
  // the proxy can still deliver its answer.
  if (!c.pending && c.client_fin && !c.shut_wr) {
    ::shutdown(c.fd, SHUT_WR);
    c.shut_wr = true;
  }
}

// Moves proxy data into lwIP. Bytes in carry go first and must be gone before the socket is read
// again, which keeps the order and puts the FIN behind the data. When lwIP has no room, data stays
// in the socket and TCP holds the proxy back.
void Loop::pump_to_client(Conn& c) {
  if (c.dead || !c.pcb) return;
  bool wrote = false;
  if (!c.carry.empty()) {
    const auto room = std::min<std::size_t>(tcp_sndbuf(c.pcb), c.carry.size());
    if (room == 0) return;
    if (tcp_write(c.pcb, c.carry.data(), static_cast<u16_t>(std::min<std::size_t>(room, 0xffff)),
                  TCP_WRITE_FLAG_COPY) != ERR_OK)
      return;
    c.carry.erase(c.carry.begin(), c.carry.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(room, 0xffff)));
    wrote = true;
    if (!c.carry.empty()) {
      tcp_output(c.pcb);
      return;
    }
  }
  while (c.readable && !c.proxy_fin) {
    std::size_t room = std::min<std::size_t>({tcp_sndbuf(c.pcb), kIoChunk, 0xffff});
    // Refill in large steps: below the low-water mark more than half the buffer is in flight,
    // so an acknowledgement (and with it on_sent) is on its way.
    if (room < TCP_SNDLOWAT || tcp_sndqueuelen(c.pcb) >= TCP_SND_QUEUELEN - 4) break;
    // Whole segments: a full read that ended mid-segment left a short one over that did not fit
    // the joined packet, a second write to the device for every read.
    room = packet::whole_segments(room, tcp_mss(c.pcb));
    const ssize_t n = ::recv(c.fd, io_.data(), room, 0);
    if (n == 0) {
      c.proxy_fin = true;
      c.readable = false;
      // Closes only the sending side, so the client may go on sending after the proxy is done.
      tcp_shutdown(c.pcb, 0, 1);
      wrote = true;
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN) {
        c.readable = false;
        break;
      }
      fail(c, "reading from the proxy failed: " + net::errno_text(errno));
      return;
    }
    c.down += static_cast<std::uint64_t>(n);
    // lwIP must copy the data, because io_ is shared by the sessions and reused by the next read.
    // If it refuses, the bytes have already left the socket and are kept in carry.
    if (tcp_write(c.pcb, io_.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) {
      c.carry.assign(io_.data(), io_.data() + n);
      break;
    }
    wrote = true;
  }
  if (wrote && c.pcb) tcp_output(c.pcb);
}

// Sends the prefixed query, then reads one prefixed answer and returns it to the client as UDP.
// Both parts can stop at EAGAIN and continue from q_off and answer at the next event.
void Loop::pump_dns(Conn& c) {
  while (c.q_off < c.query.size()) {
    const ssize_t n = ::send(c.fd, c.query.data() + c.q_off, c.query.size() - c.q_off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) {
        c.writable = false;
        return;
      }
      return fail(c, "writing the DNS query failed: " + net::errno_text(errno));
    }
    c.q_off += static_cast<std::size_t>(n);
  }
  for (;;) {
    std::size_t need = 2;
    // Two bytes are wanted at first; once they are in, they give the total. A prefix of 0x01 0x2c
    // makes need 2 + 300 = 302.
    if (c.answer.size() >= 2) need = 2 + ((std::size_t{c.answer[0]} << 8) | c.answer[1]);
    if (c.answer.size() >= need && need > 2) break;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, need - c.answer.size()), 0);
    if (n == 0) return fail(c, "the DNS server closed the connection without an answer");
    if (n < 0) {
      if (errno == EAGAIN) {
        c.readable = false;
        return;
      }
      return fail(c, "reading the DNS answer failed: " + net::errno_text(errno));
    }
    c.answer.insert(c.answer.end(), buf, buf + n);
  }
  send_udp_reply(c, std::span<const std::uint8_t>(c.answer).subspan(2));
  elog(Level::Debug, c.label + " answered");
  release(c);
}

// A TCP session is over when both sides have finished and nothing is buffered in either direction.
// Ending it on the flags alone would lose bytes still in pending or carry.
void Loop::check_done(Conn& c) {
  if (c.dead || c.dns) return;
  if (c.client_fin && c.proxy_fin && !c.pending && c.carry.empty()) {
    elog(Level::Debug, fmt::format("{} closed up:{} down:{}", c.label, c.up, c.down));
    release(c);
  }
}

// Ends a session on an error, and the first reason is the one logged. A DNS client gets a server
// failure reply, so it need not wait for its own timeout; a TCP client gets a reset, so cut-off
// data does not look complete.
void Loop::fail(Conn& c, const std::string& why) {
  if (c.dead) return;
  elog(Level::Info, fmt::format("{}: {}", c.label, why));
  if (c.dns) {
    // The stored query begins with the two length bytes, which a UDP message does not have.
    if (auto e = dns::error_reply(std::span<const std::uint8_t>(c.query).subspan(2), dns::kServFail))
      send_udp_reply(c, *e);
  }
  c.abort_client = true;
  release(c);
}

// Stops lwIP from calling back with a Conn that is about to be freed. tcp_abort() would otherwise
// run on_err.
void Loop::detach_pcb(Conn& c) {
  if (!c.pcb) return;
  tcp_arg(c.pcb, nullptr);
  tcp_recv(c.pcb, nullptr);
  tcp_sent(c.pcb, nullptr);
  tcp_err(c.pcb, nullptr);
}

// Marks the session over; the pcb and socket are let go in reap(), outside lwIP's callbacks.
// Until then the callbacks stay: lwIP may still free the pcb (the client acknowledging our FIN)
// and must say so.
void Loop::release(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  --live_;
  dead_.push_back(c.id);
}

// Works on ids and looks them up, so an entry whose session is gone does no harm. If the tunnel is
// not open yet, the data stays in pending and drive() sends it after the handshake.
void Loop::flush_to_proxy() {
  for (auto id : flush_) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    c.flush_queued = false;
    if (c.dead) continue;
    if (c.st == Conn::St::Open) pump_to_proxy(c);
    check_done(c);
  }
  flush_.clear();
}

// Frees what the dead sessions hold. It runs outside lwIP's callbacks, when no caller still has a
// reference to a Conn. pcb is already null if lwIP freed it first, as on_err records.
void Loop::reap() {
  for (auto id : dead_) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    if (c.pending) pbuf_free(c.pending);
    if (c.pcb) {
      detach_pcb(c);
      // A normal close sends what lwIP still has queued and then a FIN. If lwIP cannot do that,
      // the pcb is aborted, so it does not stay behind without an owner.
      if (c.abort_client || tcp_close(c.pcb) != ERR_OK) tcp_abort(c.pcb);
      c.pcb = nullptr;
    }
    if (c.fd >= 0) ::close(c.fd);
    conns_.erase(it);
  }
  dead_.clear();
}

// Called about once a second, so a session can outlive its deadline by roughly that much. fail()
// only marks sessions dead, which keeps this walk over the map valid.
void Loop::expire() {
  const auto now = Clock::now();
  for (auto& [id, c] : conns_) {
    if (c->dead || now < c->deadline) continue;
    if (c->st != Conn::St::Open)
      fail(*c, "the proxy did not complete the SOCKS5 handshake in time");
    else if (c->dns)
      fail(*c, "no DNS answer in time");
  }
}

}  // namespace

// Checks the settings, brings the network up, runs the loop until it stops and takes the network
// down again. It blocks for the whole run and returns the loop's session count or the first error.
Result<std::uint64_t> LwipEngine::run(const EngineSettings& settings, std::uint16_t mtu, bool packet_info,
                                      std::shared_ptr<StopSignal> stop) {
  net::SetupOptions o;
  o.mtu = mtu;
  o.ipv6 = settings.ipv6;
  o.packet_info = packet_info;
  o.bypass = settings.bypass;
  if (!settings.auto_network) return fail("the TUN engine needs the automatic network set-up");
  if (settings.proxy.scheme != "socks5" && settings.proxy.scheme != "socks5h")
    return failf("proxy scheme '{}' is not supported by the TUN engine (socks5 only)", settings.proxy.scheme);
  auto up = net::NetworkSetup::bring_up(o);
  if (!up) return fail(up.error());
  std::shared_ptr<net::NetworkSetup> setup(std::move(*up));
  {
    // Shares the set-up with emergency_cleanup(), which may be called while this method is blocked
    // in the loop.
    std::lock_guard lk(mu_);
    setup_ = setup;
  }
  Result<std::uint64_t> result = std::uint64_t{0};
  {
    // The inner scope destroys the Loop before tear_down(), because its destructor still writes
    // resets to the device.
    Loop loop(settings, mtu, packet_info, setup->tun_fd(), stop);
    if (auto s = loop.start(); !s)
      result = fail(s.error());
    else
      result = loop.run();
  }
  setup->tear_down();
  {
    std::lock_guard lk(mu_);
    setup_.reset();
  }
  return result;
}

// Copies the pointer under the lock and works without it. The copy keeps the set-up alive even if
// run() drops its own at the same moment; when nothing is running there is nothing to do.
void LwipEngine::emergency_cleanup() noexcept {
  std::shared_ptr<net::NetworkSetup> s;
  {
    std::lock_guard lk(mu_);
    s = setup_;
  }
  if (s) s->emergency_cleanup();
}

}  // namespace kt::tun_helper

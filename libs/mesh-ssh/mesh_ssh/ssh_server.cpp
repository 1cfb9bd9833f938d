#include "mesh_ssh/ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "logger_qm.hpp"
#include "mesh_ssh/descriptor_reserve.hpp"
#include "mesh_ssh/early_refusal.hpp"
#include "mesh_ssh/server_internal.hpp"
#include "mesh_ssh/tcp_progress.hpp"

namespace mesh_ssh {

std::string SocketAddr::to_string() const { return fmt::format("{}:{}", ip, port); }

std::string MeshSshServerError::to_string() const {
  switch (kind) {
    case Kind::AlreadyRunning: return "server already running on " + detail;
    case Kind::NotRunning: return "server is not running";
    case Kind::Bind: return "bind failed: " + detail;
    case Kind::AccessPolicyUnavailable: return "SSH access policy unavailable";
  }
  return {};
}

std::string channel_name(std::uint32_t ch) { return fmt::format("ChannelId({})", ch); }

SshConnection& SshConnection::operator=(SshConnection&& o) noexcept {
  if (this != &o) {
    if (socket >= 0) ::close(socket);
    parked_channels = std::move(o.parked_channels);
    bridges = std::move(o.bridges);
    socket = std::exchange(o.socket, -1);
    fingerprint = std::move(o.fingerprint);
    revoked = o.revoked;
    peer = std::move(o.peer);
    source = std::move(o.source);
    server_busy = o.server_busy;
    kex_answered = o.kex_answered;
    user = std::move(o.user);
    connected_at_ms = o.connected_at_ms;
    accepted_at = o.accepted_at;
  }
  return *this;
}

SshConnection::~SshConnection() {
  if (socket >= 0) ::close(socket);
}

void SshConnection::revoke() {
  revoked = true;
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
  if (auto p = parked_channels.lock()) {
    std::unordered_map<std::uint32_t, ParkedChannel> gone;
    std::lock_guard lk(p->first);
    gone.swap(p->second);
  }
  if (auto b = bridges.lock()) {
    std::unordered_map<std::uint32_t, ChannelBridge> gone;
    {
      std::lock_guard lk(b->first);
      gone.swap(b->second);
    }
    // Dropping the bridges here fires their close signals.
  }
}

namespace {

std::string errno_text(int e) { return std::string(std::strerror(e)) + fmt::format(" (os error {})", e); }

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string source_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

std::string peer_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

std::set<KeyFingerprint> fingerprints_of(const std::vector<std::string>& lines) {
  std::set<KeyFingerprint> out;
  for (const auto& l : lines)
    if (auto f = line_fingerprint(l)) out.insert(*f);
  return out;
}

// How long the peer of a handshake has said nothing while the server waits on it: zero while
// the server has some of its bytes still to read or holds the handshake up itself. Time in the
// listen queue is not the peer's.
std::chrono::milliseconds peer_silence(const SshConnection& c, kt::Clock::TimePoint now) {
  if (c.server_busy || c.socket < 0) return {};
  auto t = tcp_progress(c.socket);
  if (!t || t->unread > 0) return {};
  return std::min(t->since_last_data, std::chrono::duration_cast<std::chrono::milliseconds>(now - c.accepted_at));
}

bool unauthenticated(const SshConnection& c) { return !c.fingerprint && !c.revoked; }

// A handshake whose peer went quiet before its key exchange was answered: the flood's pattern
// (a banner or a KEXINIT, then nothing), never a person at a prompt.
bool stalled(const SshConnection& c, kt::Clock::TimePoint now, std::chrono::milliseconds after) {
  return unauthenticated(c) && !c.kex_answered && peer_silence(c, now) >= after;
}

void replace_authorized_pubkeys(ServerShared& shared, std::vector<std::string> keys) {
  auto set = fingerprints_of(keys);
  {
    std::lock_guard lk(shared.access_mu);
    for (auto& [id, c] : shared.access.connections)
      if (c.fingerprint && !set.count(*c.fingerprint)) c.revoke();
    shared.access.authorized_fingerprints = std::move(set);
  }
  std::size_t prev = 0;
  {
    std::shared_lock lk(shared.keys_mu);
    prev = shared.authorized_pubkeys.size();
  }
  std::unique_lock lk(shared.keys_mu);
  std::size_t now = keys.size();
  shared.authorized_pubkeys = std::move(keys);
  LOG_INFO("[MeshSSH] authorized_pubkeys updated prev:{} now:{}", prev, now);
}

}  // namespace

// The accept thread's state; dropping it (after the thread ended) revokes every connection.
struct RunningListener {
  SocketAddr local_addr;
  int listen_fd = -1;
  ssh_bind bind = nullptr;
  std::shared_ptr<ServerShared> shared;
  std::shared_ptr<const ServerSettings> settings;
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  std::thread accept_thread;

  void run();
  // Cuts the connections past their login grace time and, under pressure, the stalled ones.
  void sweep_unauthenticated();
  // Whether the connection first in the listen queue may be taken now. At the bound the oldest
  // stalled handshake is cut to make room; with none stalled the newcomer stays queued.
  bool room_for_newcomer();
  // What has been logged of the current pressure, so that each state is said once.
  bool cutting = false, evicting = false, holding = false, refusing = false;
  // Connections turned away at accept, each told why. A few linger a couple of seconds so that
  // the words reach their peer; past those a refused one is closed at once.
  EarlyRefusals refusals{16, std::chrono::seconds(2)};
  ~RunningListener() {
    if (accept_thread.joinable()) {
      stopping = true;
      ::shutdown(listen_fd, SHUT_RDWR);
      accept_thread.join();
    }
    if (listen_fd >= 0) ::close(listen_fd);
    {
      std::lock_guard lk(shared->access_mu);
      for (auto& [id, c] : shared->access.connections) c.revoke();
    }
    if (bind) ssh_bind_free(bind);
  }
};

void RunningListener::sweep_unauthenticated() {
  const auto now = kt::clock().now();
  std::lock_guard lk(shared->access_mu);
  std::size_t waiting = 0;
  for (const auto& [id, c] : shared->access.connections) waiting += unauthenticated(c) ? 1 : 0;
  const bool pressure = waiting >= settings->unauthenticated_pressure;
  for (auto& [id, c] : shared->access.connections) {
    if (!unauthenticated(c)) continue;
    if (now - c.accepted_at >= settings->login_grace_time) {
      LOG_INFO("[MeshSSH] login grace time over — closing connection:{} peer:{}", id, c.peer);
      c.revoke();
    } else if (pressure && stalled(c, now, settings->stalled_after)) {
      if (!cutting)
        LOG_WARN("[MeshSSH] {} connections not yet authenticated — stalled handshakes are cut early", waiting);
      cutting = true;
      LOG_DEBUG("[MeshSSH] closing stalled connection:{} peer:{}", id, c.peer);
      c.revoke();
    }
  }
  if (!pressure) cutting = false;
}

bool RunningListener::room_for_newcomer() {
  const auto now = kt::clock().now();
  std::lock_guard lk(shared->access_mu);
  std::size_t waiting = 0;
  for (const auto& [id, c] : shared->access.connections) waiting += unauthenticated(c) ? 1 : 0;
  if (waiting < settings->max_unauthenticated) {
    if (evicting || holding) LOG_INFO("[MeshSSH] accepting new connections again");
    evicting = holding = false;
    return true;
  }
  // A handshake short of its key exchange goes first, the one whose peer has been quiet the
  // longest (a stalled one before one that moves); only with none of them left, the oldest
  // connection whose key exchange was answered and that is still short of its login (a flood
  // that finishes its key exchanges must not hold every place either). One that the server
  // itself owes an answer is never cut.
  using Entry = std::pair<const std::uint64_t, SshConnection>;
  Entry *quietest = nullptr, *oldest_answered = nullptr;
  std::chrono::milliseconds quietest_for{0};
  bool any_short_of_kex = false;
  for (auto& entry : shared->access.connections) {
    const auto& c = entry.second;
    if (!unauthenticated(c)) continue;
    if (!c.kex_answered) {
      any_short_of_kex = true;
      const auto quiet = peer_silence(c, now);
      if (quiet > quietest_for) {
        quietest = &entry;
        quietest_for = quiet;
      }
    } else if (!c.server_busy && (!oldest_answered || c.accepted_at < oldest_answered->second.accepted_at)) {
      oldest_answered = &entry;
    }
  }
  Entry* victim = quietest ? quietest : any_short_of_kex ? nullptr : oldest_answered;
  if (!victim) {
    if (!holding) LOG_WARN("[MeshSSH] {} connections not yet authenticated — newcomers wait for a place", waiting);
    holding = true;
    return false;
  }
  if (!evicting)
    LOG_WARN("[MeshSSH] {} connections not yet authenticated — the oldest stalled make room for newcomers", waiting);
  evicting = true;
  LOG_DEBUG("[MeshSSH] closing {} connection:{} peer:{} for a newcomer", victim == quietest ? "stalled" : "waiting",
            victim->first, victim->second.peer);
  victim->second.revoke();
  return true;
}

void RunningListener::run() {
  bool failing = false;
  bool queued = false;  // a newcomer waits in the listen queue for a place
  while (!stopping) {
    // Wakes every quarter second to cut connections past their grace time or stalled; while a
    // newcomer waits, the queue is looked at again sooner.
    std::vector<pollfd> fds{{listen_fd, static_cast<short>(queued ? 0 : POLLIN), 0}};
    refusals.add_to_poll(fds);
    int timeout_ms = queued ? 100 : 250;
    if (auto due = refusals.next_due()) timeout_ms = std::min<int>(timeout_ms, static_cast<int>(due->count()));
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    const pollfd lp = fds.front();
    refusals.drain();
    sweep_unauthenticated();
    if (stopping) break;
    if (queued) {
      queued = !room_for_newcomer();
      if (queued) continue;
    } else if (ready <= 0 || !(lp.revents & POLLIN)) {
      continue;
    } else if (!room_for_newcomer()) {
      queued = true;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (stopping) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // the queue was empty after all
    // A connection takes its socket, a duplicate, its wake-up and its libssh session's: none
    // from the reserve the rest of the program keeps. The one refused is told why.
    if (fd >= 0 && !peer_may_take_descriptors(kConnectionDescriptors)) {
      if (!refusing) LOG_WARN("[MeshSSH] descriptors at the peers' share — refusing new connections");
      refusing = true;
      refusals.refuse(fd, kPeersShareTaken);
      continue;
    }
    if (fd >= 0 && refusing) {
      LOG_INFO("[MeshSSH] accepting new connections again");
      refusing = false;
    }
    if (fd < 0) {
      if (!failing) {
        LOG_WARN("[MeshSSH] SSH accept failed retrying error:{}", errno_text(errno));
        failing = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    if (failing) {
      LOG_INFO("[MeshSSH] SSH listener accepting recovered");
      failing = false;
    }
    // No-delay on: the owner writes each channel message as it comes, and with Nagle every one
    // of them would wait for the peer's delayed acknowledgement.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      const int e = errno;
      LOG_WARN("[MeshSSH] SSH connection setup failed error:{}", errno_text(e));
      refusals.refuse(fd, e == EMFILE || e == ENFILE ? kPeersShareTaken : kConnectionSetupFailed);
      continue;
    }
    ssh_session session = ssh_new();
    if (!session) {
      LOG_WARN("[MeshSSH] SSH connection setup failed error:no session");
      ::close(dup);
      refusals.refuse(fd, kConnectionSetupFailed);
      continue;
    }
    errno = 0;
    if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
      const int e = errno;
      LOG_WARN("[MeshSSH] SSH connection setup failed error:{}", ssh_get_error(bind));
      // The session has the socket and closes fd; the duplicate still reaches the peer.
      ssh_free(session);
      refusals.refuse(dup, e == EMFILE || e == ENFILE ? kPeersShareTaken : kConnectionSetupFailed);
      continue;
    }
    std::string peer = peer_text(ss);
    // Register the connection (new_client).
    std::uint64_t id = 0;
    auto parked = std::make_shared<ParkedTable>();
    auto bridges = std::make_shared<BridgeTable>();
    {
      std::lock_guard lk(shared->access_mu);
      id = shared->access.next_connection_id++;
      SshConnection c;
      c.parked_channels = parked;
      c.bridges = bridges;
      c.socket = dup;
      c.peer = peer;
      c.source = source_text(ss);
      c.connected_at_ms = wall_ms();
      shared->access.connections[id] = std::move(c);
      LOG_INFO("[MeshSSH] new_client peer:{}", peer);
    }
    std::thread([shared = shared, settings = settings, session, peer, id, parked, bridges]() mutable {
      run_connection(std::move(shared), std::move(settings), session, std::move(peer), id, std::move(parked),
                     std::move(bridges));
    }).detach();
  }
  finished = true;
}

MeshSshServer::MeshSshServer() : shared_(std::make_shared<ServerShared>()) { ssh_init(); }

MeshSshServer::~MeshSshServer() { (void)stop(); }

std::expected<SocketAddr, MeshSshServerError> MeshSshServer::start(MeshSshServerConfig config) {
  using E = MeshSshServerError;
  std::lock_guard lk(listener_mu_);
  if (listener_) return std::unexpected(E{E::Kind::AlreadyRunning, listener_->local_addr.to_string()});
  if (!config.authorized_pubkeys.empty()) {
    std::unique_lock klk(shared_->keys_mu);
    if (shared_->authorized_pubkeys.empty()) shared_->authorized_pubkeys = config.authorized_pubkeys;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(E{E::Kind::Bind, errno_text(errno)});
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(config.bind.port);
  if (::inet_pton(AF_INET, config.bind.ip.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return std::unexpected(E{E::Kind::Bind, "invalid IP address syntax"});
  }
  // A deep queue: newcomers wait in it while the pre-authentication places are taken. The
  // listener does not block, so that a queue found empty is no wait.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(E{E::Kind::Bind, errno_text(e)});
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(E{E::Kind::Bind, errno_text(e)});
  }
  SocketAddr bound{config.bind.ip, ntohs(a.sin_port)};
  LOG_INFO("[MeshSSH] listening bind:{} tolven_id:{} authorized_pubkeys:{}", bound.to_string(), config.tolven_id,
           config.authorized_pubkeys.size());

  auto settings = std::make_shared<ServerSettings>();
  settings->channel_buffer_size = config.channel_buffer_size.value_or(4096);
  settings->tolven_id = config.tolven_id;
  settings->inactivity_timeout = config.inactivity_timeout;
  settings->login_grace_time = config.login_grace_time;
  settings->max_unauthenticated = std::max<std::size_t>(1, config.max_unauthenticated);
  settings->unauthenticated_pressure = std::min(config.unauthenticated_pressure, settings->max_unauthenticated);
  settings->stalled_after = config.stalled_after;
  settings->descriptors_per_key = config.descriptors_per_key.value_or(default_key_budget());
  ssh_bind b = ssh_bind_new();
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, config.host_key.release());

  auto l = std::make_unique<RunningListener>();
  l->local_addr = bound;
  l->listen_fd = fd;
  l->bind = b;
  l->shared = shared_;
  l->settings = settings;
  l->accept_thread = std::thread([raw = l.get()] { raw->run(); });
  listener_ = std::move(l);
  return bound;
}

std::expected<void, MeshSshServerError> MeshSshServer::stop() {
  std::unique_ptr<RunningListener> l;
  {
    std::lock_guard lk(listener_mu_);
    if (!listener_) return std::unexpected(MeshSshServerError{MeshSshServerError::Kind::NotRunning, {}});
    l = std::move(listener_);
    LOG_INFO("[MeshSSH] stopping listener:{}", l->local_addr.to_string());
    l.reset();
  }
  return {};
}

ListenerHealth MeshSshServer::health() const {
  std::lock_guard lk(listener_mu_);
  if (!listener_) return {};
  return {listener_->finished ? ListenerHealth::State::Died : ListenerHealth::State::Serving, listener_->local_addr};
}

std::size_t MeshSshServer::active_connection_count() const {
  std::lock_guard lk(shared_->access_mu);
  std::size_t n = 0;
  for (const auto& [id, c] : shared_->access.connections) n += c.revoked ? 0 : 1;
  return n;
}

std::size_t MeshSshServer::registered_connection_count() const {
  std::lock_guard lk(shared_->access_mu);
  return shared_->access.connections.size();
}

void MeshSshServer::update_authorized_pubkeys(std::vector<std::string> keys) {
  std::lock_guard replacing(shared_->replace_mu);
  replace_authorized_pubkeys(*shared_, std::move(keys));
}

bool MeshSshServer::seed_authorized_pubkeys(std::vector<std::string> keys) {
  std::lock_guard replacing(shared_->replace_mu);
  if (keys.empty()) return false;
  {
    std::shared_lock lk(shared_->keys_mu);
    if (!shared_->authorized_pubkeys.empty()) return false;
  }
  replace_authorized_pubkeys(*shared_, std::move(keys));
  return true;
}

std::expected<std::size_t, MeshSshServerError> MeshSshServer::set_allowed_fingerprints(
    std::optional<std::vector<KeyFingerprint>> allowed) {
  std::lock_guard lk(shared_->access_mu);
  auto& acc = shared_->access;
  if (allowed)
    acc.allowed_fingerprints = std::set<KeyFingerprint>(allowed->begin(), allowed->end());
  else
    acc.allowed_fingerprints.reset();
  std::size_t revoked = 0;
  if (acc.allowed_fingerprints) {
    for (auto& [id, c] : acc.connections) {
      if (!c.revoked && c.fingerprint && !acc.allowed_fingerprints->count(*c.fingerprint)) {
        c.revoke();
        ++revoked;
      }
    }
  }
  LOG_INFO("[MeshSSH] SSH access policy applied restricted:{} allowed:{} revoked_sessions:{}",
           acc.allowed_fingerprints.has_value(), acc.allowed_fingerprints ? acc.allowed_fingerprints->size() : 0,
           revoked);
  return revoked;
}

void MeshSshServer::set_unknown_key_handler(std::function<void()> handler) {
  auto h = std::make_shared<std::function<void()>>(std::move(handler));
  std::shared_ptr<std::function<void()>> old;
  {
    std::unique_lock lk(shared_->hook_mu);
    old = std::exchange(shared_->unknown_key_handler, h);
  }
}

std::vector<MeshSessionInfo> MeshSshServer::sessions() const {
  std::vector<MeshSessionInfo> out;
  std::lock_guard lk(shared_->access_mu);
  for (const auto& [id, c] : shared_->access.connections) {
    if (c.revoked) continue;
    MeshSessionInfo s{id, c.peer, std::nullopt, c.user, c.connected_at_ms};
    if (c.fingerprint) s.fingerprint = c.fingerprint->text();
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

bool MeshSshServer::end_session(std::uint64_t id) {
  std::lock_guard lk(shared_->access_mu);
  auto it = shared_->access.connections.find(id);
  if (it == shared_->access.connections.end() || it->second.revoked) return false;
  LOG_INFO("[MeshSSH] session ended by user connection:{} peer:{}", id, it->second.peer);
  it->second.revoke();
  return true;
}

}  // namespace mesh_ssh

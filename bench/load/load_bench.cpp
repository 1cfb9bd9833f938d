// Load runs: each section holds one load twice (two rounds), checks that every connection of it
// did its work, and prints the process's threads, descriptors and resident memory before the
// load, while it is held, and once each round has ended, beside the section's bound on what
// may stay. Every section ends by itself; a round that cannot reach its load fails the run.
//   ssh:      50 SSH terminals at once through the session manager on a loopback sshd, each
//             printing 256 KiB of output
//   forwards: 20 local port forwards over one SSH session, 100 connections held on each
//   mesh:     50 OpenSSH clients in the mesh SSH server at once, each holding a command
//   proxy:    1,000 SOCKS5 connections held through the local proxy over the SSH egress
//   proxyflood: 4,096 connections that stop after their SOCKS5 greeting, renewed as the local
//             proxy cuts them, while a real client goes through the whole handshake ten times
//   mcp:      16 MCP sessions each holding an event stream, then a 17th session of the same
//             client, which the session cap answers by closing the oldest; then a real MCP
//             client's exchange timed alone and while 1,000 connections sit idle on the server
//   kex:      clients that never finish the SSH key exchange, cut by the mesh SSH server
//   flood:    200 silent connections held against the mesh SSH server (renewed as it cuts them),
//             from another address and then from the client's own, while a real client tries
//             to get in ten times
//   channels: peers of eight keys of the mesh SSH server opening every SFTP channel and handle
//             they can, each key against its budget and all against the share of a
//             2,048-descriptor limit that peers may take
//   inputs:   the mesh SSH server fed as fast as a client can send to a command that reads
//             nothing, to a relay whose target reads nothing and to one whose target never
//             answers, for four seconds each
// The loopback peers (echo server) run in a child process so that their threads and
// descriptors are not counted as ours. Resident memory is read after malloc_trim.
// Usage: load_bench [section ...]   (all sections when none is named)
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/services/mcp/mcp_server.hpp"
#include "app/services/proxy/local_proxy.hpp"
#include "app/services/proxy/ssh_egress.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "bench/support/echo_child.hpp"
#include "bench/support/run_quiet.hpp"
#include "bench/support/stream_text.hpp"
#include "kt/runtime/clock.hpp"
#include "mesh_ssh/descriptor_reserve.hpp"
#include "testing/support/libssh_peer.hpp"
#include "testing/support/loopback_peers.hpp"
#include "testing/support/mcp_renderer.hpp"
#include "testing/support/mesh_ssh_fixture.hpp"
#include "testing/support/silent_flood.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- what the process holds ----

struct Figures {
  long threads = 0, fds = 0, rss_kib = 0;
};

Figures sample() {
  Figures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rss_kib = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    ++f.fds;
  --f.fds;  // the listing's own descriptor
  return f;
}

bool within(const Figures& f, const Figures& limit) {
  return f.threads <= limit.threads && f.fds <= limit.fds && f.rss_kib <= limit.rss_kib;
}

// What may stay after a round, above the figures before the first: threads and descriptors a
// service keeps for the next load, and memory the allocator keeps.
struct Bound {
  long threads = 0, fds = 0, rss_mib = 16;
  std::string why;
};

// Waits up to `limit` for the figures to come within `target` (idle executor workers leave
// after 30 s); the last figures.
Figures settle(const Figures& target, std::chrono::seconds limit = 40s) {
  const auto until = Clock::now() + limit;
  for (;;) {
    ::malloc_trim(0);
    Figures f = sample();
    if (within(f, target) || Clock::now() >= until) return f;
    std::this_thread::sleep_for(200ms);
  }
}

// One round: sets up its load, records the figures while it is held in *peak, and returns
// what it held in words, or nothing when the load could not be reached.
using Round = std::function<std::optional<std::string>(Figures* peak)>;

bool run_section(const std::string& name, const Bound& bound, const Round& round) {
  std::printf("\n== %s\n", name.c_str());
  std::fflush(stdout);
  ::malloc_trim(0);
  const Figures before = sample();
  const Figures limit{before.threads + bound.threads, before.fds + bound.fds, before.rss_kib + bound.rss_mib * 1024};
  bool ok = true;
  Figures peak = before;
  std::vector<Figures> after;
  for (int r = 1; r <= 2; ++r) {
    Figures held;
    const auto t = Clock::now();
    auto what = round(&held);
    if (!what) {
      std::printf("round %d: FAILED to hold the load\n", r);
      return false;
    }
    std::printf("round %d: %s (%.1f s)\n", r, what->c_str(), secs_since(t));
    peak.threads = std::max(peak.threads, held.threads);
    peak.fds = std::max(peak.fds, held.fds);
    peak.rss_kib = std::max(peak.rss_kib, held.rss_kib);
    const auto s = Clock::now();
    after.push_back(settle(limit));
    std::printf("         settled in %.1f s\n", secs_since(s));
  }
  auto line = [&](const char* what, long b, long p, long a1, long a2, long allowed, const char* unit) {
    const bool held = a2 <= b + allowed;
    ok = ok && held;
    std::printf("  %-11s before %7ld  peak %7ld  after %7ld / %7ld %s  bound before+%ld%s  %s\n", what, b, p, a1, a2,
                unit, allowed, unit, held ? "held" : "EXCEEDED");
  };
  line("threads", before.threads, peak.threads, after[0].threads, after[1].threads, bound.threads, "");
  line("descriptors", before.fds, peak.fds, after[0].fds, after[1].fds, bound.fds, "");
  line("resident", before.rss_kib / 1024, peak.rss_kib / 1024, after[0].rss_kib / 1024, after[1].rss_kib / 1024,
       bound.rss_mib, " MiB");
  // A second round that ends above the first is growth, whatever the bound allows.
  const bool grew = after[1].threads > after[0].threads || after[1].fds > after[0].fds ||
                    after[1].rss_kib > after[0].rss_kib + 8 * 1024;
  if (grew) std::printf("  GREW from the first round to the second\n");
  if (!bound.why.empty()) std::printf("  (%s)\n", bound.why.c_str());
  return ok && !grew;
}

// Sends one byte and waits for it back on every socket; how many answered.
std::size_t echo_each(const std::vector<std::unique_ptr<kt::testing::Client>>& clients) {
  std::size_t answered = 0;
  for (const auto& c : clients) c->send("e");
  for (const auto& c : clients)
    if (c->recv(1) == "e") ++answered;
  return answered;
}

// ---- the section's peers ----

class SessionSink final : public kt::EventSink {
 public:
  // The output comes as the window's sink takes it, text handed on unread.
  void emit_text(std::string_view event, std::string payload_json) override {
    if (event != "ssh_data") return emit(event, nlohmann::json::parse(payload_json));
    const std::size_t n = kt::bench::data_bytes(payload_json);
    std::lock_guard lk(mu_);
    bytes_[std::string(kt::bench::session_id(payload_json))] += n;
    cv_.notify_all();
  }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    const std::string id = payload.value("sessionId", "");
    if (event == "ssh_status" && payload.value("status", "") == "connected") connected_.insert(id);
    cv_.notify_all();
  }
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  bool send_channel(const kt::ChannelRef&, const nlohmann::json&) override { return false; }

  bool wait_connected(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return connected_.size() >= n; });
  }
  bool wait_bytes(const std::vector<std::string>& ids, std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& id : ids)
        if (bytes_[id] < n) return false;
      return true;
    });
  }
  void reset() {
    std::lock_guard lk(mu_);
    bytes_.clear();
    connected_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::size_t> bytes_;
  std::set<std::string> connected_;
};

// A child with its stdin and stdout on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  static Child start(const std::vector<std::string>& argv) {
    int i[2], o[2];
    if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) return {};
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(i[0], 0);
      ::dup2(o[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      kt::bench::exec_argv(argv);
    }
    ::close(i[0]);
    ::close(o[1]);
    c.in = i[1];
    c.out = o[0];
    return c;
  }
  // Reads until `needle` appeared or the output ended.
  bool read_until(const std::string& needle, std::chrono::seconds limit) {
    std::string got;
    const auto until = Clock::now() + limit;
    char buf[4096];
    while (got.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  int finish() {
    if (in >= 0) ::close(in);
    char buf[4096];
    while (::read(out, buf, sizeof buf) > 0) {
    }
    ::close(out);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

// A raw HTTP request on a fresh loopback socket; the socket, or -1.
int http_open(std::uint16_t port, const std::string& request) {
  kt::testing::Client c(port, 5000);
  if (!c.connected()) return -1;
  c.send(request);
  return ::dup(c.fd());
}

// Reads what is there within `wait`; the bytes, and whether the stream ended (the last chunk of
// its chunked body came, or the peer closed).
std::pair<std::string, bool> read_for(int fd, std::chrono::milliseconds wait) {
  std::string got;
  const auto until = Clock::now() + wait;
  char buf[4096];
  for (;;) {
    if (got.find("\r\n0\r\n\r\n") != std::string::npos) return {got, true};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return {got, false};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return {got, false};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::set<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](const std::string& s) { return only.empty() || only.count(s) > 0; };
  kt::bench::EchoChild echo;  // before any thread of ours: the fork copies none

  kt::testing::SshdFixture sshd({.extra_config = {"MaxStartups 100:30:200", "MaxSessions 100"}});
  kt::testing::TempDir dir("kt-load-bench");
  auto store = dir / "known-hosts.json";
  auto known =
      std::make_shared<kt::KnownHostsService>([store]() -> std::optional<std::filesystem::path> { return store; });
  auto ssh = std::make_shared<kt::SshService>();
  ssh->with_known_hosts(known);
  kt::SshConnectParams params;
  params.host = sshd.host();
  params.port = sshd.port();
  params.username = sshd.user();
  params.private_key_pem = sshd.client_key().private_pem;
  bool all_held = true;

  if (wanted("ssh")) {
    constexpr int kSessions = 50;
    constexpr std::size_t kBytes = 256 << 10;
    auto sink = std::make_shared<SessionSink>();
    auto flow = std::make_shared<kt::TerminalFlow>();
    auto manager = std::make_shared<kt::SessionManager>(ssh);
    kt::SessionIo io{kt::TerminalSender{nullptr, sink}, flow, std::make_shared<kt::OnceSlot<kt::AppTracker>>()};
    kt::SessionConfig config;
    config.host = params.host;
    config.port = params.port;
    config.username = params.username;
    config.private_key = params.private_key_pem;
    config.cols = 200;
    config.rows = 50;
    Bound bound{3, 2, 24,
                "the first round starts the executor's two floor workers and one more thread, kept after; idle "
                "workers above them leave within 30 s"};
    all_held &= run_section("50 SSH sessions through the session manager", bound, [&](Figures* peak) {
      sink->reset();
      std::vector<std::string> ids;
      for (int i = 0; i < kSessions; ++i) {
        ids.push_back("load-" + std::to_string(i));
        if (!manager->start(io, ids.back(), config)) return std::optional<std::string>();
      }
      if (!sink->wait_connected(kSessions, 120s)) return std::optional<std::string>();
      const std::string producer = "stty raw -echo; head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' a\n";
      for (const auto& id : ids) (void)ssh->write(id, producer);
      const bool got = sink->wait_bytes(ids, kBytes, 120s);
      *peak = sample();
      manager->cancel_all();
      ssh->disconnect_all();
      kt::SshConnection::wait_all_ended(10s);
      if (!got) return std::optional<std::string>();
      return std::optional<std::string>(std::to_string(kSessions) + " sessions connected, " +
                                        std::to_string(kBytes >> 10) + " KiB of output each received");
    });
  }

  if (wanted("forwards")) {
    constexpr int kForwards = 20, kEach = 100;
    auto pf = std::make_unique<kt::PortForwardService>(ssh);
    auto sink = std::make_shared<SessionSink>();
    Bound bound{2, 3, 24,
                "the first listener makes the forward loop's reactor (epoll, wake-up and timer descriptors), "
                "kept after; idle executor workers leave within 30 s"};
    all_held &=
        run_section("20 forwards, 100 connections each", bound, [&](Figures* peak) -> std::optional<std::string> {
          if (!ssh->connect("fw", params)) return std::nullopt;
          if (!ssh->open_shell_notify("fw", 80, 24, kt::ShellTerminal{kt::TerminalSender{nullptr, sink}, nullptr}))
            return std::nullopt;
          std::vector<std::uint16_t> ports;
          for (int f = 0; f < kForwards; ++f) {
            auto port = pf->start_local_forward("fw-" + std::to_string(f), "fw", 0, "127.0.0.1", echo.port());
            if (!port) return std::nullopt;
            ports.push_back(*port);
          }
          std::vector<std::unique_ptr<kt::testing::Client>> clients;
          for (int i = 0; i < kEach; ++i)
            for (auto port : ports) clients.push_back(std::make_unique<kt::testing::Client>(port, 20000));
          const std::size_t answered = echo_each(clients);
          *peak = sample();
          clients.clear();
          pf->stop_all();
          ssh->disconnect_all();
          kt::SshConnection::wait_all_ended(10s);
          if (answered != static_cast<std::size_t>(kForwards * kEach)) return std::nullopt;
          return std::to_string(kForwards) + " forwards, " + std::to_string(answered) + " connections held and echoed";
        });
  }

  if (wanted("proxy")) {
    constexpr int kConnections = 1000;
    auto egress = kt::SshEgress::connect_verified(params, known, nullptr, {});
    if (!egress) {
      std::fprintf(stderr, "egress failed: %s\n", egress.error().message.c_str());
      return 1;
    }
    auto stats = std::make_shared<kt::Stats>();
    auto proxy = kt::LocalProxy::start("127.0.0.1", 0, std::make_shared<kt::Egress>(kt::Egress{*egress}), std::nullopt,
                                       stats, nullptr);
    if (!proxy) return 1;
    const std::uint16_t proxy_port = (*proxy)->port();
    Bound bound{0, 0, 16, "the proxy and its SSH egress stay up between the rounds"};
    all_held &= run_section("1,000 proxy connections held", bound, [&](Figures* peak) -> std::optional<std::string> {
      std::vector<std::unique_ptr<kt::testing::Client>> clients;
      std::size_t opened = 0;
      for (int i = 0; i < kConnections; ++i) {
        auto c = std::make_unique<kt::testing::Client>(proxy_port, 20000);
        const std::uint16_t p = echo.port();
        c->send(kt::testing::bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, p >> 8, p & 0xff}));
        auto r = c->recv(12);
        if (r.size() == 12 && r[1] == 0) ++opened;
        clients.push_back(std::move(c));
      }
      const std::size_t answered = echo_each(clients);
      *peak = sample();
      clients.clear();
      if (opened != kConnections || answered != kConnections) return std::nullopt;
      return std::to_string(opened) + " SOCKS5 connections opened, held and echoed over one SSH connection";
    });
    (*proxy)->stop();
    (*egress)->stop();
  }

  if (wanted("proxyflood")) {
    auto stats = std::make_shared<kt::Stats>();
    auto proxy = kt::LocalProxy::start("127.0.0.1", 0, std::make_shared<kt::Egress>(), kt::ProxyAuth{"u", "p"}, stats,
                                       nullptr);
    if (!proxy) return 1;
    const std::uint16_t proxy_port = (*proxy)->port();
    using kt::testing::bytes;
    Bound bound{1, 0, 16,
                "the proxy stays up between the rounds, its first connect starts the resolver's thread; the flood's "
                "own connections are ours too"};
    all_held &= run_section(
        "a flood of stalled proxy handshakes and a real client", bound, [&](Figures* peak) -> std::optional<std::string> {
          kt::testing::SilentFlood flood(proxy_port, {"127.0.0.1"}, 4096, bytes({5, 1, 2}));
          std::this_thread::sleep_for(1s);
          int got_in = 0;
          double slowest = 0;
          const std::uint16_t p = echo.port();
          for (int i = 0; i < 10; ++i) {
            const auto t = Clock::now();
            // Each answer awaited before the next step, as a real client does.
            kt::testing::Client c(proxy_port, 10000);
            c.send(bytes({5, 1, 2}));
            bool in = c.recv(2) == bytes({5, 2});
            if (in) c.send(bytes({1, 1, 'u', 1, 'p'}));
            in = in && c.recv(2) == bytes({1, 0});
            if (in) c.send(bytes({5, 1, 0, 1, 127, 0, 0, 1, p >> 8, p & 0xff}));
            in = in && c.recv(10) == bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
            if (in) c.send("p");
            if (in && c.recv(1) == "p") ++got_in;
            slowest = std::max(slowest, secs_since(t));
          }
          *peak = sample();
          if (got_in < 10) return std::nullopt;
          char text[200];
          std::snprintf(text, sizeof text, "%d of 10 in, slowest %.2f s, %llu flood connections cut and renewed", got_in,
                        slowest, static_cast<unsigned long long>(flood.renewed()));
          return std::string(text);
        });
    (*proxy)->stop();
  }

  if (wanted("mesh") || wanted("kex") || wanted("flood") || wanted("channels") || wanted("inputs")) {
    kt::testing::MeshServerFixture mesh;
    if (wanted("mesh")) {
      // One device's fan-out (xargs -P 100, ansible with 100 forks) at the desktop's descriptor
      // limit, and a second device logging in while all of it is held.
      constexpr int kClients = 100;
      rlimit saved{};
      ::getrlimit(RLIMIT_NOFILE, &saved);
      rlimit desktop = saved;
      desktop.rlim_cur = std::min<rlim_t>(saved.rlim_max, 8192);
      ::setrlimit(RLIMIT_NOFILE, &desktop);
      auto second = mesh.make_key("second-device");
      mesh.server().update_authorized_pubkeys({mesh.client().public_line, second.public_line});
      Bound bound{0, 0, 16, "the server stays up between the rounds"};
      all_held &= run_section(
          "100 OpenSSH clients of one device in the mesh SSH server, and a second device", bound,
          [&](Figures* peak) -> std::optional<std::string> {
            std::vector<Child> clients;
            for (int i = 0; i < kClients; ++i)
              clients.push_back(
                  Child::start(mesh.ssh_argv({"peer@127.0.0.1", "echo up; read line; echo \"done $line\""})));
            int up = 0;
            for (auto& c : clients) up += c.read_until("up\n", 60s) ? 1 : 0;
            const std::size_t live = mesh.server().active_connection_count();
            const auto t = Clock::now();
            const bool second_in = mesh.ssh({"peer@127.0.0.1", "echo in"}, {}, &second).out == "in\n";
            const double second_took = secs_since(t);
            *peak = sample();
            int done = 0;
            for (auto& c : clients) {
              (void)!::write(c.in, "x\n", 2);
              done += c.read_until("done x", 30s) ? 1 : 0;
            }
            int clean = 0;
            for (auto& c : clients) clean += c.finish() == 0 ? 1 : 0;
            mesh.wait_no_connections(10s);
            if (up != kClients || done != kClients || clean != kClients || !second_in) return std::nullopt;
            char text[200];
            std::snprintf(text, sizeof text,
                          "%d sessions of one device held at once (%zu connections in the server), each command "
                          "answered and ended cleanly; the second device in after %.2f s",
                          up, live, second_took);
            return std::string(text);
          });
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    if (wanted("kex")) {
      constexpr int kStalled = 8;
      mesh.restart([](mesh_ssh::MeshSshServerConfig& c) { c.login_grace_time = 2s; });
      Bound bound{0, 0, 16, "the server stays up between the rounds; its login grace time is 2 s"};
      all_held &= run_section(
          "clients that never finish the key exchange", bound, [&](Figures* peak) -> std::optional<std::string> {
            std::vector<std::unique_ptr<kt::testing::Client>> clients;
            for (int i = 0; i < kStalled; ++i) {
              clients.push_back(std::make_unique<kt::testing::Client>(mesh.port(), 10000));
              // Half say who they are and stop there; half say nothing at all.
              if (i % 2 == 0) clients.back()->send("SSH-2.0-stalled_client\r\n");
            }
            const auto t = Clock::now();
            std::this_thread::sleep_for(500ms);
            *peak = sample();
            double slowest = 0;
            int cut = 0;
            for (auto& c : clients) {
              auto rest = c->recv_all();
              if (rest.find("<timeout>") == std::string::npos) ++cut;
              slowest = std::max(slowest, secs_since(t));
            }
            clients.clear();
            mesh.wait_no_connections(10s);
            if (cut != kStalled) return std::nullopt;
            char text[160];
            std::snprintf(text, sizeof text, "%d stalled clients, every one cut by the server, the last after %.1f s",
                          cut, slowest);
            return std::string(text);
          });
    }
  }

  if (wanted("flood")) {
    kt::testing::MeshServerFixture mesh;
    Bound bound{0, 0, 16, "200 silent connections held by the flood; stalled ones are cut after 2 s of silence"};
    all_held &= run_section(
        "a silent-connection flood and a real client", bound, [&](Figures* peak) -> std::optional<std::string> {
          std::string text;
          int from_other = 0;
          for (const char* source : {"127.0.0.2", "127.0.0.1"}) {
            kt::testing::SilentFlood flood(mesh.port(), source, 200);
            std::this_thread::sleep_for(1s);
            int got_in = 0;
            double slowest = 0;
            for (int i = 0; i < 10; ++i) {
              const auto t = Clock::now();
              auto r = mesh.ssh({"peer@127.0.0.1", "echo in"});
              const double took = secs_since(t);
              if (r.out == "in\n" && took < 10) ++got_in;
              slowest = std::max(slowest, took);
            }
            const std::size_t waiting = mesh.server().active_connection_count();
            if (std::string_view(source) == "127.0.0.2") {
              *peak = sample();
              from_other = got_in;
            }
            char line[200];
            std::snprintf(line, sizeof line,
                          "%sflood from %s: %d of 10 in, slowest %.2f s, %zu connections held by the server, %llu "
                          "flood connections cut and renewed",
                          text.empty() ? "" : "; ", source, got_in, slowest, waiting,
                          static_cast<unsigned long long>(flood.renewed()));
            text += line;
          }
          mesh.wait_no_connections(10s);
          if (from_other < 9) return std::nullopt;
          return text;
        });
  }

  if (wanted("channels")) {
    // A limit that peers could reach: 2,048 descriptors, of which the reserve keeps a quarter.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 2048);
    ::setrlimit(RLIMIT_NOFILE, &low);
    kt::testing::MeshServerFixture mesh;
    kt::testing::write_file(mesh.home() / "f", "x");
    // Eight devices: each stops at its own key's budget, together they reach the peers' share.
    std::vector<kt::testing::OpenSshKey> keys;
    std::vector<std::string> lines;
    for (int k = 0; k < 8; ++k) {
      keys.push_back(mesh.make_key("device" + std::to_string(k)));
      lines.push_back(keys.back().public_line);
    }
    mesh.server().update_authorized_pubkeys(lines);
    Bound bound{0, 0, 16, "every peer disconnected"};
    all_held &= run_section(
        "peers opening every SFTP channel and handle", bound, [&](Figures* peak) -> std::optional<std::string> {
          std::vector<std::unique_ptr<kt::testing::LibsshPeer>> peers;
          std::vector<ssh_channel> channels;
          std::size_t handles = 0, refused_channels = 0, turned_away = 0;
          std::uint32_t id = 1;
          for (std::size_t p = 0; p < 40; ++p) {
            try {
              peers.push_back(
                  std::make_unique<kt::testing::LibsshPeer>(mesh.port(), keys[p % keys.size()].private_path));
            } catch (const std::exception&) {
              ++turned_away;  // its key at its budget, or the peers' share of descriptors taken
              continue;
            }
            for (int c = 0; c < 40; ++c) {
              ssh_channel ch = peers.back()->open_sftp();
              if (!ch) {
                ++refused_channels;
                break;
              }
              channels.push_back(ch);
              for (;;) {
                // OPEN of "f" for reading with no attributes.
                std::string open("\x03", 1);
                const std::uint32_t req = ++id;
                for (int sh = 24; sh >= 0; sh -= 8) open += static_cast<char>((req >> sh) & 0xff);
                open += std::string("\0\0\0\1f\0\0\0\1\0\0\0\0", 13);
                if (!kt::testing::LibsshPeer::send_packet(ch, open)) break;
                auto reply = kt::testing::LibsshPeer::read_packet(ch);
                if (!reply || reply->empty() || (*reply)[0] != 102) break;
                ++handles;
              }
            }
          }
          *peak = sample();
          char text[280];
          std::snprintf(text, sizeof text,
                        "%zu peers of 8 keys in, %zu turned away, %zu SFTP channels, %zu handles, %zu channel opens "
                        "refused; descriptors %ld at the peak, peers' share %zu of %ld",
                        peers.size(), turned_away, channels.size(), handles, refused_channels, peak->fds,
                        static_cast<std::size_t>(::sysconf(_SC_OPEN_MAX)) - mesh_ssh::descriptor_reserve(),
                        ::sysconf(_SC_OPEN_MAX));
          for (ssh_channel ch : channels) ssh_channel_free(ch);
          peers.clear();
          mesh.wait_no_connections(10s);
          if (handles == 0) return std::nullopt;
          return std::string(text);
        });
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }

  if (wanted("inputs")) {
    std::uint16_t deaf_port = 0, stuck_port = 0;
    int deaf = kt::testing::listen_loopback(deaf_port);
    int stuck = kt::testing::listen_loopback(stuck_port, 0);
    // One connection waiting in its accept queue: later ones are never answered.
    kt::testing::Client filler(stuck_port, 1000);
    kt::testing::MeshServerFixture mesh;
    Bound bound{0, 0, 16, "each client stopped after four seconds"};
    all_held &= run_section("input floods nobody takes", bound, [&](Figures* peak) -> std::optional<std::string> {
      struct Case {
        const char* what;
        std::vector<std::string> args;
      };
      const Case cases[] = {
          {"a command reading nothing", {"peer@127.0.0.1", "sleep 30"}},
          {"a relay whose target reads nothing", {"-W", "127.0.0.1:" + std::to_string(deaf_port), "peer@127.0.0.1"}},
          {"a relay whose target never answers", {"-W", "127.0.0.1:" + std::to_string(stuck_port), "peer@127.0.0.1"}},
      };
      std::string text;
      *peak = sample();
      for (const auto& c : cases) {
        std::string command;
        for (const auto& a : mesh.ssh_argv(c.args)) command += " '" + a + "'";
        ::malloc_trim(0);
        const long before = sample().rss_kib;
        // ssh itself reads /dev/zero, so that ending the child ends the flood.
        auto child = Child::start({"/bin/sh", "-c", "exec" + command + " </dev/zero"});
        long top = before;
        for (int i = 0; i < 40; ++i) {
          std::this_thread::sleep_for(100ms);
          auto f = sample();
          top = std::max(top, f.rss_kib);
          if (f.rss_kib > peak->rss_kib) *peak = f;
        }
        ::kill(child.pid, SIGTERM);
        child.finish();
        char line[160];
        std::snprintf(line, sizeof line, "%s%s: resident +%ld MiB", text.empty() ? "" : "; ", c.what,
                      (top - before) / 1024);
        text += line;
      }
      mesh.wait_no_connections(10s);
      return text;
    });
    ::close(stuck);
    ::close(deaf);
  }

  if (wanted("mcp")) {
    constexpr int kStreams = 16;
    kt::ManualClock clock;
    auto bridge = std::make_shared<kt::Bridge>(&clock);
    kt::testing::ScriptedRenderer renderer(bridge);
    auto tools = std::make_shared<kt::McpToolState>();
    tools->bridge = bridge;
    tools->emit = renderer.emit();
    tools->list_forwards = [] { return std::vector<kt::PortForward>{}; };
    kt::McpServerOptions options;
    options.keep_alive = 200ms;
    auto server = kt::McpHttpServer::start(tools, options);
    if (!server) return 1;
    const std::uint16_t port = (*server)->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string auth = "Authorization: Bearer " + (*server)->token() + "\r\n";
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    auto initialize = [&]() -> std::string {
      const nlohmann::json body = {{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "initialize"},
                                   {"params",
                                    {{"protocolVersion", "2025-06-18"},
                                     {"capabilities", nlohmann::json::object()},
                                     {"clientInfo", {{"name", "load-client"}, {"version", "1"}}}}}};
      httplib::Headers h{{"Authorization", "Bearer " + (*server)->token()},
                         {"Accept", "application/json, text/event-stream"}};
      auto r = client.Post("/mcp", h, body.dump(), "application/json");
      return r && r->status == 200 ? r->get_header_value("Mcp-Session-Id") : "";
    };
    Bound bound{kStreams + 4, 0, 16, "the server's connection pool keeps its threads for the next connections"};
    all_held &=
        run_section("16 MCP sessions streaming, then a 17th", bound, [&](Figures* peak) -> std::optional<std::string> {
          std::vector<std::string> ids;
          std::vector<int> streams;
          auto open_stream = [&](const std::string& id) {
            return http_open(port, "GET /mcp HTTP/1.1\r\n" + host + auth +
                                       "Accept: text/event-stream\r\nMcp-Session-Id: " + id + "\r\n\r\n");
          };
          for (int i = 0; i < kStreams; ++i) {
            ids.push_back(initialize());
            streams.push_back(open_stream(ids.back()));
          }
          int streaming = 0;
          for (int fd : streams) {
            auto [got, closed] = read_for(fd, 500ms);
            if (!closed && got.starts_with("HTTP/1.1 200") && got.find(": keep-alive") != std::string::npos)
              ++streaming;
          }
          const std::string late = initialize();
          const std::size_t live = (*server)->sessions()->inner().size();
          *peak = sample();
          // The cap closes the client's oldest session: its stream ends, the rest go on.
          auto [first_rest, first_closed] = read_for(streams[0], 3000ms);
          int still = 0;
          for (std::size_t i = 1; i < streams.size(); ++i) {
            auto [got, closed] = read_for(streams[i], 500ms);
            if (!closed && got.find(": keep-alive") != std::string::npos) ++still;
          }
          for (const auto& id : ids) {
            httplib::Headers h{{"Authorization", "Bearer " + (*server)->token()}, {"Mcp-Session-Id", id}};
            (void)client.Delete("/mcp", h);
          }
          httplib::Headers h{{"Authorization", "Bearer " + (*server)->token()}, {"Mcp-Session-Id", late}};
          (void)client.Delete("/mcp", h);
          for (int fd : streams) {
            (void)read_for(fd, 1000ms);
            ::close(fd);
          }
          const std::size_t left = (*server)->sessions()->inner().size();
          if (streaming != kStreams || late.empty() || live != kStreams || !first_closed || still != kStreams - 1 ||
              left != 0) {
            std::printf("streaming %d, 17th %s, live %zu, oldest ended %d, others streaming %d, left %zu\n", streaming,
                        late.empty() ? "refused" : "in", live, first_closed ? 1 : 0, still, left);
            return std::nullopt;
          }
          return std::to_string(streaming) + " streams carrying keep-alives; the 17th session let in with " +
                 std::to_string(live) + " live, the oldest closed and its stream ended";
        });
    // The client's whole exchange (initialize, tools/list, one call) alone and then while
    // 1,000 connections sit idle on the server; the second against the first as the ratio.
    renderer.set_answer([](const nlohmann::json&) { return kt::RendererReply::ok({{"hosts", nlohmann::json::array()}}); });
    auto exchange = [&]() -> std::optional<double> {
      const auto t = Clock::now();
      const std::string id = initialize();
      if (id.empty()) return std::nullopt;
      httplib::Headers h{{"Authorization", "Bearer " + (*server)->token()},
                         {"Accept", "application/json, text/event-stream"},
                         {"Mcp-Session-Id", id}};
      for (const char* body : {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                               R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_hosts"}})"}) {
        auto r = client.Post("/mcp", h, body, "application/json");
        if (!r || r->status != 200 || r->body.find("\"result\"") == std::string::npos) return std::nullopt;
      }
      (void)client.Delete("/mcp", h);
      return secs_since(t) * 1000;
    };
    // The workers the exchange needs are started before the figures are taken.
    for (int i = 0; i < 5; ++i) (void)exchange();
    Bound idle_bound{4, 0, 16, "the server's workers stay for the next requests"};
    all_held &= run_section(
        "a real MCP client while 1,000 connections sit idle", idle_bound,
        [&](Figures* peak) -> std::optional<std::string> {
          auto alone = exchange();
          std::vector<std::unique_ptr<kt::testing::Client>> idle;
          for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<kt::testing::Client>(port, 5000));
          std::this_thread::sleep_for(200ms);
          auto flooded = exchange();
          *peak = sample();
          idle.clear();
          if (!alone || !flooded) return std::nullopt;
          char text[200];
          std::snprintf(text, sizeof text,
                        "client exchange alone %.1f ms, with 1,000 idle connections %.1f ms (ratio %.2f)", *alone,
                        *flooded, *flooded / std::max(*alone, 0.001));
          return std::string(text);
        });
    (*server)->stop();
  }

  std::printf("\n%s\n", all_held ? "every load held, nothing left beyond its bound"
                                 : "SOME LOAD FAILED OR LEFT MORE THAN ITS BOUND");
  return all_held ? 0 : 1;
}

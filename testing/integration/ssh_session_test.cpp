// SSH terminal life cycles over a real sshd: the exact "ssh_status" sequences (with the manual
// clock standing in for the back-off waits), reconnection after a drop, remote exits, stops,
// the command-body gate, and what a ready shell gets typed into it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/telemetry/tracking.hpp"
#include "app/services/terminal/output_budget.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "app/services/terminal/terminal_input.hpp"
#include "kt/utf8.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/log_hold.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::SshdFixture;

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

json status(const std::string& id, const std::string& st, json attempt, json next, json reason, json phase) {
  return json{{"sessionId", id},     {"status", st},     {"attempt", attempt},
              {"nextRetryMs", next}, {"reason", reason}, {"phase", phase}};
}
json connecting(const std::string& id, json attempt, const char* phase = "tcp_handshake") {
  return status(id, "connecting", attempt, nullptr, nullptr, phase);
}

// The services of one test: known hosts in a temporary user directory, the SSH service, a
// manager on a manual clock, and a sink recording statuses and stream messages.
struct SessionEnv {
  testing::TempDir user_dir{"kt-sess-user"};
  std::shared_ptr<KnownHostsService> known_hosts = std::make_shared<KnownHostsService>(
      [p = user_dir / "known-hosts.json"]() -> std::optional<std::filesystem::path> { return p; });
  std::shared_ptr<SshService> ssh = [this] {
    auto s = std::make_shared<SshService>();
    s->with_known_hosts(known_hosts);
    return s;
  }();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<TerminalStream> stream = std::make_shared<TerminalStream>();
  std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>();
  std::shared_ptr<OnceSlot<AppTracker>> tracker = [] {
    auto t = std::make_shared<OnceSlot<AppTracker>>();
    t->set(std::make_shared<AppTracker>(std::string("test-session"), std::string("https://127.0.0.1")));
    return t;
  }();
  std::mutex mu;
  std::vector<std::string> forwards_stopped;
  std::atomic<bool> bodies_readable{true};
  SessionManagerOptions options() {
    SessionManagerOptions o;
    o.clock = clock;
    o.stop_forwards_for_session = [this](const std::string& id) -> std::size_t {
      std::lock_guard lk(mu);
      forwards_stopped.push_back(id);
      return 1;
    };
    o.command_bodies_readable = [this]() -> Status {
      if (bodies_readable) return ok();
      return fail(std::string(kCommandBodyUnavailable));
    };
    return o;
  }
  std::shared_ptr<SessionManager> manager = std::make_shared<SessionManager>(ssh, options());

  SessionIo io() { return SessionIo{TerminalSender{stream, sink}, flow, tracker}; }

  ~SessionEnv() {
    manager->cancel_all();
    ssh->disconnect_all();
    SshConnection::wait_all_ended(5s);
  }

  // From a snapshot of the records (the sink's wait_for hands one to its predicate, under its lock).
  static std::vector<json> statuses_in(const std::vector<testing::Recorded>& all, const std::string& id) {
    std::vector<json> out;
    for (auto& r : all)
      if (r.via == testing::Recorded::Via::Emit && r.event == "ssh_status" && r.payload["sessionId"] == id)
        out.push_back(r.payload);
    return out;
  }
  static std::string output_in(const std::vector<testing::Recorded>& all, const std::string& id) {
    std::string text;
    for (auto& r : all)
      if (r.event == "ssh_data" && r.payload["sessionId"] == id) text += r.payload["data"].get<std::string>();
    return text;
  }
  std::vector<json> statuses(const std::string& id) const { return statuses_in(sink->all(), id); }
  // Waits until the id has n statuses; returns them.
  std::vector<json> wait_statuses(const std::string& id, std::size_t n, std::chrono::milliseconds limit = 10s) const {
    sink->wait_for([&](const auto& all) { return statuses_in(all, id).size() >= n; }, limit);
    return statuses(id);
  }
  // Waits until the id's latest status is st.
  std::vector<json> wait_last(const std::string& id, const std::string& st,
                              std::chrono::milliseconds limit = 10s) const {
    sink->wait_for(
        [&](const auto& records) {
          auto all = statuses_in(records, id);
          return !all.empty() && all.back()["status"] == st;
        },
        limit);
    return statuses(id);
  }
  std::string output(const std::string& id) const { return output_in(sink->all(), id); }
  bool wait_output(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = 10s) const {
    return sink->wait_for([&](const auto& all) { return output_in(all, id).find(needle) != std::string::npos; }, limit);
  }
  bool wait_sleeping() const {
    for (int i = 0; i < 1000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
    return clock->sleepers() > 0;
  }
  bool wait_no_entry(const std::string& id) const {
    for (int i = 0; i < 1000 && manager->has_entry(id); ++i) std::this_thread::sleep_for(5ms);
    return !manager->has_entry(id);
  }
  // The tracked events once they settle (tracking follows the status it goes with).
  std::size_t tracked(std::size_t expect) const {
    for (int i = 0; i < 200 && tracker->get()->queued() < expect; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
    return tracker->get()->queued();
  }
};

SessionConfig config_for(const SshdFixture& sshd) {
  SessionConfig c;
  c.host = sshd.host();
  c.port = sshd.port();
  c.username = sshd.user();
  c.private_key = sshd.client_key().private_pem;
  c.cols = 100;
  c.rows = 30;
  return c;
}

TEST(SshSessionLifecycle, UnreachableHostIsTriedFourTimesThenGivesUp) {
  SessionEnv env;
  SessionConfig c;
  c.host = "127.0.0.1";
  c.port = closed_port();
  c.username = "nobody";
  c.password = "x";
  ASSERT_TRUE(env.manager->start(env.io(), "tab-1", c));
  EXPECT_TRUE(env.manager->has_entry("tab-1"));

  const std::uint64_t waits[] = {2000, 5000, 10000};
  for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
    auto st = env.wait_statuses("tab-1", 2 * attempt + 2);
    ASSERT_EQ(st.size(), 2 * attempt + 2);
    EXPECT_EQ(st[2 * attempt], connecting("tab-1", attempt == 0 ? json(nullptr) : json(attempt)));
    auto& r = st[2 * attempt + 1];
    EXPECT_EQ(r["status"], "reconnecting");
    EXPECT_EQ(r["attempt"], attempt);
    EXPECT_EQ(r["nextRetryMs"], waits[attempt]);
    EXPECT_EQ(r["phase"], nullptr);
    EXPECT_TRUE(r["reason"].is_string() && !r["reason"].get<std::string>().empty()) << r.dump();
    // The wait is on the injected clock: a moment short of it starts nothing.
    ASSERT_TRUE(env.wait_sleeping());
    env.clock->advance(std::chrono::milliseconds(waits[attempt] - 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(env.statuses("tab-1").size(), 2 * attempt + 2);
    env.clock->advance(1ms);
  }
  auto st = env.wait_statuses("tab-1", 8);
  ASSERT_EQ(st.size(), 8u);
  EXPECT_EQ(st[6], connecting("tab-1", 3));
  EXPECT_EQ(st[7]["status"], "error");
  EXPECT_EQ(st[7]["attempt"], 3);
  EXPECT_EQ(st[7]["reason"], st[5]["reason"]);  // the last failure text
  EXPECT_EQ(st[7]["nextRetryMs"], nullptr);
  ASSERT_TRUE(env.wait_no_entry("tab-1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(env.statuses("tab-1").size(), 8u);
  EXPECT_EQ(env.tracked(1), 1u);  // ssh_connect_failed
  std::lock_guard lk(env.mu);
  EXPECT_EQ(env.forwards_stopped, std::vector<std::string>{"tab-1"});
}

// A server that says goodbye before key exchange: its version line, then one unencrypted
// SSH_MSG_DISCONNECT packet whose description is not UTF-8. It keeps each connection open
// until the client closes it, so the client reads the packet rather than a reset.
class DisconnectingServer {
 public:
  explicit DisconnectingServer(std::string description) : description_(std::move(description)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DisconnectingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int served() const { return served_; }

  // RFC 4253 section 6 framing without a cipher or MAC: length, padding length, payload, padding.
  static std::string disconnect_packet(std::uint32_t code, const std::string& description) {
    auto u32 = [](std::uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    };
    std::string payload = "\x01" + u32(code) + u32(static_cast<std::uint32_t>(description.size())) + description +
                          u32(0);  // SSH_MSG_DISCONNECT, reason code, description, empty language tag
    std::size_t padding = 8 - (4 + 1 + payload.size()) % 8;
    if (padding < 4) padding += 8;
    return u32(static_cast<std::uint32_t>(1 + payload.size() + padding)) + static_cast<char>(padding) + payload +
           std::string(padding, '\0');
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      const std::string out = "SSH-2.0-Hostile_1.0\r\n" + disconnect_packet(2, description_);
      (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ++served_;
      char buf[4096];
      for (int waited = 0; !stop_ && waited < 100; ++waited) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
      }
      ::close(c);
    }
  }

  std::string description_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// The server's text reaches the tab's status decoded lossily: an ill-formed byte used to make
// the status event's serialisation throw, and the throw ended the process.
TEST(SshSessionLifecycle, ADisconnectBeforeKeyExchangeWithBytesNotUtf8IsReported) {
  DisconnectingServer server("closing \xff\xfe now \xc3");
  SessionEnv env;
  SessionConfig c;
  c.host = "127.0.0.1";
  c.port = server.port();
  c.username = "nobody";
  c.password = "x";
  ASSERT_TRUE(env.manager->start(env.io(), "tab-bad-utf8", c));
  auto st = env.wait_last("tab-bad-utf8", "reconnecting");
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], connecting("tab-bad-utf8", nullptr));
  // libssh 0.10 reports the closed socket rather than the description here; either way the
  // reason is text the event can carry.
  const std::string reason = st[1]["reason"].get<std::string>();
  EXPECT_TRUE(utf8::is_valid(reason) && !reason.empty()) << reason;
  EXPECT_EQ(server.served(), 1);
  env.manager->stop("tab-bad-utf8");
  st = env.wait_last("tab-bad-utf8", "disconnected");
  EXPECT_EQ(st.back()["reason"], "user_stopped");

  // A reason that does hold the server's bytes (the connected path quotes its disconnect
  // message) is decoded lossily, one U+FFFD per ill-formed sequence.
  SessionManager::on_reconnecting(env.io(), "tab-quoted", 0, 2000, "disconnected by server: closing \xff\xfe now \xc3");
  auto quoted = env.wait_statuses("tab-quoted", 1);
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0]["reason"], "disconnected by server: closing \xEF\xBF\xBD\xEF\xBF\xBD now \xEF\xBF\xBD");
}

TEST(SshSessionLifecycle, ConnectsThenEndsWithoutRetryOnRemoteExit) {
  SshdFixture sshd;
  SessionEnv env;
  ASSERT_TRUE(env.manager->start(env.io(), "s1", config_for(sshd)));
  auto st = env.wait_statuses("s1", 3);
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0], connecting("s1", nullptr));
  EXPECT_EQ(st[1], connecting("s1", nullptr, "open_shell"));
  EXPECT_EQ(st[2], status("s1", "connected", nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(env.ssh->has_live_session("s1"));
  EXPECT_EQ(env.tracked(1), 1u);  // ssh_connect

  ASSERT_TRUE(env.ssh->write("s1", "stty size; exit 3\n"));
  EXPECT_TRUE(env.wait_output("s1", "30 100"));
  st = env.wait_statuses("s1", 4);
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[3], status("s1", "disconnected", nullptr, nullptr, "remote exit status:3", nullptr));
  ASSERT_TRUE(env.wait_no_entry("s1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(env.statuses("s1").size(), 4u);
  EXPECT_EQ(env.clock->sleepers(), 0);
  EXPECT_EQ(env.tracked(2), 2u);  // ssh_disconnect
  std::lock_guard lk(env.mu);
  EXPECT_EQ(env.forwards_stopped, std::vector<std::string>{"s1"});
}

TEST(SshSessionLifecycle, ADroppedConnectionReconnectsWithAFreshBudget) {
  SshdFixture sshd;
  SessionEnv env;
  ASSERT_TRUE(env.manager->start(env.io(), "drop", config_for(sshd)));
  ASSERT_EQ(env.wait_statuses("drop", 3).size(), 3u);
  for (int round = 0; round < 2; ++round) {
    const std::size_t base = 3 + 4 * static_cast<std::size_t>(round);
    // Kill the server side of this session: the connection goes without an exit status.
    ASSERT_TRUE(env.ssh->write("drop", "kill -9 $PPID\n"));
    auto st = env.wait_statuses("drop", base + 1);
    ASSERT_EQ(st.size(), base + 1);
    EXPECT_EQ(st[base]["status"], "reconnecting");
    EXPECT_EQ(st[base]["attempt"], 0);  // every connected period starts the budget anew
    EXPECT_EQ(st[base]["nextRetryMs"], 2000);
    ASSERT_TRUE(env.wait_sleeping());
    env.clock->advance(2000ms);
    st = env.wait_statuses("drop", base + 4);
    ASSERT_EQ(st.size(), base + 4);
    EXPECT_EQ(st[base + 1], connecting("drop", 1));
    EXPECT_EQ(st[base + 2], connecting("drop", 1, "open_shell"));
    EXPECT_EQ(st[base + 3], status("drop", "connected", 1, nullptr, nullptr, nullptr));
  }
  EXPECT_EQ(env.tracked(1), 1u);  // ssh_connect only once
  ASSERT_TRUE(env.ssh->write("drop", "echo back-$((40+2))\n"));
  EXPECT_TRUE(env.wait_output("drop", "back-42"));
}

TEST(SshSessionLifecycle, StopsReportUserStoppedOnlyOnceConnectedOrWaiting) {
  SshdFixture sshd;
  SessionEnv env;
  // While connected.
  ASSERT_TRUE(env.manager->start(env.io(), "c", config_for(sshd)));
  ASSERT_EQ(env.wait_statuses("c", 3).size(), 3u);
  env.manager->stop("c");
  // The shell's own end may be seen first ("reconnecting", attempt 0); no new try follows.
  auto st = env.wait_last("c", "disconnected");
  ASSERT_GE(st.size(), 4u);
  EXPECT_LE(st.size(), 5u);
  EXPECT_EQ(st.back(), status("c", "disconnected", nullptr, nullptr, "user_stopped", nullptr));
  EXPECT_FALSE(env.manager->has_entry("c"));
  for (int i = 0; i < 200 && env.ssh->has_live_session("c"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(env.ssh->has_live_session("c"));

  // During a back-off wait.
  SessionConfig down = config_for(sshd);
  down.port = closed_port();
  ASSERT_TRUE(env.manager->start(env.io(), "b", down));
  ASSERT_EQ(env.wait_statuses("b", 2).size(), 2u);
  ASSERT_TRUE(env.wait_sleeping());
  env.manager->stop("b");
  st = env.wait_statuses("b", 3);
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[2], status("b", "disconnected", nullptr, nullptr, "user_stopped", nullptr));

  // Before the first try has an outcome: nothing further is reported. A listener that never
  // answers holds the connect in its handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  SessionConfig mute = config_for(sshd);
  mute.port = ntohs(a.sin_port);
  ASSERT_TRUE(env.manager->start(env.io(), "m", mute));
  ASSERT_EQ(env.wait_statuses("m", 1).size(), 1u);
  env.manager->stop("m");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(env.statuses("m").size(), 1u);
  ::close(fd);

  // An id without a life cycle: nothing to report, and no failure.
  env.manager->stop("never");
  EXPECT_TRUE(env.statuses("never").empty());
  EXPECT_EQ(env.manager->cancel_all(), 0u);
}

TEST(SshSessionLifecycle, ARestartReplacesTheRunningLifeCycle) {
  SshdFixture sshd;
  SessionEnv env;
  ASSERT_TRUE(env.manager->start(env.io(), "r", config_for(sshd)));
  ASSERT_EQ(env.wait_statuses("r", 3).size(), 3u);
  ASSERT_TRUE(env.manager->start(env.io(), "r", config_for(sshd)));
  // The old one's "user_stopped" and the new one's three steps, in either interleaving.
  std::vector<std::string> tail;
  env.sink->wait_for([&](const auto& records) {
    tail.clear();
    auto all = SessionEnv::statuses_in(records, "r");
    for (std::size_t i = 3; i < all.size(); ++i) tail.push_back(all[i]["status"]);
    return std::count(tail.begin(), tail.end(), "disconnected") == 1 &&
           std::count(tail.begin(), tail.end(), "connected") == 1;
  });
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "disconnected"), 1);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "connected"), 1);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "connecting"), 2);
  // The ending life cycle left the new entry in place.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(env.manager->has_entry("r"));
  ASSERT_TRUE(env.ssh->write("r", "echo still-$((1+1))\n"));
  EXPECT_TRUE(env.wait_output("r", "still-2"));
  EXPECT_EQ(env.manager->cancel_all(), 1u);
  auto st = env.wait_last("r", "disconnected");
  EXPECT_EQ(st.back(), status("r", "disconnected", nullptr, nullptr, "user_stopped", nullptr));
}

// The replaced life cycle is slow to end: it is held where it has seen its stop and has not yet
// disconnected, until its successor under the same id is connected. Its disconnect then must
// not reach the successor's session.
TEST(SshSessionLifecycle, AnEndingLifeCycleCannotDropItsSuccessor) {
  SshdFixture sshd;
  SessionEnv env;
  ASSERT_TRUE(env.manager->start(env.io(), "r", config_for(sshd)));
  ASSERT_EQ(env.wait_last("r", "connected").size(), 3u);
  {
    testing::HoldAtLogLine hold({"cancelled while connected", "] disconnected reason:"});
    ASSERT_TRUE(env.manager->start(env.io(), "r", config_for(sshd)));
    ASSERT_TRUE(hold.wait_held());
    // The new one's connecting, connecting and connected; the old one has not reported since.
    auto st = env.wait_statuses("r", 6);
    ASSERT_EQ(st.size(), 6u) << hold.held_line();
    EXPECT_EQ(st.back()["status"], "connected");
    hold.release();
    // The old one reports its end, after the new one's "connected".
    env.wait_last("r", "disconnected");
  }
  EXPECT_TRUE(env.manager->has_entry("r"));
  EXPECT_TRUE(env.ssh->has_live_session("r"));
  ASSERT_TRUE(env.ssh->write("r", "echo still-$((1+1))\n"));
  EXPECT_TRUE(env.wait_output("r", "still-2"));
}

TEST(SshSessionLifecycle, AChangedHostKeyEndsAtOnce) {
  SshdFixture sshd;
  SessionEnv env;
  ASSERT_TRUE(env.manager->start(env.io(), "k", config_for(sshd)));
  ASSERT_EQ(env.wait_statuses("k", 3).size(), 3u);
  env.manager->stop("k");
  env.wait_last("k", "disconnected");
  ASSERT_TRUE(env.wait_no_entry("k"));
  sshd.swap_host_key();
  env.sink->clear();
  ASSERT_TRUE(env.manager->start(env.io(), "k", config_for(sshd)));
  auto st = env.wait_statuses("k", 2);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], connecting("k", nullptr));
  EXPECT_EQ(st[1]["status"], "error");
  EXPECT_EQ(st[1]["attempt"], nullptr);
  EXPECT_NE(st[1]["reason"].get<std::string>().find("HOST_KEY_CHANGED:{"), std::string::npos);
  ASSERT_TRUE(env.wait_no_entry("k"));
  EXPECT_EQ(env.tracked(2), 2u);  // the first period's connect and disconnect; no connect_failed
}

TEST(SshSessionLifecycle, ARefusedLoginEndsAtOnceWithTheOfferedMethods) {
  SshdFixture sshd;
  SessionEnv env;
  // A key the server does not know, then a wrong password: each is one try, never repeated.
  struct Case {
    std::string id;
    bool with_key;
    std::string prefix;
  };
  for (const Case& k : {Case{"wrong-key", true, "Key auth failed: result=Failure { remaining_methods: ["},
                        Case{"wrong-pw", false, "Password auth failed: result=Failure { remaining_methods: ["}}) {
    SessionConfig c = config_for(sshd);
    if (k.with_key) {
      c.private_key = sshd.unauthorized_key().private_pem;
    } else {
      c.private_key.reset();
      if (auto u = sshd.password_user()) c.username = u->name;
      c.password = "not-the-password";
    }
    ASSERT_TRUE(env.manager->start(env.io(), k.id, c));
    auto st = env.wait_last(k.id, "error");
    ASSERT_EQ(st.size(), 2u) << k.id;
    EXPECT_EQ(st[0], connecting(k.id, nullptr));
    EXPECT_EQ(st[1]["status"], "error");
    EXPECT_EQ(st[1]["attempt"], nullptr);
    const std::string reason = st[1]["reason"];
    EXPECT_TRUE(reason.starts_with(k.prefix)) << reason;
    EXPECT_NE(reason.find("publickey"), std::string::npos) << reason;
    ASSERT_TRUE(env.wait_no_entry(k.id));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(env.clock->sleepers(), 0) << "a refused login waits for no retry";
    EXPECT_EQ(env.statuses(k.id).size(), 2u);
  }
}

TEST(SshSessionStart, SealedOrUnreadableBodiesAreRefusedAndLeaveTheRunningOneAlone) {
  SshdFixture sshd;
  SessionEnv env;
  ASSERT_TRUE(env.manager->start(env.io(), "g", config_for(sshd)));
  ASSERT_EQ(env.wait_statuses("g", 3).size(), 3u);

  struct Case {
    std::optional<std::string> command, script;
    bool readable;
  };
  const Case cases[] = {
      {"  vault:v2:AAAA", std::nullopt, true},
      {std::nullopt, "\tvault:v2:AAAA", true},
      {"ls", std::nullopt, false},
      {std::nullopt, "echo hi", false},
  };
  for (const auto& c : cases) {
    env.bodies_readable = c.readable;
    SessionConfig cfg = config_for(sshd);
    cfg.startup_command = c.command;
    cfg.bootstrap_script = c.script;
    auto r = env.manager->start(env.io(), "g", cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kCommandBodyUnavailable);
  }
  // Without command bodies the policy is not consulted.
  env.bodies_readable = false;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(env.statuses("g").size(), 3u);
  EXPECT_TRUE(env.ssh->has_live_session("g"));
}

// A login that records what is typed into the terminal: raw mode, no echo, `cat -v` (so ^U, ^[
// and ^M show up as text); commands sent by exec still run normally.
struct RecordingLogin {
  testing::TempDir dir{"kt-login"};
  std::string path = (dir / "login.sh").string();
  RecordingLogin() {
    testing::write_file(path,
                        "#!/bin/sh\n"
                        "if [ -n \"$SSH_ORIGINAL_COMMAND\" ]; then exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"; fi\n"
                        "stty raw -echo\nprintf 'READY\\r\\n'\nexec cat -v\n");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 0755);
  }
  testing::SshdOptions options() const { return {.extra_config = {"ForceCommand " + path}}; }
};

TEST(SshSessionReadiness, ScriptOutputThenClearedLineThenStartupCommand) {
  RecordingLogin login;
  SshdFixture sshd(login.options());
  SessionEnv env;
  SessionConfig c = config_for(sshd);
  c.bootstrap_script = "echo script-$((2*21))\nprintf 'a\\nb\\n'\nexit 0\n";
  c.startup_command = "  first\nsecond  ";
  ASSERT_TRUE(env.manager->start(env.io(), "rd", c));
  ASSERT_TRUE(env.wait_output("rd", "second^M")) << env.output("rd");
  auto out = env.output("rd");
  auto script = out.find("script-42\r\na\r\nb\r\n");  // framed: LF became CR LF
  auto clear = out.find("^U");
  auto typed = out.find("  first^Msecond^M");
  ASSERT_NE(script, std::string::npos) << out;
  ASSERT_NE(clear, std::string::npos) << out;
  ASSERT_NE(typed, std::string::npos) << out;
  EXPECT_LT(out.find("READY"), script);
  EXPECT_LT(out.find("preparing tmux session..."), script);
  EXPECT_LT(script, clear);
  EXPECT_EQ(clear + 2, typed);
  EXPECT_EQ(out.find("session bootstrap failed"), std::string::npos);
}

TEST(SshSessionReadiness, WindowsHostGetsEscapeAPauseThenTheCommand) {
  RecordingLogin login;
  SshdFixture sshd(login.options());
  SessionEnv env;
  SessionConfig c = config_for(sshd);
  c.bootstrap_script = "Write-Host hi";
  c.startup_command = "dir";
  c.host_os = "Microsoft WINDOWS Server";
  ASSERT_TRUE(env.manager->start(env.io(), "win", c));
  // No PowerShell here: the run fails, the session attaches anyway.
  ASSERT_TRUE(env.wait_output("win", "session bootstrap failed - attaching anyway (details in app logs)"));
  ASSERT_TRUE(env.wait_output("win", "^["));
  ASSERT_TRUE(env.wait_sleeping());  // the 150 ms pause, on the injected clock
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(env.output("win").find("dir^M"), std::string::npos);
  env.clock->advance(150ms);
  ASSERT_TRUE(env.wait_output("win", "^[dir^M")) << env.output("win");
}

TEST(SshSessionReadiness, StartupCommandAloneAndALockedVaultAtTheShell) {
  RecordingLogin login;
  SshdFixture sshd(login.options());
  SessionEnv env;
  SessionConfig c = config_for(sshd);
  c.startup_command = "ls -la\n";
  ASSERT_TRUE(env.manager->start(env.io(), "one", c));
  ASSERT_TRUE(env.wait_output("one", "ls -la^M"));
  std::this_thread::sleep_for(100ms);
  auto out = env.output("one");
  EXPECT_EQ(out.find("^U"), std::string::npos);
  EXPECT_EQ(out.find("ls -la^M"), out.rfind("ls -la^M"));  // once

  // The policy turns unreadable between start and the shell: an error, and nothing typed.
  std::atomic<bool> first{true};
  SessionManagerOptions o = env.options();
  o.command_bodies_readable = [&]() -> Status {
    if (first.exchange(false)) return ok();
    return fail(std::string(kCommandBodyUnavailable));
  };
  auto manager = std::make_shared<SessionManager>(env.ssh, o);
  ASSERT_TRUE(manager->start(env.io(), "locked", c));
  auto st = env.wait_statuses("locked", 4);
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[2]["status"], "connected");
  EXPECT_EQ(st[3], status("locked", "error", nullptr, nullptr, "COMMAND_BODY_UNAVAILABLE", nullptr));
  ASSERT_TRUE(env.wait_output("locked", "READY"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(env.output("locked").find("ls"), std::string::npos);
  EXPECT_TRUE(env.ssh->has_live_session("locked"));  // the shell stays open
  manager->cancel_all();
}

TEST(SshSessionReadiness, BootstrapOutputStopsAtTheBudgetWithOneNotice) {
  SshdFixture sshd;
  SessionEnv env;
  SessionConfig c = config_for(sshd);
  // The run prints 'Q' (written as an octal escape, so the echoed script text holds none).
  c.bootstrap_script = "head -c 300000 /dev/zero | tr '\\0' '\\121'; echo; exit 3\n";
  ASSERT_TRUE(env.manager->start(env.io(), "big", c));
  ASSERT_TRUE(env.wait_output("big", "session bootstrap failed - attaching anyway")) << env.output("big").size();
  auto out = env.output("big");
  EXPECT_EQ(out.find(kOutputTruncatedNotice), out.rfind(kOutputTruncatedNotice));
  ASSERT_NE(out.find(kOutputTruncatedNotice), std::string::npos);
  // The run's own output: after the "preparing" note, up to the notice.
  auto from = out.find("preparing tmux session...\x1b[0m\r\n");
  ASSERT_NE(from, std::string::npos);
  auto xs = static_cast<std::size_t>(
      std::count(out.begin() + static_cast<std::ptrdiff_t>(from) + 30,
                 out.begin() + static_cast<std::ptrdiff_t>(out.find(kOutputTruncatedNotice)), 'Q'));
  EXPECT_LE(xs, kOutputBudgetBytes);
  EXPECT_GT(xs, kOutputBudgetBytes / 2);
}

}  // namespace
}  // namespace kt

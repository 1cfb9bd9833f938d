// Local port forwards over a real sshd: the bound port, data both ways with half-close in each
// direction, bind failures that leave the running forward alone, replacement, session loss and
// the bulk stops; the management commands through the dispatcher.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/port_forward_commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/sftp/port_forward_service.hpp"
#include "testing/integration/ssh_env.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::SshdFixture;
using testing::SshEnv;

// The port works both ways: 0 asks the kernel for a free one, any other value asks for exactly
// that port, and on return it holds the number really bound. The listener lives only as long as
// the returned descriptor.
UniqueFd listen_loopback(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // On Linux this lets the bind succeed while old connections on the port linger in TIME_WAIT, yet
  // it still fails against a live listener, which the bind failure test relies on.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into this backlog before anyone calls accept, so clients can
  // connect while a one-at-a-time target is busy.
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Blocking client socket with a receive limit so a broken bridge fails the test instead of hanging.
UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A refused connection gives an empty descriptor instead of a test failure, because several
  // tests use the refusal as proof that a listener is gone.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would kill the test process. A failed assertion leaves
// only this helper, and the caller runs on.
void send_all_bytes(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<std::size_t>(n);
  }
}

// Reads until end of file (or error/time-out): what arrived.
std::string read_to_eof(int fd, bool* clean_eof = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      // The flag separates an orderly close from a time-out or reset; the returned bytes alone
      // would look the same in both cases.
      if (clean_eof) *clean_eof = true;
      return out;
    }
    if (n < 0) {
      if (clean_eof) *clean_eof = false;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A one-connection-at-a-time target server on loopback, reached by sshd.
class Target {
 public:
  using Handler = std::function<void(int fd)>;
  // The listener is bound before the thread starts, so port() is already valid when the
  // constructor returns. The handler runs on that thread and blocks further accepts until it
  // returns.
  explicit Target(Handler h) : handler_(std::move(h)) {
    listener_ = listen_loopback(port_);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        // Without a limit, a handler reading from a connection that never closes would hold the
        // thread, and with it the join in the destructor, forever.
        timeval tv{10, 0};
        ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        handler_(c.get());
      }
    });
  }
  // The stop request alone cannot wake a blocked accept; shutting the listener down makes it
  // return an error, and the loop ends.
  ~Target() {
    thread_.request_stop();
    ::shutdown(listener_.get(), SHUT_RDWR);
  }
  std::uint16_t port() const { return port_; }

 private:
  Handler handler_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  // Must stay the last member: it is destroyed first, and its join then finishes while the
  // listener and handler it uses still exist.
  std::jthread thread_;
};

struct ForwardTest : ::testing::Test {
  SshdFixture sshd;
  SshEnv env;
  // The no-op deleter makes this a non-owning handle. The environment keeps ownership, and being
  // declared earlier it outlives both this pointer and the forward service.
  std::shared_ptr<SshService> ssh{env.ssh.get(), [](SshService*) {}};
  std::unique_ptr<PortForwardService> pf = std::make_unique<PortForwardService>(ssh);

  // Reads everything until the client half-closes, then answers with the count.
  Target counter{[](int fd) {
    // The answer is sent only after end of file, so a reply proves that the client's half-close
    // travelled through the forward while the way back stayed open.
    std::string got = read_to_eof(fd);
    send_all_bytes(fd, "got:" + std::to_string(got.size()));
  }};

  // Forwards go first because the counter target, declared later, would otherwise be destroyed
  // before them, and its join could wait on a handler still reading from a bridged connection.
  ~ForwardTest() override { pf.reset(); }

  void open_session(const std::string& id) {
    ASSERT_TRUE(env.ssh->connect(id, env.key_params(sshd)));
    auto r = env.ssh->open_shell_notify(id, 80, 24, env.terminal());
    ASSERT_TRUE(r) << r.error().message;
  }
  // Returns the bound port, or 0 after recording a failure. Passing 0 as the local port lets the
  // system choose one.
  std::uint16_t start(const std::string& fwd, const std::string& sid, std::uint16_t local, std::uint16_t remote) {
    auto r = pf->start_local_forward(fwd, sid, local, "127.0.0.1", remote);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : 0;
  }
  // One round trip through the counter target: payload out, half-close, count back.
  std::string round_trip(std::uint16_t port, const std::string& payload) {
    auto c = connect_loopback(port);
    if (!c) return "<connect failed>";
    send_all_bytes(c.get(), payload);
    ::shutdown(c.get(), SHUT_WR);
    return read_to_eof(c.get());
  }
};

TEST_F(ForwardTest, PortZeroBindsARealPortAndRemoteDataArrivesAfterTheClientHalfCloses) {
  open_session("s1");
  std::uint16_t port = start("f1", "s1", 0, counter.port());
  ASSERT_GT(port, 0);
  auto rec = pf->get_forward("f1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (PortForward{"f1", "s1", "local", port, "127.0.0.1", counter.port(), "active"}));
  EXPECT_EQ(rec->to_json().dump(),
            fmt::format(R"({{"id":"f1","ssh_id":"s1","forward_type":"local","local_port":{},"remote_host":"127.0.0.1",)"
                        R"("remote_port":{},"status":"active"}})",
                        port, counter.port()));
  // Larger than every buffer on the way, so back-pressure is exercised in the local->remote way.
  std::string payload(3 * 1024 * 1024 + 17, 'x');
  // Puts a changing letter at every 4096th byte: offset 0 gets 'a', 4096 gets 'b', and offset
  // 106496 (26 * 4096) starts again at 'a'.
  for (std::size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>('a' + (i / 4096) % 26);
  EXPECT_EQ(round_trip(port, payload), "got:" + std::to_string(payload.size()));
  // Several connections at once over one forward.
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      // Each client sends a different size, 1000 to 4000 bytes, so replies swapped between
      // connections would not match. Results are tallied atomically and checked after the joins.
      if (round_trip(port, std::string(1000 * (i + 1), 'y')) == "got:" + std::to_string(1000 * (i + 1))) good++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST_F(ForwardTest, RemoteEndFirstLetsTheClientKeepSendingAndBigRepliesArriveWhole) {
  std::string received;
  std::atomic<bool> done{false};
  const std::string big(2 * 1024 * 1024 + 3, 'r');
  // The handler captures locals by reference; they are declared before the target, so they outlive
  // its thread.
  Target first_out{[&](int fd) {
    send_all_bytes(fd, big);
    ::shutdown(fd, SHUT_WR);
    received = read_to_eof(fd);
    // Set only after the received text is complete, so the test thread may read that string once
    // it sees the flag.
    done = true;
  }};
  open_session("s1");
  std::uint16_t port = start("f1", "s1", 0, first_out.port());
  auto c = connect_loopback(port);
  ASSERT_TRUE(c);
  std::string got;
  char buf[65536];
  bool eof = false;
  // The equality keeps the loop going for one more recv after the last expected byte, which is
  // where end of file shows. Surplus bytes also end it, leaving eof false.
  while (got.size() <= big.size()) {
    ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      eof = n == 0;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(eof);
  EXPECT_EQ(got.size(), big.size());
  // The remote end has already finished sending, so this arrives only if its half-close did not
  // tear down the whole connection.
  send_all_bytes(c.get(), "after the remote end");
  ::shutdown(c.get(), SHUT_WR);
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received, "after the remote end");
}

TEST_F(ForwardTest, BindFailuresLeaveTheTableAndTheRunningForwardAlone) {
  open_session("s1");
  std::uint16_t port = start("f1", "s1", 0, counter.port());
  auto before = pf->get_forward("f1");
  // The same id and port again, and another id on a port another program holds.
  auto again = pf->start_local_forward("f1", "s1", port, "127.0.0.1", 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, fmt::format("bind 127.0.0.1:{} failed: Address already in use (os error 98)", port));
  std::uint16_t taken = 0;
  // Held in a variable so that the port stays occupied through the attempt below.
  auto other = listen_loopback(taken);
  auto r = pf->start_local_forward("f2", "s1", taken, "127.0.0.1", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("bind 127.0.0.1:{} failed: Address already in use (os error 98)", taken));
  EXPECT_EQ(pf->get_forward("f1"), before);
  EXPECT_FALSE(pf->get_forward("f2"));
  EXPECT_EQ(pf->list_forwards().size(), 1u);
  EXPECT_EQ(round_trip(port, "still"), "got:5");

  auto offline = pf->start_local_forward("f3", "nobody", 0, "127.0.0.1", 1);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "SSH session nobody is not connected \xe2\x80\x94 cannot start port forward");
}

TEST_F(ForwardTest, RestartUnderTheSameIdClosesTheOldListener) {
  open_session("s1");
  std::uint16_t first = start("f1", "s1", 0, counter.port());
  std::uint16_t second = start("f1", "s1", 0, counter.port());
  // If the ports were equal, the next connect would reach the new listener and say nothing about
  // the old one.
  ASSERT_NE(first, second);
  EXPECT_FALSE(connect_loopback(first)) << "old listener still open";
  auto all = pf->list_forwards();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].local_port, second);
  EXPECT_EQ(all[0].status, "active");
  EXPECT_EQ(round_trip(second, "abc"), "got:3");
}

TEST_F(ForwardTest, SessionLossKeepsListeningUntilTheSessionsForwardsAreStopped) {
  open_session("s1");
  open_session("s2");
  std::uint16_t p1 = start("f1", "s1", 0, counter.port());
  start("f2", "s1", 0, counter.port());
  std::uint16_t p3 = start("f3", "s2", 0, counter.port());
  pf->stop_forward("f2");  // already stopped: not counted again

  env.ssh->disconnect("s1");
  // Waits up to two seconds (200 * 10 ms) for the session to disappear before the forward is
  // probed.
  for (int i = 0; i < 200 && env.ssh->has_live_session("s1"); ++i) std::this_thread::sleep_for(10ms);
  // The vanished session's forward accepts and closes each connection, and stays active.
  auto c = connect_loopback(p1);
  ASSERT_TRUE(c);
  bool eof = false;
  EXPECT_EQ(read_to_eof(c.get(), &eof), "");
  EXPECT_TRUE(eof);
  EXPECT_EQ(pf->get_forward("f1")->status, "active");

  // Only f1 counts: f2 was stopped earlier and f3 belongs to the other session. The status tells
  // the causes apart, "disconnected" here against "stopped" for an explicit stop.
  EXPECT_EQ(pf->stop_forwards_for_session("s1"), 1u);
  EXPECT_EQ(pf->get_forward("f1")->status, "disconnected");
  EXPECT_EQ(pf->get_forward("f2")->status, "stopped");
  EXPECT_FALSE(connect_loopback(p1));
  EXPECT_EQ(pf->stop_forwards_for_session("s1"), 0u);
  EXPECT_EQ(pf->get_forward("f3")->status, "active");
  EXPECT_EQ(round_trip(p3, "ok"), "got:2");

  pf->remove_forward("f1");
  EXPECT_FALSE(pf->get_forward("f1"));
  // Unlike stopping a single forward, which leaves its record readable, this also empties the
  // table.
  pf->stop_all();
  EXPECT_TRUE(pf->list_forwards().empty());
  EXPECT_FALSE(connect_loopback(p3));
  pf->stop_all();  // empty: nothing to do
}

TEST_F(ForwardTest, AnUnreachableTargetClosesTheConnectionAndTheForwardGoesOn) {
  open_session("s1");
  std::uint16_t dead = 0;
  { auto tmp = listen_loopback(dead); }  // a port nobody listens on any more
  // Starting succeeds although the target is dead, since the failure only shows once a client
  // connects.
  std::uint16_t port = start("f1", "s1", 0, dead);
  auto c = connect_loopback(port);
  ASSERT_TRUE(c);
  bool eof = false;
  EXPECT_EQ(read_to_eof(c.get(), &eof), "");
  EXPECT_TRUE(eof);
  EXPECT_EQ(pf->get_forward("f1")->status, "active");
  // The record stays "active" (its listener runs); why its connections fail is said beside it.
  auto why = pf->connection_failure("f1");
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->starts_with("channel_open_direct_tcpip failed: ")) << *why;
  // A forward whose connections get through has nothing to say.
  std::uint16_t live = 0;
  auto target = listen_loopback(live);
  std::uint16_t port2 = start("f2", "s1", 0, live);
  EXPECT_EQ(pf->connection_failure("f2"), std::nullopt);
  auto c2 = connect_loopback(port2);
  ASSERT_TRUE(c2);
  ::close(::accept(target.get(), nullptr, nullptr));
  EXPECT_EQ(pf->connection_failure("f2"), std::nullopt);
  pf->stop_forward("f1");
  // Stopping the forward also clears the recorded failure.
  EXPECT_EQ(pf->connection_failure("f1"), std::nullopt);
}

// ---- commands ----------------------------------------------------------------------------------

struct ForwardCommands : ::testing::Test {
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
  AppState state;
  // The dispatcher is built from the state and the shell, so both are declared before it and
  // outlive it.
  Dispatcher d{state, *shell};
  ForwardCommands() {
    state.ssh = std::make_shared<SshService>();
    state.port_forward = std::make_shared<PortForwardService>(state.ssh);
    register_port_forward_commands(d);
  }
};

TEST_F(ForwardCommands, ManagementCommandsOnUnknownIdsAndSignedOutStarts) {
  EXPECT_EQ(d.call_sync("port_forward_list", Json::object()), Json::array());
  EXPECT_EQ(d.call_sync("port_forward_get", {{"forwardId", "x"}}), Json(nullptr));
  // Stopping or removing an unknown id is not an error: it answers null, as looking one up does.
  EXPECT_EQ(d.call_sync("port_forward_stop", {{"forwardId", "x"}}), Json(nullptr));
  EXPECT_EQ(d.call_sync("port_forward_remove", {{"forwardId", "x"}}), Json(nullptr));
  EXPECT_TRUE(state.port_forward->list_forwards().empty());

  Json local = {{"forwardId", "f"}, {"sshId", "s"}, {"localPort", 0}, {"remoteHost", "h"}, {"remotePort", 1}};
  // The session "s" does not exist either, so this message shows that the sign-in check comes
  // before the session check.
  EXPECT_EQ(d.call_sync("port_forward_start_local", local), std::unexpected(Json("Not authenticated")));
  Json remote = {{"forwardId", "f"}, {"sshId", "s"}, {"remotePort", 1}, {"localHost", "h"}, {"localPort", 2}};
  EXPECT_EQ(d.call_sync("port_forward_start_remote", remote), std::unexpected(Json("Not authenticated")));
  // Calls the service directly, because the command above ends at the sign-in check and never gets
  // this far.
  EXPECT_EQ(state.port_forward->start_remote_forward("f", "s", 1, "h", 2).error().message,
            "Remote port forwarding (-R) is not supported yet");
  EXPECT_TRUE(state.port_forward->list_forwards().empty());
}

}  // namespace
}  // namespace kt

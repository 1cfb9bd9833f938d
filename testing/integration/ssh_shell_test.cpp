// Terminal sessions over a real sshd: shell opening, renderer sizes, input, output decoding,
// flow gates, the end reasons and teardown.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/integration/ssh_env.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::SshdFixture;
using testing::SshEnv;

struct ShellTest : ::testing::Test {
  SshdFixture sshd;
  SshEnv env;

  void open(const std::string& id, std::uint16_t cols = 80, std::uint16_t rows = 24, SshShellHooks hooks = {}) {
    ASSERT_TRUE(env.ssh->connect(id, env.key_params(sshd)));
    auto r = env.ssh->open_shell_notify(id, cols, rows, env.terminal(), std::move(hooks));
    ASSERT_TRUE(r) << r.error().message;
  }
  void type(const std::string& id, const std::string& text) {
    auto r = env.ssh->write(id, text);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Runs `command` while the page is behind (the gate paused for a second), then lets the page
  // catch up until `last` is out.
  void run_held_back(const std::string& id, const std::string& stty, const std::string& command, const std::string& last) {
    open(id);
    type(id, stty + "\n");
    ASSERT_TRUE(env.wait_output(id, "$"));
    env.flow->set_paused(id, true);
    std::this_thread::sleep_for(100ms);
    type(id, command + "\n");
    std::this_thread::sleep_for(1s);
    env.flow->set_paused(id, false);
    ASSERT_TRUE(env.wait_output(id, last, 30s));
  }
  // The largest output message of the session, from its message `from` on.
  std::size_t biggest_message(const std::string& id, std::size_t from = 0) {
    std::size_t biggest = 0;
    auto messages = env.messages(id);
    for (std::size_t i = from; i < messages.size(); ++i)
      if (messages[i]["event"] == "ssh_data") biggest = std::max(biggest, messages[i]["data"].get<std::string>().size());
    return biggest;
  }
};

TEST_F(ShellTest, OpensWithTheRendererSizeAndOurEnvironment) {
  env.ssh->set_initial_size("t1", 120, 40);
  std::atomic<int> ready{0};
  std::string exit_reason;
  std::atomic<bool> exited{false};
  SshShellHooks hooks{[&] { ready++; },
                      [&](const std::string& r) {
                        exit_reason = r;
                        exited = true;
                      }};
  open("t1", 80, 24, std::move(hooks));
  EXPECT_TRUE(env.ssh->has_live_session("t1"));
  EXPECT_EQ(env.ssh->live_session_count(), 1u);
  EXPECT_TRUE(env.ssh->get_connect_params("t1"));
  type("t1", "stty size; echo \"env:$TERM:$COLORTERM:$TERM_PROGRAM:$TERM_PROGRAM_VERSION\"; exit\n");
  ASSERT_TRUE(env.wait_output("t1", "40 120")) << env.output("t1");
  ASSERT_TRUE(env.wait_output("t1", "env:xterm-256color:truecolor:KesTerminal:0.4.1412"));
  EXPECT_EQ(env.wait_disconnected("t1"), "remote exit status:0");
  // The exit hook runs on the owner thread after the closing message went out.
  for (int i = 0; i < 500 && !exited.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(exited.load());
  EXPECT_EQ(exit_reason, "remote exit status:0");
  EXPECT_EQ(ready.load(), 1);

  auto msgs = env.messages("t1");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front()["event"], "ssh_shell_ready");
  EXPECT_EQ(msgs.back()["event"], "ssh_disconnected");
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](auto& m) { return m["event"] == "ssh_shell_ready"; }), 1);
  EXPECT_FALSE(env.ssh->has_live_session("t1"));
  auto w = env.ssh->write("t1", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "Session not found: t1");
  EXPECT_EQ(env.ssh->read_initial_size("t1"), std::make_pair(std::uint16_t{120}, std::uint16_t{40}));
}

TEST_F(ShellTest, FallbackSizeAndASizeThatArrivesDuringTheWait) {
  open("fb", 91, 27);
  type("fb", "stty size\n");
  EXPECT_TRUE(env.wait_output("fb", "27 91")) << env.output("fb");

  ASSERT_TRUE(env.ssh->connect("late", env.key_params(sshd)));
  std::thread reporter([&] {
    std::this_thread::sleep_for(100ms);
    env.ssh->set_initial_size("late", 101, 33);
  });
  ASSERT_TRUE(env.ssh->open_shell_notify("late", 80, 24, env.terminal()));
  reporter.join();
  type("late", "stty size\n");
  EXPECT_TRUE(env.wait_output("late", "33 101")) << env.output("late");

  auto again = env.ssh->open_shell_notify("late", 80, 24, env.terminal());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Session not found (not connected or already has shell): late");
}

TEST_F(ShellTest, SealedCommandBodiesNeverReachTheShell) {
  open("sealed");
  for (const char* refused : {"vault:v2:AAAA", "  \tvault:v2:AAAA", "\xe3\x80\x80vault:x"}) {
    auto r = env.ssh->write("sealed", refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message, ssh_text::kCommandBodyUnavailable);
  }
  // Not sealed: "vault:" after a command word, a single keystroke, bytes that are not UTF-8.
  type("sealed", "v");
  type("sealed", std::string("\x15", 1));  // ^U clears the line again
  type("sealed", std::string("\xff", 1));
  type("sealed", std::string("\x15", 1));
  type("sealed", "echo vault:$((2+3))\n");
  EXPECT_TRUE(env.wait_output("sealed", "vault:5\r\n"));
}

TEST_F(ShellTest, OutputIsDecodedWithoutSplittingCharacters) {
  open("utf");
  // h, then the two bytes of é in separate writes, then a lone 0xFF.
  type("utf", "printf 'h\\303'; sleep 0.3; printf '\\251|'; sleep 0.1; printf '\\377|'; echo\n");
  ASSERT_TRUE(env.wait_output("utf", "h\xc3\xa9|\xef\xbf\xbd|")) << env.output("utf");
  auto out = env.output("utf");
  EXPECT_EQ(out.find("h\xef\xbf\xbd"), std::string::npos);
}

// Ill-formed output decodes to three bytes a byte: it is cut between characters, and its
// messages stay within a batch and a piece, none of it lost. Held back while the page is behind,
// the plain part and the ill-formed part come from libssh in one piece.
TEST_F(ShellTest, IllFormedOutputIsCutBetweenCharactersIntoMessagesWithinTheirBound) {
  ASSERT_NO_FATAL_FAILURE(run_held_back("bad", "stty raw -echo",
                                        "head -c 40000 /dev/zero | tr '\\0' x; head -c 60000 /dev/zero | tr '\\0' '\\377'; "
                                        "echo; echo bad-$((40+2))",
                                        "bad-42"));
  std::string sent(40000, 'x');
  for (int i = 0; i < 60000; ++i) sent += "\xef\xbf\xbd";
  sent += "\n";
  EXPECT_NE(env.output("bad").find(sent), std::string::npos) << "the output did not come whole, each ill-formed byte as one replacement";
  EXPECT_LE(biggest_message("bad"), 65536u + 32768u);
}

TEST_F(ShellTest, AnIncompleteTailIsFlushedBeforeDisconnecting) {
  open("tail");
  type("tail", "stty raw -echo; printf 'x\\303'; exit 3\n");
  EXPECT_EQ(env.wait_disconnected("tail"), "remote exit status:3");
  auto msgs = env.messages("tail");
  ASSERT_GE(msgs.size(), 2u);
  auto& last_data = msgs[msgs.size() - 2];
  EXPECT_EQ(last_data["event"], "ssh_data");
  EXPECT_TRUE(last_data["data"].get<std::string>().ends_with("\xef\xbf\xbd")) << last_data.dump();
}

TEST_F(ShellTest, DisconnectEndsTheSessionAtOnceAndTheActorReportsIt) {
  open("d1");
  env.ssh->disconnect("d1");
  EXPECT_FALSE(env.ssh->has_live_session("d1"));
  EXPECT_EQ(env.wait_disconnected("d1"), "client disconnect");
  env.ssh->disconnect("d1");  // only logs
  env.ssh->disconnect("never");
  EXPECT_TRUE(SshConnection::wait_all_ended(5s));
}

TEST_F(ShellTest, DisconnectAllEndsLiveAndStagedConnections) {
  env.ssh->set_initial_size("a", 100, 30);
  env.ssh->set_initial_size("s", 100, 30);
  open("a");
  open("b");
  ASSERT_TRUE(env.ssh->connect("s", env.key_params(sshd)));
  EXPECT_EQ(env.ssh->live_session_count(), 2u);
  EXPECT_EQ(env.ssh->try_live_session_count(), 2u);
  EXPECT_EQ(env.ssh->disconnect_all(), 3u);
  EXPECT_EQ(env.ssh->live_session_count(), 0u);
  EXPECT_FALSE(env.ssh->get_connect_params("s"));
  EXPECT_EQ(env.wait_disconnected("a"), "client disconnect");
  EXPECT_EQ(env.wait_disconnected("b"), "client disconnect");
  EXPECT_FALSE(env.ssh->read_initial_size("a")) << "live sessions' size slots are forgotten";
  EXPECT_TRUE(env.ssh->read_initial_size("s")) << "staged ids keep theirs";
  EXPECT_EQ(env.ssh->disconnect_all(), 0u);
  EXPECT_TRUE(SshConnection::wait_all_ended(5s));
}

TEST_F(ShellTest, AnEndingSessionRemovesOnlyItsOwnEntry) {
  open("same");
  // A newer session takes the id; the older one's command queue loses its last sender.
  ASSERT_TRUE(env.ssh->connect("same", env.key_params(sshd)));
  ASSERT_TRUE(env.ssh->open_shell_notify("same", 80, 24, env.terminal()));
  EXPECT_EQ(env.wait_disconnected("same"), "command channel closed");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(env.ssh->has_live_session("same"));
  type("same", "echo still-here\n");
  EXPECT_TRUE(env.wait_output("same", "still-here"));
}

TEST_F(ShellTest, APausedGateHoldsOutputButNotInput) {
  open("flow");
  type("flow", "stty -echo\n");
  ASSERT_TRUE(env.wait_output("flow", "$"));
  env.flow->set_paused("flow", true);
  std::this_thread::sleep_for(100ms);
  std::size_t before = env.output("flow").size();
  type("flow", "touch /tmp/kt-flow-$$-marker; echo paused-output; echo $$ > /tmp/kt-flow-pid\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(env.output("flow").size(), before) << "no output while paused";
  env.flow->set_paused("flow", false);
  EXPECT_TRUE(env.wait_output("flow", "paused-output"));
}

// What the server sent while the page was behind comes whole once it catches up, in messages
// within a batch and a piece, however much libssh kept back meanwhile.
TEST_F(ShellTest, OutputKeptBackWhilePausedComesWholeInMessagesWithinTheirBound) {
  ASSERT_NO_FATAL_FAILURE(
      run_held_back("held", "stty -echo", "head -c 1000000 /dev/zero | tr '\\0' b; echo; echo held-$((40+2))", "held-42"));
  const auto out = env.output("held");
  const auto at = out.find(std::string(1000000, 'b') + "\r\n");
  ASSERT_NE(at, std::string::npos) << "the million bytes did not come whole";
  EXPECT_TRUE(at == 0 || out[at - 1] != 'b') << "more than a million came";
  EXPECT_LE(biggest_message("held"), 65536u + 32768u);
}

TEST_F(ShellTest, AForgottenPauseIsLiftedAfterTheLimit) {
  auto lim = env.ssh->limits();
  lim.flow_pause_limit = 300ms;
  env.ssh->set_limits(lim);
  open("stuck");
  ASSERT_TRUE(env.wait_output("stuck", "$"));
  env.flow->set_paused("stuck", true);
  type("stuck", "echo after-limit\n");
  EXPECT_TRUE(env.wait_output("stuck", "after-limit", 5s));
  auto gate = env.flow->find("stuck");
  ASSERT_TRUE(gate);
  EXPECT_FALSE(gate->paused());
}

TEST_F(ShellTest, LargeOutputArrivesInBatchesAndInOrder) {
  open("big");
  type("big", "stty -echo; seq 1 100000; echo done-$((40+2))\n");
  ASSERT_TRUE(env.wait_output("big", "done-42", 20s));
  auto out = env.output("big");
  EXPECT_NE(out.find("\r\n99999\r\n100000\r\n"), std::string::npos)
      << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  std::size_t pos = 0;
  for (int i = 2; i <= 100000; ++i) {  // 1 follows the prompt
    auto want = "\n" + std::to_string(i) + "\r";
    auto at = out.find(want, pos);
    if (at == std::string::npos) {
      ADD_FAILURE() << "missing " << i << " near: " << out.substr(pos, 200);
      break;
    }
    pos = at;
  }
  std::size_t events = 0, biggest = 0;
  for (auto& m : env.messages("big")) {
    if (m["event"] != "ssh_data") continue;
    events++;
    biggest = std::max(biggest, m["data"].get<std::string>().size());
  }
  EXPECT_LT(events, 2000u) << "output is batched, not one event per packet";
  EXPECT_LE(biggest, 65536u + 32768u);
}

// Output streaming in goes to the page in messages of more than one packet's data (the server
// sends at most 32 KiB a packet), as a local terminal's reader gathers it; a line on its own
// after it still comes at once.
TEST_F(ShellTest, StreamingOutputIsGatheredBeyondOnePacketAndALoneLineStillComes) {
  open("gather");
  type("gather", "stty -echo; head -c 4194304 /dev/zero | tr '\\0' a; echo; echo end-$((40+2))\n");
  ASSERT_TRUE(env.wait_output("gather", "end-42", 30s));
  const std::size_t biggest = biggest_message("gather");
  EXPECT_GT(biggest, 40000u);
  EXPECT_LE(biggest, 65536u + 32768u);
  type("gather", "echo one-$((1+1))\n");
  EXPECT_TRUE(env.wait_output("gather", "one-2", 2s)) << env.output("gather").substr(env.output("gather").size() - 200);
}

// Keystrokes typed while output streams in go out and come back while it still flows: the loop
// lets the stream's packets gather on the socket, but work handed to it wakes it at once.
// The writer's loop ends with its first failed write, so it never outlives the session.
TEST_F(ShellTest, InputTypedWhileOutputStreamsComesBackAmidTheOutput) {
  open("busy");
  type("busy",
       "stty raw -echo; (while head -c 32768 /dev/zero | tr '\\0' a; do sleep 0.01; done) & echo go-$((40+2)); "
       "cat\n");
  ASSERT_TRUE(env.wait_output("busy", "go-42", 10s));
  ASSERT_TRUE(env.wait_output("busy", std::string(4096, 'a'), 10s));
  for (const char* typed : {"typed-one", "typed-two"}) {
    type("busy", typed);
    EXPECT_TRUE(env.wait_output("busy", typed, 10s)) << typed;
  }
  const std::string out = env.output("busy");
  const auto last = out.rfind("typed-two");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(out.find("typed-one"), std::string::npos);
  EXPECT_LT(out.find("typed-one"), last) << "in the order typed";
}

}  // namespace
}  // namespace kt

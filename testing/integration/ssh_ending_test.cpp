// How SSH connections end, as real sshd sees them (its log at LogLevel VERBOSE): which endings
// say goodbye with SSH_MSG_DISCONNECT and which just close, and how a connection that the
// server's side drops is reported to the work that ran on it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/services/sftp/sftp_service.hpp"
#include "testing/integration/ssh_env.hpp"
#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using testing::SshdFixture;
using testing::SshEnv;

// What sshd logged about the one connection that ended after `from`: whether the client sent
// its disconnect message, and the line that closed the connection's story.
struct Ending {
  bool goodbye = false;
  std::string last_line;
};

std::optional<Ending> wait_ending(const SshdFixture& sshd, std::size_t from, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // "Disconnected from user …" follows a goodbye; "Connection closed by …" is a bare close.
  static const std::regex end_line(R"((Disconnected from user|Connection closed by) [^\n]*)");
  while (std::chrono::steady_clock::now() < until) {
    std::string log = sshd.log().substr(from);
    std::smatch m;
    if (std::regex_search(log, m, end_line)) {
      return Ending{log.find("Received disconnect from 127.0.0.1 port ") != std::string::npos, m.str()};
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

struct EndingTest : ::testing::Test {
  SshdFixture sshd;
  SshEnv env;
  SftpService sftp;

  EndingTest() { sftp.with_known_hosts(env.known_hosts); }
  ~EndingTest() override { sftp.disconnect_all(); }

  void open_shell(const std::string& id) {
    ASSERT_TRUE(env.ssh->connect(id, env.key_params(sshd)));
    auto r = env.ssh->open_shell_notify(id, 80, 24, env.terminal());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(env.ssh->write(id, "echo up-$((6*7))\n"));
    ASSERT_TRUE(env.wait_output(id, "up-42"));
  }
};

TEST_F(EndingTest, LiveSessionsSayGoodbyeAndStagedConnectionsJustClose) {
  struct Case {
    const char* what;
    std::function<void()> end;
    bool goodbye;
  } cases[] = {
      {"a live session stopped by the user",
       [&] {
         open_shell("live");
         env.ssh->disconnect("live");
         EXPECT_EQ(env.wait_disconnected("live"), "client disconnect");
       },
       true},
      {"a live session whose shell exits",
       [&] {
         open_shell("exits");
         ASSERT_TRUE(env.ssh->write("exits", "exit 0\n"));
         EXPECT_EQ(env.wait_disconnected("exits"), "remote exit status:0");
       },
       true},
      {"a dialled SFTP connection that is disconnected",
       [&] {
         auto r = sftp.connect_with_params("files", env.key_params(sshd));
         ASSERT_TRUE(r) << r.error().message;
         ASSERT_TRUE(sftp.home("files"));
         sftp.disconnect("files");
       },
       true},
      {"a staged connection that is disconnected",
       [&] {
         ASSERT_TRUE(env.ssh->connect("staged", env.key_params(sshd)));
         env.ssh->disconnect("staged");
       },
       false},
      {"a staged connection dropped by disconnect_all",
       [&] {
         ASSERT_TRUE(env.ssh->connect("all", env.key_params(sshd)));
         EXPECT_EQ(env.ssh->disconnect_all(), 1u);
       },
       false},
      {"a staged connection after its one exec run",
       [&] {
         ASSERT_TRUE(env.ssh->connect("once", env.key_params(sshd)));
         EXPECT_EQ(env.ssh->exec_oneshot_staging("once", "true"), 0u);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t from = sshd.log().size();
    c.end();
    auto ending = wait_ending(sshd, from);
    ASSERT_TRUE(ending) << "sshd logged no end; log:\n" << sshd.log().substr(from);
    EXPECT_EQ(ending->goodbye, c.goodbye) << sshd.log().substr(from);
    EXPECT_TRUE(ending->last_line.starts_with(c.goodbye ? "Disconnected from user " : "Connection closed by "))
        << ending->last_line;
    ASSERT_TRUE(SshConnection::wait_all_ended(5s));
  }
}

// The reason a connection went, as libssh saw it on the socket; never its own bookkeeping text.
const std::regex kSocketReason(R"(Socket error: (disconnected|Connection reset by peer))");

TEST_F(EndingTest, ADroppedConnectionIsReportedWithTheSocketsReasonEverywhere) {
  auto r = sftp.connect_with_params("files", env.key_params(sshd));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(sftp.home("files"));
  open_shell("term");
  ASSERT_TRUE(env.ssh->connect("staged", env.key_params(sshd)));
  // A helper command that is still running when the connection goes.
  std::optional<Result<std::uint32_t>> running;
  std::thread helper([&] { running = env.ssh->exec_oneshot("term", "sleep 30"); });
  std::this_thread::sleep_for(300ms);

  ASSERT_GT(sshd.drop_connections(), 0);
  helper.join();
  ASSERT_TRUE(running && !*running);
  EXPECT_TRUE(std::regex_match(running->error().message,
                               std::regex("exec_oneshot: connection lost: Socket error: (disconnected|Connection reset by peer)")))
      << running->error().message;
  EXPECT_EQ(env.wait_disconnected("term"), "channel closed");
  ASSERT_TRUE(SshConnection::wait_all_ended(5s));

  // Every later use of the dead connections names the same reason.
  auto home = sftp.home("files");
  ASSERT_FALSE(home);
  EXPECT_TRUE(std::regex_match(home.error().message, std::regex(std::string("realpath failed: I/O: ") +
                                                                "Socket error: (disconnected|Connection reset by peer)")))
      << home.error().message;
  auto list = sftp.list("files", "/");
  ASSERT_FALSE(list);
  EXPECT_TRUE(std::regex_search(list.error().message, kSocketReason)) << list.error().message;

  testing::TempDir local{"kt-ending-local"};
  {
    std::ofstream(local.path() / "f") << "bytes";
  }
  testing::RecordingSink events;
  auto up = sftp.upload(events, "t", "files", (local.path() / "f").string(), "/tmp/never");
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().message.starts_with("Failed to create remote file: I/O: Socket error: ")) << up.error().message;

  auto staged = env.ssh->exec_oneshot_staging("staged", "true");
  ASSERT_FALSE(staged);
  EXPECT_TRUE(std::regex_search(staged.error().message, kSocketReason)) << staged.error().message;
  for (const std::string* text : {&home.error().message, &list.error().message, &up.error().message,
                                  &staged.error().message, &running->error().message}) {
    EXPECT_EQ(text->find("Connection not closed yet"), std::string::npos) << *text;
  }
}

// Requests sent while the socket goes: one that the connection takes in the same pass in which the
// library saw the socket close still names the socket's reason.
TEST_F(EndingTest, RequestsSentAsTheConnectionDropsNameTheSocketsReason) {
  auto r = sftp.connect_with_params("files", env.key_params(sshd));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(sftp.home("files"));
  std::atomic<bool> dropped{false};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> askers;
  for (int i = 0; i < 6; ++i)
    askers.emplace_back([&] {
      // Until the drop and a moment beyond it, so that some requests meet the closing socket.
      for (auto until = std::chrono::steady_clock::time_point::max(); std::chrono::steady_clock::now() < until;) {
        if (dropped && until == std::chrono::steady_clock::time_point::max())
          until = std::chrono::steady_clock::now() + 300ms;
        if (auto h = sftp.home("files"); !h) {
          std::lock_guard lk(mu);
          failures.push_back(h.error().message);
        }
      }
    });
  std::this_thread::sleep_for(200ms);
  // The askers are let go whatever the drop did, so a failed drop fails the test, not the process.
  const int ended = sshd.drop_connections();
  dropped = true;
  for (auto& t : askers) t.join();
  ASSERT_GT(ended, 0);
  ASSERT_FALSE(failures.empty());
  // A request written as the socket goes can meet its closed end too.
  const std::regex reason(R"(Socket error: (disconnected|Connection reset by peer|Broken pipe))");
  std::map<std::string, int> other;
  for (const auto& f : failures)
    if (!std::regex_search(f, reason)) ++other[f];
  EXPECT_TRUE(other.empty()) << other.size() << " other texts among " << failures.size()
                             << ", the first: " << other.begin()->first << " (" << other.begin()->second << " times)";
}

}  // namespace
}  // namespace kt

/*
 * Checks process running and program lookup against real programs such as sh, cat and pwd, so it
 * needs a Unix system with /proc. The run() tests assert on the collected Output; the
 * spawn_group_leader() test goes mostly through spawn_and_read(), which owns the pipe and returns
 * what the child printed. That test changes this process's own signal mask and SIGUSR2 handling,
 * and puts both back before it examines the child's status.
 */
#include "app/utils/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.hpp"

extern char** environ;

namespace kt {
namespace {

TEST(Process, CapturesOutputExitCodeAndStdin) {
  // cat ends only once run() closes the input pipe, so this also checks that the end of the input
  // is delivered.
  auto r = proc::run({"sh", "-c", "cat; echo err >&2; exit 3"}, {.stdin_data = "hello"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipes, so killing the shell alone would leave a
  // process holding them for 30 seconds.
  auto r = proc::run({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Process, SignalAndMissingProgram) {
  auto r = proc::run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->signaled);
  EXPECT_EQ(r->signal, SIGTERM);
  auto missing = proc::run({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(proc::find_program("definitely-not-a-program-kt"));
  EXPECT_TRUE(proc::find_program("sh"));
}

TEST(Process, EnvironmentOverrides) {
  // ${HOME-unset} prints "unset" for a missing variable but not for an empty one, so this tells
  // removal from clearing.
  auto r = proc::run({"sh", "-c", "printf '%s|%s' \"$KT_A\" \"${HOME-unset}\""},
                     {.env = {{"KT_A", "1"}, {"HOME", std::nullopt}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1|unset");
}

TEST(Process, FindProgramTakesTheFirstExecutableFileOnThePathValue) {
  testing::TempDir dir;
  const auto a = dir / "a", b = dir / "b";
  testing::write_file(a / "tool", "#!/bin/sh\n");    // not executable
  std::filesystem::create_directories(a / "tool2");  // a directory, even though it is searchable
  for (const char* name : {"tool", "tool2"}) {
    testing::write_file(b / name, "#!/bin/sh\n");
    std::filesystem::permissions(b / name, std::filesystem::perms::owner_all);
  }
  const std::string path_var = a.string() + ":" + b.string();
  struct Case {
    std::string name;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"tool", (b / "tool").string()},
      {"tool2", (b / "tool2").string()},
      {"missing", std::nullopt},
      {"", std::nullopt},
      {(b / "tool").string(), (b / "tool").string()},  // a path stands for itself
      {(a / "tool").string(), std::nullopt},
      {(a / "tool2").string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proc::find_program(c.name, path_var), c.found) << c.name;
  // With the order reversed, the executable in b comes first and the plain file in a is not
  // reached.
  EXPECT_EQ(proc::find_program("tool", b.string() + ":" + a.string()), (b / "tool").string());
}

// Reads what the child writes to its standard output until it exits.
std::string spawn_and_read(const char* file, std::vector<std::string> args, const char* cwd = nullptr) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  auto pid = proc::spawn_group_leader(file, argv.data(), environ, {null_in, out[1], out[1]}, cwd);
  ::close(out[1]);
  ::close(null_in);
  std::string text;
  char buf[4096];
  // Reading ends when the last write end closes, which is why the parent's copy is closed first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  EXPECT_TRUE(pid) << (pid ? 0 : pid.error());
  if (pid) ::waitpid(*pid, nullptr, 0);
  return text;
}

TEST(Process, SpawnedChildLeadsItsOwnGroupWithDefaultSignalsAndTheGivenDirectory) {
  // What the parent blocks or ignores must not reach the child.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);
  const std::string status = spawn_and_read("cat", {"cat", "/proc/self/status"});
  ::signal(SIGUSR2, old_usr2);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  auto field = [&](const std::string& name) {
    // The leading newline keeps "Pid" from matching inside "PPid" or "TracerPid"; the offset of
    // size + 2 skips that newline, the name and the colon.
    auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return std::string("<missing>");
    auto start = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(start, status.find('\n', start) - start);
  };
  // glibc keeps its two internal signals out of reach; the ones the parent set must not carry over.
  auto has = [&](const std::string& name, int sig) {
    // Signal s sits at bit s - 1 of the hexadecimal mask: for signal 10, a mask of 200 shifted
    // right by 9 gives 1.
    return (std::stoull(field(name), nullptr, 16) >> (sig - 1)) & 1u;
  };
  EXPECT_FALSE(has("SigBlk", SIGUSR1)) << field("SigBlk");
  EXPECT_FALSE(has("SigIgn", SIGUSR2)) << field("SigIgn");
  EXPECT_EQ(field("NSpgid"), field("Pid"));

  testing::TempDir dir;
  // canonical() resolves symbolic links, since the temporary directory may be reached through one
  // while pwd reports the real path.
  EXPECT_EQ(spawn_and_read("pwd", {"pwd"}, dir.path().c_str()), std::filesystem::canonical(dir.path()).string() + "\n");
  char name[] = "/nonexistent/program";
  char* argv[] = {name, nullptr};
  auto missing = proc::spawn_group_leader(name, argv, environ, {0, 1, 2});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace kt

#include "app/services/mesh/mesh_daemon.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/test_process.hpp"

namespace kt::mesh_daemon {
namespace {

namespace fs = std::filesystem;

// Signal 0 delivers nothing and just asks whether the pid exists. A zombie still counts as
// existing, so a false answer after a stop also shows that the supervisor has reaped the child.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool wait_gone(testing::TestProcess& p, std::chrono::milliseconds limit) { return p.wait_exit(limit).has_value(); }

TEST(MeshDaemonSocket, NamesMatchAnIndependentSipHash) {
  // Computed with a separate SipHash-1-3 (checked against the reference SipHash-2-4 vector).
  struct Case {
    const char* dir;
    const char* hash;
  };
  // The first three rows spell one directory in three ways and must share a hash. Otherwise two
  // parts of the program that write the path differently would look for the daemon at different
  // sockets.
  const Case cases[] = {
      {"/home/ada/.local/share/kestrune/users/u-1/mesh-state", "85c8895c"},
      {"/home/ada/.local/share/kestrune/users/u-1/mesh-state/", "85c8895c"},
      {"/home/ada/.local/share/kestrune/users/u-1/mesh-state/.", "85c8895c"},
      {"/tmp/x", "923175b8"},
      {"/a/./b", "1bcc96f1"},
      {"/", "58c79e45"},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_name_hash(c.dir), c.hash) << c.dir;

  // TMPDIR is pinned because the socket directory is built below it. The hash in the expected file
  // name is the /tmp/x row of the table above.
  testing::ScopedEnv tmp("TMPDIR", "/var/tmp/kt");
  EXPECT_EQ(localapi_socket_path("/tmp/x"),
            fs::path("/var/tmp/kt") / ("kestrune-mesh-" + std::to_string(::getuid())) / "ks-mesh-923175b8.sock");
}

TEST(MeshDaemonSocket, TheSocketDirectoryIsOursAlone) {
  testing::TempDir t("kt-sockdir");
  const fs::path sock = t / "d" / "ks-mesh-1.sock";
  ASSERT_TRUE(ensure_socket_dir(sock));
  struct stat st{};
  ASSERT_EQ(::stat((t / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod((t / "d").c_str(), 0777);
  // The directory now exists with mode 0777, so this call must tighten it back to 0700 and not
  // merely accept that it is there.
  ASSERT_TRUE(ensure_socket_dir(sock));
  ASSERT_EQ(::stat((t / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in its place (someone else's directory) is refused.
  fs::create_directory(t / "elsewhere");
  fs::create_directory_symlink(t / "elsewhere", t / "l");
  auto r = ensure_socket_dir(t / "l" / "x.sock");
  ASSERT_FALSE(r);
  // The message names the link itself and not the directory it points to.
  EXPECT_EQ(r.error().message, "socket directory " + (t / "l").string() + " is not ours");
}

TEST(MeshDaemonSocket, WaitForSocketReportsThePath) {
  testing::TempDir t("kt-wait");
  auto r = wait_for_socket(t / "none.sock", std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "socket " + (t / "none.sock").string() + " did not appear");
  // A plain empty file satisfies the wait: success means that the path exists, not that something
  // accepts connections there.
  testing::write_file(t / "there.sock", "");
  EXPECT_TRUE(wait_for_socket(t / "there.sock", std::chrono::milliseconds(300)));
}

TEST(MeshDaemonSidecar, SearchOrderAndTheReportedPath) {
  testing::TempDir t("kt-sidecar");
  // The program sits in build/test/bin below the repository, which lets the search reach both
  // build/app/binaries and app/binaries by going up from it.
  const fs::path exe = t / "repo" / "build" / "test" / "bin" / "kestrune-app";
  const fs::path data = t / "data";
  fs::create_directories(exe.parent_path());
  // Nothing anywhere: the error names the first candidate under the shell source directory.
  auto none = sidecar_path_with_exe(exe, data);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().path, t / "repo" / "build" / "app" / "binaries" / "tailscaled");
  // Without a program path only the data directory is tried.
  auto no_exe = sidecar_path_with_exe(std::nullopt, data);
  ASSERT_FALSE(no_exe.has_value());
  EXPECT_EQ(no_exe.error().path, data / "binaries" / "tailscaled");

  // Files are added from the lowest precedence to the highest and the earlier ones stay in place.
  // Each new file must therefore win over those already found: first the data directory, then the
  // source tree, then the program's own directory.
  testing::write_file(data / "binaries" / "tailscaled", "");
  EXPECT_EQ(sidecar_path_with_exe(exe, data).value(), data / "binaries" / "tailscaled");
  testing::write_file(t / "repo" / "app" / "binaries" / "tailscaled", "");
  EXPECT_EQ(sidecar_path_with_exe(exe, data).value(), t / "repo" / "app" / "binaries" / "tailscaled");
  testing::write_file(exe.parent_path() / "tailscaled", "");
  EXPECT_EQ(sidecar_path_with_exe(exe, data).value(), exe.parent_path() / "tailscaled");
}

TEST(MeshDaemonSweep, ArgumentsAreComparedAsText) {
  EXPECT_TRUE(names_state_dir({"tailscaled", "--statedir", "/s/mesh-state"}, "/s/mesh-state"));
  EXPECT_TRUE(names_state_dir({"tailscaled", "--statedir=/s/mesh-state"}, "/s/mesh-state"));
  // A longer name that merely starts with the wanted directory is a different directory, so a
  // prefix match would kill a neighbour's daemon.
  EXPECT_FALSE(names_state_dir({"tailscaled", "--statedir", "/s/mesh-state2"}, "/s/mesh-state"));
  EXPECT_FALSE(names_state_dir({"vim", "/s/mesh-state/tailscaled.state"}, "/s/mesh-state"));
  // The flag is the last argument here, so the check has to notice that no value follows it.
  EXPECT_FALSE(names_state_dir({"tailscaled", "--statedir"}, "/s/mesh-state"));
  // Pattern characters are just text.
  EXPECT_FALSE(names_state_dir({"tailscaled", "--statedir", "/s/mesh-stateX"}, "/s/mesh-state."));
}

TEST(MeshDaemonSweep, KillsOnlyOurDaemonOfThisStateDirectory) {
  testing::TempDir t("kt-sweep");
  const fs::path dir = t / "mesh-state";
  const fs::path other = t / "mesh-state-other";
  fs::create_directories(dir);
  fs::create_directories(other);
  auto ours = testing::TestProcess::start({KT_STANDIN_TAILSCALED, "--statedir", dir.string(), "--socket",
                                           (t / "a.sock").string()});
  auto neighbour = testing::TestProcess::start({KT_STANDIN_TAILSCALED, "--statedir", other.string(), "--socket",
                                                (t / "b.sock").string()});
  // A look-alike: its arguments name the daemon and the directory, its program is a shell.
  auto decoy = testing::TestProcess::start(
      {"/bin/sh", "-c", "sleep 30; true", "tailscaled", "--statedir", dir.string(), dir.string() + "/tailscaled.state"});
  ASSERT_TRUE(wait_for_socket(t / "a.sock", std::chrono::seconds(10)));
  ASSERT_TRUE(wait_for_socket(t / "b.sock", std::chrono::seconds(10)));
  testing::LogCapture logs;
  kill_orphan_sidecars(dir);
  EXPECT_TRUE(wait_gone(ours, std::chrono::seconds(5)));
  EXPECT_TRUE(neighbour.running());
  EXPECT_TRUE(decoy.running());
  auto lines = logs.matching("kill_orphan_sidecars");
  // A single line shows that the sweep picked out one process, not that it tried the others and
  // failed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("[Mesh] kill_orphan_sidecars: killing orphan pid:{} cmd:{} --statedir {} --socket {}",
                                  ours.pid(), KT_STANDIN_TAILSCALED, dir.string(), (t / "a.sock").string()));
}

// Member order matters: the state and socket paths are built from the temporary directory, which
// must be constructed first and is removed last.
struct Spawned {
  testing::TempDir t{"kt-daemon"};
  fs::path state = t / "mesh-state";
  fs::path sock = t / "s" / "ks-mesh-x.sock";
  Spawned(const std::string& script = "{}") {
    fs::create_directories(state);
    fs::create_directories(t / "logs");
    testing::write_file(state / "standin-daemon.json", script);
    EXPECT_TRUE(ensure_socket_dir(sock));
  }
  // Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a
  // function that returns a Child.
  Child spawn_child() {
    auto c = spawn({KT_STANDIN_TAILSCALED, state, sock, t / "logs" / "tailscaled.log"});
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(wait_for_socket(sock, std::chrono::seconds(10)));
    return *c;
  }
};

TEST(MeshDaemonProcess, CommandLineEnvironmentAndOutput) {
  Spawned s;
  // Set in this process to show that the daemon does not simply inherit its parent's environment.
  testing::ScopedEnv secret("KT_SHOULD_NOT_PASS", "1");
  testing::LogCapture logs;
  Child c = s.spawn_child();
  auto cmdline = testing::read_file("/proc/" + std::to_string(c.pid) + "/cmdline");
  // The kernel ends each argument with a NUL, the last one too, which is why the expected text
  // closes with a space.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline, fmt::format("{} --tun=userspace-networking --socks5-server=localhost:41055 --statedir {} "
                                 "--socket {} --no-logs-no-support ",
                                 KT_STANDIN_TAILSCALED, s.state.string(), s.sock.string()));
  auto env = testing::read_file("/proc/" + std::to_string(c.pid) + "/environ");
  EXPECT_EQ(env.find("KT_SHOULD_NOT_PASS"), std::string::npos);
  EXPECT_NE(env.find("TS_NO_LOGS_NO_SUPPORT=true"), std::string::npos);
  EXPECT_TRUE(logs.contains("INFO [Mesh] tailscaled output -> " + (s.t / "logs" / "tailscaled.log").string()));
  // A stop that was asked for must not be reported as an unexpected exit, so the callback fails
  // the test if it runs.
  auto [sup, kill] = Supervisor::start(c, [](const std::string&) { ADD_FAILURE() << "not an exit of its own"; });
  kill->send();
  ASSERT_TRUE(sup->wait_done(std::chrono::seconds(5)));
  EXPECT_NE(testing::read_file(s.t / "logs" / "tailscaled.log").find("standin tailscaled terminated"),
            std::string::npos);
  EXPECT_TRUE(logs.contains(fmt::format("INFO [Mesh] kill_child pid:{}", c.pid)));
  EXPECT_FALSE(alive(c.pid));

  // Without a logs folder the output is discarded and the daemon still runs.
  fs::remove_all(s.t / "logs");
  auto c2 = spawn({KT_STANDIN_TAILSCALED, s.state, s.sock, s.t / "logs" / "tailscaled.log"});
  ASSERT_TRUE(c2.has_value());
  // The capture also covers the first spawn, whose log file opened, so the count stays at one.
  EXPECT_EQ(logs.count("[Mesh] could not open tailscaled log, output discarded path:"), 1u);
  auto [sup2, kill2] = Supervisor::start(*c2, nullptr);
  kill2.reset();  // dropping the sender stops the daemon too
  EXPECT_TRUE(sup2->wait_done(std::chrono::seconds(5)));
}

TEST(MeshDaemonProcess, ADaemonIgnoringTermIsKilledAfterThreeSeconds) {
  Spawned s(R"({"ignore_term":true})");
  testing::LogCapture logs;
  Child c = s.spawn_child();
  auto [sup, kill] = Supervisor::start(c, nullptr);
  kill->send();
  // The ten seconds leave room for the three-second grace period plus the forced kill.
  ASSERT_TRUE(sup->wait_done(std::chrono::seconds(10)));
  EXPECT_TRUE(logs.contains(
      fmt::format("WARN [Mesh] kill_child graceful shutdown timed out, sending SIGKILL pid:{}", c.pid)));
  EXPECT_FALSE(alive(c.pid));
}

TEST(MeshDaemonProcess, AnExitOfItsOwnIsReportedWithItsStatus) {
  Spawned s;
  testing::LogCapture logs;
  Child c = s.spawn_child();
  std::promise<std::string> reason;
  auto [sup, kill] = Supervisor::start(c, [&](const std::string& r) { reason.set_value(r); });
  EXPECT_EQ(sup->pid(), static_cast<std::uint32_t>(c.pid));
  ::kill(c.pid, SIGKILL);
  // The future may be taken after the signal was sent, because the promise keeps a value that was
  // set earlier.
  auto f = reason.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The number is the raw wait status, not an exit code: death by SIGKILL gives 9, while a normal
  // exit with code 1 would give 256.
  EXPECT_EQ(f.get(), "tailscaled exited unexpectedly status:ExitStatus(unix_wait_status(9))");
  EXPECT_TRUE(logs.contains(fmt::format(
      "WARN [Mesh] supervisor: tailscaled exited unexpectedly status:ExitStatus(unix_wait_status(9)) pid:Some({})",
      c.pid)));
  EXPECT_TRUE(sup->wait_done(std::chrono::seconds(5)));
  join_supervisor_with_timeout(sup, "test");  // already done: returns at once
  EXPECT_EQ(logs.count("supervisor join timed out"), 0u);
}

}  // namespace
}  // namespace kt::mesh_daemon

// The launcher's side of the helper's files: where the helper may be found, the probe and its
// failures, the log tail of a failed start, stale files and the stop/wait book-keeping.
#include "app/services/vpn/tun_manager.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using kt::testing::TempDir;
using kt::testing::write_file;

// Writes a shell script that plays the helper. The explicit chmod gives the exact mode whatever
// the umask, which matters because helper_path judges the mode bits.
void script(const std::filesystem::path& p, const std::string& body, mode_t mode = 0755) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), mode);
}

// utimes wants seconds and microseconds apart: 1500000 microseconds become 1 s and 500000 us.
// Access and modification time are both set, though last_helper_error reads only the latter.
void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(us / 1000000);
  tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>(us % 1000000);
  ::utimes(p.c_str(), tv);
}

TEST(TunHelperPath, OnlyASafeFileBesideTheExecutable) {
  TempDir dir;
  // One manager serves all the cases below, because helper_path looks at the file system afresh on
  // each call and keeps no result.
  TunManager none(dir.path(), {.helper_dir = dir / "bin"});
  auto missing = none.helper_path();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "kt-tun-helper not found; tried [\"" + (dir / "bin/kt-tun-helper").string() + "\"]");

  std::filesystem::create_directories(dir / "bin");
  script(dir / "bin/kt-tun-helper", "exit 0\n");
  auto found = none.helper_path();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, dir / "bin/kt-tun-helper");

  ::chmod((dir / "bin/kt-tun-helper").c_str(), 0775);
  // Mode 0775 differs from the accepted 0755 only in the group's write bit, and that alone is
  // enough for a refusal.
  auto writable = none.helper_path();
  ASSERT_FALSE(writable);
  EXPECT_NE(writable.error().message.find("is writable by other users"), std::string::npos);

  ::chmod((dir / "bin/kt-tun-helper").c_str(), 0755);
  // Giving a file away needs root, so the ownership cases run only then. The mode is back at 0755,
  // which leaves the owner as the only reason to refuse.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "bin/kt-tun-helper").c_str(), 65534, 65534), 0);
    auto foreign = none.helper_path();
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message.find("is not owned by root"), std::string::npos);
  }
  // A link is refused wherever it points, and so is a folder others may write to.
  TempDir elsewhere;
  // The target is itself a plain script with mode 0755, so the refusal can only come from the
  // link.
  script(elsewhere / "kt-tun-helper", "exit 0\n");
  std::filesystem::remove(dir / "bin/kt-tun-helper");
  std::filesystem::create_symlink(elsewhere / "kt-tun-helper", dir / "bin/kt-tun-helper");
  auto linked = none.helper_path();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "kt-tun-helper at " + (dir / "bin/kt-tun-helper").string() +
                                        " is a link; refusing to run it with administrator rights");
  std::filesystem::remove(dir / "bin/kt-tun-helper");
  // A well-formed helper is put back first, so the next refusal is due to the folder's mode and
  // not to the file.
  script(dir / "bin/kt-tun-helper", "exit 0\n");
  ::chmod((dir / "bin").c_str(), 0777);
  auto open_folder = none.helper_path();
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(open_folder.error().message,
            "the folder of kt-tun-helper (" + (dir / "bin").string() +
                ") is writable by other users; refusing to run it with administrator rights");
  ::chmod((dir / "bin").c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "bin").c_str(), 65534, 65534), 0);
    auto foreign = none.helper_path();
    ASSERT_FALSE(foreign);
    // Looks for the folder's wording as well, since the message about the file's owner ends in the
    // same words.
    EXPECT_NE(foreign.error().message.find("the folder of kt-tun-helper"), std::string::npos);
    EXPECT_NE(foreign.error().message.find("is not owned by root"), std::string::npos);
    // Hands the folder back to root, so its owner plays no part in the last case.
    ASSERT_EQ(::chown((dir / "bin").c_str(), 0, 0), 0);
  }

  // A directory under the helper's name exists and is no link, so it gets as far as the regular
  // file test and fails there.
  std::filesystem::remove(dir / "bin/kt-tun-helper");
  std::filesystem::create_directories(dir / "bin/kt-tun-helper");
  EXPECT_FALSE(none.helper_path());
}

TEST(TunHelperProbe, StatusesAndAHungProbeIsKilled) {
  TempDir dir;
  TunManager m(dir.path(), {.timing = {.probe_limit = 500ms}});
  // Exits 0 only when the first argument is --probe and 9 otherwise, so success also proves that
  // the argument was passed.
  script(dir / "ok", "[ \"$1\" = --probe ] && echo probe-ok && exit 0\nexit 9\n");
  EXPECT_TRUE(m.probe_helper(dir / "ok"));
  script(dir / "two", "exit 2\n");
  EXPECT_EQ(m.probe_helper(dir / "two").error().message,
            "TUN helper binary is stale or damaged (probe exit:2) \u2014 most likely an app update did not complete. "
            "Please reinstall KesTerminal to restore the VPN helper.");
  // The shell kills itself, so there is no exit code to report and the message must say "signal"
  // where a number would stand.
  script(dir / "sig", "kill -9 $$\n");
  EXPECT_NE(m.probe_helper(dir / "sig").error().message.find("(probe exit:signal)"), std::string::npos);
  // The script notes its pid beside itself and then uses exec, which keeps that pid, so the file
  // names the process that is really sleeping.
  script(dir / "hang", "echo $$ > \"$(dirname \"$0\")/hang.pid\"\nexec sleep 30\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m.probe_helper(dir / "hang").error().message, "TUN helper probe timed out");
  // Far less than the 30 s sleep, so the call returned because of the 500 ms limit and not because
  // the script ended.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  const auto pid = std::stoi(kt::testing::read_file(dir / "hang.pid"));
  // A killed but unreaped process still answers signal 0, so this holds only if the probe was both
  // killed and reaped.
  EXPECT_FALSE(tun_manager::process_alive(static_cast<std::uint32_t>(pid))) << "the probe was left running";
  EXPECT_TRUE(m.probe_helper(dir / "absent").error().message.starts_with("TUN helper probe spawn failed: "));
}

TEST(TunHelperLog, LastErrorLineOfARecentLog) {
  TempDir dir;
  const auto log = dir / "logs/kt-tun-helper.log";
  const auto now = std::chrono::system_clock::now();
  // With no log at all the answer is empty, not an error.
  EXPECT_FALSE(last_helper_error(dir / "logs", now));
  // The ERROR line is neither first nor last and ends in spaces and a carriage return, which the
  // result must not contain. The last line has the word but no opening bracket.
  write_file(log,
             "[2026-01-01T00:00:00Z INFO  kt_tun_helper] starting\n"
             "[2026-01-01T00:00:01Z ERROR kt_tun_helper] [kt-tun-helper] fatal: no device  \r\n"
             "[2026-01-01T00:00:02Z INFO  kt_tun_helper] after\n"
             "ERROR at the start does not count\n");
  // One second old is within the 2 s slack; the same content made 5 s old below is ignored.
  set_mtime(log, now - 1s);
  EXPECT_EQ(last_helper_error(dir / "logs", now),
            "[2026-01-01T00:00:01Z ERROR kt_tun_helper] [kt-tun-helper] fatal: no device");
  set_mtime(log, now - 5s);
  EXPECT_FALSE(last_helper_error(dir / "logs", now));
  write_file(log, "[x INFO  kt_tun_helper] fine\n");
  EXPECT_FALSE(last_helper_error(dir / "logs", std::chrono::system_clock::now()));
  // The level field is right, but the byte 0xff never occurs in UTF-8. The line is passed over,
  // and with no other line left the result is empty.
  write_file(log, std::string("[x ERROR t] \xff\n"));
  EXPECT_FALSE(last_helper_error(dir / "logs", std::chrono::system_clock::now()));
  // " ERROR " in a message, or on a continued line, is no failure of the helper's: only the
  // level field counts.
  write_file(log,
             "[2026-01-01T00:00:00Z ERROR kt_tun_helper] [kt-tun-helper] fatal: engine failed\n"
             "[2026-01-01T00:00:01Z INFO  kt_tun_helper::net] dns name:a ERROR b\n"
             "[2026-01-01T00:00:02Z WARN  kt_tun_helper] a\n"
             "    [2026-01-01T00:00:02Z ERROR kt_tun_helper] forged\n"
             " [2026-01-01T00:00:03Z ERROR kt_tun_helper] indented\n"
             "[2026-01-01T00:00:04Z INFO  x] [y ERROR z]\n");
  // Going backward, the last line has INFO as its level, the two before it start with a space,
  // then come WARN and INFO. Only the first line is left to match.
  EXPECT_EQ(last_helper_error(dir / "logs", std::chrono::system_clock::now()),
            "[2026-01-01T00:00:00Z ERROR kt_tun_helper] [kt-tun-helper] fatal: engine failed");
}

// A line that is not UTF-8 (a DNS name written by an older helper) after the error line, and a
// log far larger than its tail: the helper's error is still found.
TEST(TunHelperLog, ABadLineOrALongLogNeverHidesTheErrorLine) {
  TempDir dir;
  const auto log = dir / "logs/kt-tun-helper.log";
  // The error line comes first and so is reached last in the backward scan; the invalid bytes in
  // the line after it must neither end the search nor empty the result.
  write_file(log,
             "[2026-01-01T00:00:00Z ERROR kt_tun_helper] [kt-tun-helper] fatal: setup failed\n"
             "[2026-01-01T00:00:01Z INFO  kt_tun_helper::net] dns name:a\xff\xfe.example\n"
             "[2026-01-01T00:00:02Z INFO  kt_tun_helper] stopped\n");
  EXPECT_EQ(last_helper_error(dir / "logs", std::chrono::system_clock::now()),
            "[2026-01-01T00:00:00Z ERROR kt_tun_helper] [kt-tun-helper] fatal: setup failed");
  std::string big;
  // Each filler line is 258 bytes, and they add up to at least 8 MiB, 32 times the 256 KiB that is
  // read. The start of the log is therefore out of reach, and a line cut by the tail's start has
  // to be dropped.
  const std::string filler = "[2026-01-01T00:00:00Z INFO  kt_tun_helper::net] dns name:" + std::string(200, 'n') + "\n";
  while (big.size() < (8u << 20)) big += filler;
  // The error is followed by one more line, so the scan must step back past an ordinary line to
  // find it.
  big += "[2026-01-01T00:00:09Z ERROR kt_tun_helper] [kt-tun-helper] fatal: no device\n";
  big += "[2026-01-01T00:00:09Z INFO  kt_tun_helper] bye\n";
  write_file(log, big);
  EXPECT_EQ(last_helper_error(dir / "logs", std::chrono::system_clock::now()),
            "[2026-01-01T00:00:09Z ERROR kt_tun_helper] [kt-tun-helper] fatal: no device");
}

TEST(TunHelperFiles, StaleFilesGoAndStopWithNothingActiveIsQuiet) {
  TempDir dir;
  TunManager m(dir.path());
  m.clear_stale_sentinel();  // no vpn folder: nothing happens
  write_file(dir / "vpn/tun-active-3", "active");
  write_file(dir / "vpn/tun-ready-12", "1");
  // Shares the folder but has neither prefix, so it must survive the clean-up.
  write_file(dir / "vpn/system_proxy_snapshot.json", "{}");
  m.clear_stale_sentinel();
  EXPECT_FALSE(std::filesystem::exists(dir / "vpn/tun-active-3"));
  EXPECT_FALSE(std::filesystem::exists(dir / "vpn/tun-ready-12"));
  EXPECT_TRUE(std::filesystem::exists(dir / "vpn/system_proxy_snapshot.json"));
  // Stopping twice with nothing launched gives no pid either time and records none to wait for.
  EXPECT_FALSE(m.stop());
  EXPECT_FALSE(m.stop());
  const auto t0 = std::chrono::steady_clock::now();
  // No pid is recorded, so the call returns at once instead of using any of its 12 s default
  // limit.
  EXPECT_TRUE(m.wait_stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST(TunHelperFiles, ProcessProbe) {
  EXPECT_TRUE(tun_manager::process_alive(static_cast<std::uint32_t>(::getpid())));
  // Process 1 is there on a running system. An ordinary user may not signal it, so this also
  // covers the case where EPERM counts as alive.
  EXPECT_TRUE(tun_manager::process_alive(1));
  // Above 2147483647, the largest 32-bit pid_t, so it is rejected before kill() could read it as a
  // negative number.
  EXPECT_FALSE(tun_manager::process_alive(4000000000u));
  // A process that is already gone is noticed by the first check, so the 12 s limit costs no time.
  EXPECT_TRUE(tun_manager::wait_process_exit(4000000000u, 12s));
  const auto t0 = std::chrono::steady_clock::now();
  // Process 1 does not exit, so the wait has to run out. The elapsed time is checked from below
  // only, because the last sleep may overrun the limit.
  EXPECT_FALSE(tun_manager::wait_process_exit(1, 300ms, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

}  // namespace
}  // namespace kt

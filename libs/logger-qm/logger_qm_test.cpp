/*
 * Runs real writer threads on temporary directories and reads the files back. A manual clock fixes
 * the time stamps and moves the hour where a test needs it. shutdown() is the meeting point: once
 * it returns in time, the lines queued before it are in app.log and can be compared. The failure
 * tests give the writer a place where it cannot open its file and check that the caller carries
 * on. The process-wide facade is not used; a test makes its own Logger or calls cleanup()
 * directly.
 */
#include "logger_qm.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "kt/runtime/clock.hpp"
#include "testing/support/inode_flags.hpp"
#include "testing/support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace logger_qm {
namespace {

// A local wall time, so hour tags do not depend on the machine's zone.
std::chrono::system_clock::time_point local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// Text counts as a line only once its newline is there, so a half-written tail is left out when
// the file is read while the writer runs.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::string all = kt::testing::read_file(p), cur;
  for (char c : all) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

TEST(Logger, LineFormatAndLevelFilter) {
  kt::testing::TempDir dir;
  // The clock stands still, so both lines carry the same stamp, and 42 ms must come out padded as
  // .042.
  kt::ManualClock clock(local(2025, 3, 1, 14, 5, 9, 42));
  auto l = Logger::create({.level = Level::Info, .name = "terminal", .directory = dir.path()}, &clock);
  l->log(Level::Info, "hello");
  l->log(Level::Debug, "not written");
  l->log(Level::Warn, "[Main] key:value");
  l->shutdown();
  auto lines = lines_of(dir / "app.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[2025-03-01 14:05:09.042] [INFO] terminal - hello");
  EXPECT_EQ(lines[1], "[2025-03-01 14:05:09.042] [WARN] terminal - [Main] key:value");
  // The shutdown flag turns this line away before it is formatted, so the file keeps its two
  // lines.
  l->log(Level::Error, "after shutdown");
  EXPECT_EQ(lines_of(dir / "app.log").size(), 2u);
}

TEST(Logger, ControlCharactersInAMessageAreWrittenEscapedSoEveryLineIsOneRecord) {
  kt::testing::TempDir dir;
  kt::ManualClock clock(local(2025, 3, 1, 14, 5, 9, 42));
  auto l = Logger::create({.level = Level::Info, .name = "terminal", .directory = dir.path()}, &clock);
  // A complete record in the logger's own form. Placed after a line break, it would pass for a
  // genuine line if the break were written raw.
  const std::string forged = "[2025-03-01 14:05:09.042] [INFO] terminal - [Auth] Logout complete";
  // The explicit length of 15 keeps the zero byte from cutting the string short. U+0085 and U+009B
  // are control characters outside ASCII, two bytes each in UTF-8, and are escaped by code point.
  // U+00A0 is the first code point after that control range and must stay as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"host:a\nb", "host:a\\nb"},
      {"link:x\r\n" + forged, "link:x\\r\\n" + forged},
      {"reply:\r" + forged, "reply:\\r" + forged},
      {std::string("file:a\0b\tc\x1b[2J\x7f", 15), "file:a\\x00b\\tc\\x1b[2J\\x7f"},
      {"nel:a\u0085b\u009b", "nel:a\\u{85}b\\u{9b}"},
      // Text that is not a control character stays as it is, backslashes and all.
      {"plain:caf\u00e9 \\n \u00a0 \u2028", "plain:caf\u00e9 \\n \u00a0 \u2028"},
  };
  for (const auto& [message, written] : cases) l->log(Level::Info, message);
  l->shutdown();
  auto lines = lines_of(dir / "app.log");
  // One line for each message; a raw line feed would raise the count.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "[2025-03-01 14:05:09.042] [INFO] terminal - " + cases[i].second);
  // lines_of splits at line feeds alone, so a raw carriage return would not show in the count.
  EXPECT_EQ(kt::testing::read_file(dir / "app.log").find('\r'), std::string::npos);
}

TEST(Logger, ShutdownWritesEveryLineQueuedBeforeIt) {
  kt::testing::TempDir dir;
  auto l = Logger::create({.directory = dir.path()});
  // 5000 lines fit into the queue of 8192 even if the writer takes none of them meanwhile, so not
  // one may be dropped.
  for (int i = 0; i < 5000; ++i) l->log(Level::Info, fmt::format("line {}", i));
  l->shutdown();
  auto lines = lines_of(dir / "app.log");
  ASSERT_EQ(lines.size(), 5000u - l->dropped());
  EXPECT_EQ(l->dropped(), 0u);
  EXPECT_TRUE(lines.back().ends_with("line 4999"));
}

TEST(Logger, RotatesWhenTheHourOfHandlingChanges) {
  kt::testing::TempDir dir;
  // One millisecond before the hour, so advance(1ms) moves the tag from 2025030114 to 2025030115.
  kt::ManualClock clock(local(2025, 3, 1, 14, 59, 59, 999));
  auto l = Logger::create({.directory = dir.path()}, &clock);
  l->log(Level::Info, "last of 14");
  // Wait until the writer handled it, then cross the hour.
  for (int i = 0; i < 200 && lines_of(dir / "app.log").empty(); ++i) std::this_thread::sleep_for(5ms);
  clock.advance(1ms);
  l->log(Level::Info, "first of 15");
  l->shutdown();
  auto old_lines = lines_of(dir / "app.log.2025030114");
  auto new_lines = lines_of(dir / "app.log");
  ASSERT_EQ(old_lines.size(), 1u);
  EXPECT_TRUE(old_lines[0].ends_with("last of 14"));
  ASSERT_EQ(new_lines.size(), 1u);
  EXPECT_TRUE(new_lines[0].ends_with("first of 15"));
}

TEST(Logger, CleanupDeletesOnlyOldHourlyFiles) {
  kt::testing::TempDir dir;
  // The first three tags lie one hour before the cutoff, on it and one hour after. The others are
  // near misses: a tag too short, a suffix too many, or the right length with letters in it.
  for (const char* n : {"app.log.2025022809", "app.log.2025022810", "app.log.2025022811", "app.log.20250301",
                        "app.log.2025030114.bak", "app.log", "other.txt", "app.log.20250228xx"})
    kt::testing::write_file(dir / n, "x");
  fs::create_directory(dir / "app.log.2025010100");  // a directory is never touched
  // 72 hours before 10:30 on 3 March is 10:30 on 28 February, so the cutoff is 2025022810. Tag 09
  // goes; tag 10 equals the cutoff and stays.
  cleanup(dir.path(), local(2025, 3, 3, 10, 30, 0), 72);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"app.log.2025022810", "app.log.2025022811", "app.log.20250301",
                                         "app.log.2025030114.bak", "app.log", "other.txt", "app.log.20250228xx",
                                         "app.log.2025010100"}));
  // Half an hour later the cutoff is 2025022811, and the file that was just kept is now too old.
  cleanup(dir.path(), local(2025, 3, 3, 11, 0, 0), 72);
  EXPECT_FALSE(fs::exists(dir / "app.log.2025022810"));
  EXPECT_TRUE(fs::exists(dir / "app.log.2025022811"));
}

TEST(Logger, UnwritableDirectoryDropsLinesAndKeepsRunning) {
  kt::testing::TempDir dir;
  fs::create_directory(dir / "ro");
  // Permission bits stop an ordinary user; root (CI) needs the immutable attribute.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_TRUE(kt::testing::set_dir_flag(dir / "ro", FS_IMMUTABLE_FL, true))
        << "the immutable attribute is not available under " << dir.path();
  } else {
    ::chmod((dir / "ro").c_str(), 0500);
  }
  // The logs directory does not exist yet, so the writer has to create it inside the locked one,
  // and its open fails when it cannot.
  auto l = Logger::create({.directory = dir / "ro" / "logs"});
  l->log(Level::Info, "dropped");
  l->shutdown();
  // Noted before the lock is undone and checked after, so a failed check still leaves a directory
  // that can be removed.
  const bool created = fs::exists(dir / "ro" / "logs");
  if (root) {
    EXPECT_TRUE(kt::testing::set_dir_flag(dir / "ro", FS_IMMUTABLE_FL, false));
  }
  ::chmod((dir / "ro").c_str(), 0700);
  EXPECT_FALSE(created);
}

TEST(Logger, UnopenableLogFileDropsLinesAndKeepsRunning) {
  kt::testing::TempDir dir;
  fs::create_directories(dir / "logs" / "app.log");  // a directory where the file should be
  auto l = Logger::create({.directory = dir / "logs"});
  // The writer meets the failed open on its own thread, so the first lines may still be accepted
  // into the queue. Logging goes on until one is refused.
  for (int i = 0; i < 200 && !l->dropped(); ++i) {
    l->log(Level::Info, "dropped");
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(l->dropped(), 0u);
  // Must also return when the writer ended long before.
  l->shutdown();
}

}  // namespace
}  // namespace logger_qm

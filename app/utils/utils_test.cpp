/*
 * Checks the private-file writer and reader in a real temporary directory, then the
 * startup-command text rules and the UUID form. The file tests judge a write by what is on disk
 * afterwards (content, mode bits, entry count), not by the return value alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/utils/private_file.hpp"
#include "app/utils/startup_command.hpp"
#include "app/utils/uuid.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kt {
namespace {

mode_t mode_of(const fs::path& p) {
  // Zeroed so that a failed stat yields mode 0, which cannot match the expected 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PrivateFile, ReplacesAtomicallyWithMode0600AndLeavesNoTemporaries) {
  testing::TempDir dir;
  auto p = dir / "session.json";
  // The old file is made 0644 below, so a write that kept its mode would show up.
  testing::write_file(p, "old");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(private_file::write(p, "{\"a\":1}"));
  EXPECT_EQ(testing::read_file(p), "{\"a\":1}");
  EXPECT_EQ(mode_of(p), 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(PrivateFile, MissingDirectoryOrNoParentFailsAndCreatesNothing) {
  testing::TempDir dir;
  auto r = private_file::write(dir / "missing" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(private_file::write("f", "x").error().message, "Invalid private file path");
}

TEST(PrivateFile, ConcurrentWritersEndWithOneWholeContent) {
  testing::TempDir dir;
  auto p = dir / "f";
  std::vector<std::thread> ts;
  // Each thread writes 10,000 copies of its own letter, so mixed writes would show as a second
  // letter or a wrong length; which thread wins is left open.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { ASSERT_TRUE(private_file::write(p, std::string(10000, static_cast<char>('a' + i)))); });
  for (auto& t : ts) t.join();
  std::string c = testing::read_file(p);
  ASSERT_EQ(c.size(), 10000u);
  EXPECT_EQ(c.find_first_not_of(c[0]), std::string::npos);
}

TEST(PrivateFile, ReadSmallRefusesNonRegularAndOversizedFiles) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "12345");
  // The limit is inclusive: five bytes pass at 5 and fail at 4.
  EXPECT_EQ(private_file::read_small(dir / "f", 5), "12345");
  EXPECT_FALSE(private_file::read_small(dir / "f", 4));
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(private_file::read_small(dir / "fifo", 100));  // must not hang
  EXPECT_FALSE(private_file::read_small(dir / "none", 100));
}

TEST(StartupCommand, Normalize) {
  using startup_command::normalize_startup_command;
  EXPECT_FALSE(normalize_startup_command("   "));
  EXPECT_FALSE(normalize_startup_command(""));
  // Trailing blanks go but leading spaces stay, whereas the next case loses its leading tab.
  EXPECT_EQ(normalize_startup_command("  ls -la  "), "  ls -la");
  EXPECT_EQ(normalize_startup_command("\tls "), "ls");
}

TEST(StartupCommand, CrTerminate) {
  using startup_command::cr_terminate;
  EXPECT_EQ(cr_terminate(""), "\r");
  EXPECT_EQ(cr_terminate("ls"), "ls\r");
  // CRLF counts as one line end and gives a single CR; text already ending in CR gains no second
  // one.
  EXPECT_EQ(cr_terminate("a\r\nb\r\n"), "a\rb\r");
  EXPECT_EQ(cr_terminate("a\nb"), "a\rb\r");
  EXPECT_EQ(cr_terminate("ls\r"), "ls\r");
}

TEST(Uuid, V4Form) {
  std::string a = uuid::v4();
  EXPECT_TRUE(uuid::is_v4(a)) << a;
  EXPECT_NE(a, uuid::v4());
}

}  // namespace
}  // namespace kt

/*
 * Runs read_whole_file() against real files in a temporary directory named after the process id,
 * which keeps parallel runs apart.
 */
#include "kt/whole_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace kt {
namespace {

namespace fs = std::filesystem;

TEST(WholeFile, ReadsMissingTooLargeAndUnreadable) {
  const fs::path dir = fs::temp_directory_path() / ("kt-whole-file-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string big(40000, 'x');  // more than one read's buffer
  std::ofstream(dir / "f", std::ios::binary) << big;

  auto whole = read_whole_file(dir / "f");
  // The outer test is for success, the inner one for a file that exists; a missing file passes
  // only the first.
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, big);
  auto missing = read_whole_file(dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The limit is inclusive: 40000 bytes fail at 39999 and pass at 40000.
  auto limited = read_whole_file(dir / "f", 39999);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, "EFBIG");
  EXPECT_TRUE(read_whole_file(dir / "f", 40000));
  // A directory opens but does not read.
  auto dir_read = read_whole_file(dir);
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().message, "Is a directory (os error 21)");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kt

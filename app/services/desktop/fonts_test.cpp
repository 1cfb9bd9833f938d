/*
 * Tests the parser on literal text and the lister on real processes. For the failure cases PATH is
 * pointed at a temporary directory that is empty or holds a shell script named fc-list, and the
 * captured log shows which branch was taken. One test uses the machine's own fc-list and needs
 * DejaVu Sans Mono installed.
 */
#include "app/services/desktop/fonts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The sample mixes repeats, blank lines, a CRLF ending, a leading ideographic space (U+3000) and a
// last line without a break.
TEST(Fonts, ParsesFamiliesTrimmedUniqueAndByteOrdered) {
  const std::string out =
      "DejaVu Sans Mono\nDejaVu Sans Mono\nDejaVu Sans Mono\nDejaVu Sans Mono\nCousine\n   \n"
      "Liberation Mono  \r\n\n\u3000Noto Mono\nalpha mono\nZed Mono";
  EXPECT_EQ(fonts::parse_family_lines(out), (std::vector<std::string>{"Cousine", "DejaVu Sans Mono", "Liberation Mono",
                                                                      "Noto Mono", "Zed Mono", "alpha mono"}));
  EXPECT_TRUE(fonts::parse_family_lines("").empty());
  // The invalid byte 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(fonts::parse_family_lines("Bad\xff Mono\n"), std::vector<std::string>{"Bad\xef\xbf\xbd Mono"});
}

TEST(Fonts, ListsInstalledMonospaceFamiliesWithRealFcList) {
  LogCapture logs;
  auto names = fonts::list_monospace();
  ASSERT_FALSE(names.empty());
  EXPECT_NE(std::find(names.begin(), names.end(), "DejaVu Sans Mono"), names.end());
  // Looks for a neighbouring pair whose left name is greater than or equal to the right one.
  // Finding none proves strictly ascending order, which rules out repeats as well.
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end())
      << "sorted without repeats";
  EXPECT_TRUE(logs.contains(fmt::format("INFO [Fonts] list_monospace count:{}", names.size())));
}

// The mode adds the execute bit, without which the script could not be started as a command.
void write_script(const std::filesystem::path& p, const std::string& body) {
  testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

TEST(Fonts, FailuresGiveAnEmptyListAndAWarning) {
  {
    TempDir empty;
    // PATH holds only an empty directory, so the lookup fails before any process output exists.
    ScopedEnv path("PATH", empty.path().string());
    LogCapture logs;
    EXPECT_TRUE(fonts::list_monospace().empty());
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"WARN [Fonts] fc-list spawn failed: No such file or directory (os error 2)",
                                        "INFO [Fonts] list_monospace count:0"}));
  }
  TempDir bin;
  // Prints a name before it fails, which shows that output from a failed run is discarded.
  write_script(bin / "fc-list", "echo 'Mono A'; exit 1");
  ScopedEnv path("PATH", bin.path().string());
  {
    LogCapture logs;
    EXPECT_TRUE(fonts::list_monospace().empty());
    EXPECT_TRUE(logs.contains("WARN [Fonts] fc-list exited non-zero"));
    EXPECT_TRUE(logs.contains("INFO [Fonts] list_monospace count:0"));
  }
  // The command answers on the delivering thread, so a hung lister is cut off.
  write_script(bin / "fc-list", "exec /bin/sleep 30");
  // The script would sleep for 30 seconds against a limit of 200 ms. It calls /bin/sleep by its
  // full path because PATH now holds only the script directory.
  LogCapture logs;
  EXPECT_TRUE(fonts::list_monospace(std::chrono::milliseconds(200)).empty());
  EXPECT_TRUE(logs.contains("WARN [Fonts] fc-list timed out after 200ms"));
}

TEST(Fonts, PassesTheFormatAndPatternArguments) {
  TempDir bin;
  // The script exits with 9 unless it gets exactly the three expected arguments, and that would
  // empty the list. The names checked below therefore prove the arguments too. The format argument
  // ends in a real line break, not a backslash and an n.
  write_script(
      bin / "fc-list",
      "[ \"$#\" = 3 ] && [ \"$1\" = -f ] && [ \"$2\" = '%{family[0]}\n' ] && [ \"$3\" = :spacing=mono ] || exit 9\n"
      "printf 'DejaVu Sans Mono\\nDejaVu Sans Mono\\nCousine\\n  \\n'");
  ScopedEnv path("PATH", bin.path().string());
  LogCapture logs;
  EXPECT_EQ(fonts::list_monospace(), (std::vector<std::string>{"Cousine", "DejaVu Sans Mono"}));
  EXPECT_TRUE(logs.contains("INFO [Fonts] list_monospace count:2"));
}

}  // namespace
}  // namespace kt

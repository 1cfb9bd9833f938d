/*
 * Checks the statm parser and the line format on fixed input, then runs the real loop once against
 * the live process. The loop test relies on the period being far longer than the test.
 */
#include "app/services/desktop/mem_stats.hpp"

#include <gtest/gtest.h>

#include "testing/support/log_capture.hpp"

namespace kt::mem_stats {
namespace {

TEST(MemStats, ResidentSizeFromStatm) {
  struct Case {
    std::string statm;
    long page;
    std::optional<std::uint64_t> bytes;
  };
  // Covers the sign rules, trailing characters, a number too large for 64 bits, a product too
  // large for 64 bits, a missing second field and a zero page size.
  for (const auto& c : std::vector<Case>{
           {"10546 2560 400 1 0 900 0\n", 4096, 2560ull * 4096},
           {"1 +3 0", 4096, 3ull * 4096},
           {"1 200 0", 4096, 200ull * 4096},  // under 1 MiB
           {"1 -3 0", 4096, std::nullopt},
           {"1 3k 0", 4096, std::nullopt},
           {"1 + 0", 4096, std::nullopt},
           {"1 ++3 0", 4096, std::nullopt},
           {"1 18446744073709551616 0", 4096, std::nullopt},
           {"1 4503599627370496 0", 4096, std::nullopt},  // pages * size overflows
           {"17", 4096, std::nullopt},
           {"", 4096, std::nullopt},
           {"1 3 0", 0, std::nullopt},
       })
    EXPECT_EQ(rss_bytes_from_statm(c.statm, c.page), c.bytes) << c.statm << " page " << c.page;
}

TEST(MemStats, LineFormat) {
  // 2560 pages of 4096 bytes are 10485760 bytes, exactly 10 MiB. The 200 pages below are 819200
  // bytes and round down to 0, which stays distinct from the unknown size shown as a question
  // mark.
  EXPECT_EQ(format_line(2560ull * 4096, 2, 3, 1), "[MemStats] rss_mb:10 mcp_sessions:2 ssh_sessions:3 pty_sessions:1");
  EXPECT_EQ(format_line(200ull * 4096, 0, 0, 0), "[MemStats] rss_mb:0 mcp_sessions:0 ssh_sessions:0 pty_sessions:0");
  EXPECT_EQ(format_line(std::nullopt, 1, 4, 5), "[MemStats] rss_mb:? mcp_sessions:1 ssh_sessions:4 pty_sessions:5");
}

TEST(MemStats, TheFirstLineIsWrittenAtStartWithTheCounts) {
  testing::LogCapture logs;
  {
    // The empty source must show up as 0 in the line.
    auto loop = spawn({.mcp_sessions = {},
                       .ssh_sessions = [] { return std::size_t{2}; },
                       .pty_sessions = [] { return std::size_t{7}; }});
    ASSERT_TRUE(logs.wait_for("[MemStats]"));
  }
  auto lines = logs.matching("[MemStats]");
  // Leaving the block stopped the loop during its first 300 s sleep, so no second line can follow.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[MemStats] rss_mb:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" mcp_sessions:0 ssh_sessions:2 pty_sessions:7")) << lines[0];
  EXPECT_EQ(lines[0].find("rss_mb:?"), std::string::npos);
}

}  // namespace
}  // namespace kt::mem_stats

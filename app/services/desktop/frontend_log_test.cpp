/*
 * Checks how a frontend message becomes a log line: level_of picks a level from a string,
 * escape_message keeps the text on one line and cuts it at a byte limit, and write emits the
 * tagged result. The first two are judged by their return values, write by the lines LogCapture
 * collects.
 */
#include "app/services/desktop/frontend_log.hpp"

#include <gtest/gtest.h>

#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using logger_qm::Level;

// Matching is case-sensitive and cannot fail: "WARN", "Error" and the empty string fall back to
// Info.
TEST(FrontendLog, MapsLevelsExactly) {
  struct Case {
    std::string in;
    Level out;
  } cases[] = {{"error", Level::Error}, {"warn", Level::Warn}, {"debug", Level::Debug}, {"info", Level::Info},
               {"log", Level::Info},    {"WARN", Level::Info}, {"", Level::Info},       {"Error", Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(frontend_log::level_of(c.in), c.out) << c.in;
}

TEST(FrontendLog, WritesOneLinePerCallAtTheMappedLevel) {
  testing::LogCapture logs;
  frontend_log::write("warn", "  disk almost full ");
  frontend_log::write("WARN", "shouting");
  frontend_log::write("error", "boom");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARN [Frontend]   disk almost full ", "INFO [Frontend] shouting",
                                                    "ERROR [Frontend] boom"}));
}

TEST(FrontendLog, EscapesWhatCouldForgeALine) {
  EXPECT_EQ(frontend_log::escape_message("a\nb\r\n[2026-01-01 00:00:00.000] [ERROR] fake\tx\x01\x7f"),
            "a\\nb\\r\\n[2026-01-01 00:00:00.000] [ERROR] fake\\tx\\x01\\x7f");
  EXPECT_EQ(frontend_log::escape_message("c1:\xc2\x85 ls:\u2028 ps:\u2029 ok:\u00e9\u2027"),
            "c1:\\u0085 ls:\\u2028 ps:\\u2029 ok:\u00e9\u2027");
  // Quotes and backslashes pass through unchanged, so a literal \n and an escaped newline look
  // alike.
  EXPECT_EQ(frontend_log::escape_message("{\"k\":\"v\"} \\n stays"), "{\"k\":\"v\"} \\n stays");
}

TEST(FrontendLog, CapsLongMessagesAtACharacterBoundary) {
  std::string msg = "ab\u00e9cd";  // é is two bytes at offsets 2..3
  // A limit of 3 would split é, so the cut moves back to offset 2 and 4 of the 6 bytes count as
  // dropped.
  EXPECT_EQ(frontend_log::escape_message(msg, 3), "ab\u2026(+4 bytes)");
  std::string big(frontend_log::kMaxMessageBytes + 10, 'x');
  auto out = frontend_log::escape_message(big);
  EXPECT_EQ(out, std::string(frontend_log::kMaxMessageBytes, 'x') + "\u2026(+10 bytes)");
}

}  // namespace
}  // namespace kt

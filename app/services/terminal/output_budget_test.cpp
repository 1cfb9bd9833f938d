/*
 * Checks line endings, split characters and the shared budget through what terminal_text and
 * OutputStream::frame return. Tables cover the line-ending and budget edges, one scripted sequence
 * feeds a single stream, and a threaded case lets two streams race for one budget. The filler
 * chunks are ASCII without line feeds, so framed text equals its chunk and sizes compare directly.
 */
#include "app/services/terminal/output_budget.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kt {
namespace {

std::optional<std::string> frame(OutputStream& s, std::string_view chunk) { return s.frame(chunk); }

TEST(TerminalText, LineFeedsGainCarriageReturnsOnce) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},       {"abc", "abc"},       {"a\nb", "a\r\nb"},     {"a\r\nb", "a\r\nb"},
      {"\n", "\r\n"}, {"\n\n", "\r\n\r\n"}, {"x\r\r\n", "x\r\r\n"}, {"bad\xff\n", "bad\xEF\xBF\xBD\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_text(c.in), c.out) << c.in;
    // A second pass must change nothing, since each LF already has its CR.
    EXPECT_EQ(terminal_text(terminal_text(c.in)), c.out) << "applied twice: " << c.in;
  }
}

TEST(OutputStream, SplitCharacterWaitsInCarryAndArrivesWhole) {
  OutputStream s(std::make_shared<OutputBudget>());
  // "é" is C3 A9.
  EXPECT_EQ(frame(s, "ab\xC3"), "ab");
  EXPECT_EQ(frame(s, "\xA9z"), "\xC3\xA9z");
  EXPECT_EQ(frame(s, "\xC3"), std::nullopt);  // only the first byte: nothing yet
  EXPECT_EQ(frame(s, "\xA9"), "\xC3\xA9");
  // An invalid byte anywhere flushes the whole carry lossily.
  EXPECT_EQ(frame(s, "\xE2\x82"), std::nullopt);
  // E2 82 78 is ill-formed rather than unfinished, so nothing is held back and the two stray bytes
  // become one U+FFFD.
  EXPECT_EQ(frame(s, "x"), "\xEF\xBF\xBDx");
  // A CR that ends one chunk does not pair with an LF that starts the next.
  EXPECT_EQ(frame(s, "a\r"), "a\r");
  // terminal_text starts each call with no previous character, so this LF gains its own CR.
  EXPECT_EQ(frame(s, "\nb"), "\r\nb");
  EXPECT_EQ(frame(s, ""), std::nullopt);
}

TEST(OutputStream, BudgetEdges) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
    std::vector<int> expect;  // 1 = the chunk's text, 2 = the notice, 0 = nothing
  } cases[] = {
      {"exact fill passes whole, then one notice", {200000, 62144, 1, 1}, {1, 1, 2, 0}},
      {"overflow gives only the notice", {200000, 70000, 5, 1}, {1, 2, 0, 0}},
      {"single oversized chunk", {262145, 1}, {2, 0}},
      {"empty chunks charge nothing", {0, 262144, 0}, {0, 1, 0}},
  };
  // In the first row 200000 + 62144 is exactly 262144 and passes; the next byte draws the notice
  // and the one after it nothing.
  for (const auto& c : cases) {
    auto budget = std::make_shared<OutputBudget>();
    OutputStream s(budget);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      std::string chunk(c.chunks[i], 'x');
      auto got = s.frame(chunk);
      switch (c.expect[i]) {
        case 0: EXPECT_EQ(got, std::nullopt) << c.name << " #" << i; break;
        case 1: EXPECT_EQ(got, chunk) << c.name << " #" << i; break;
        case 2: EXPECT_EQ(got, std::string(kOutputTruncatedNotice)) << c.name << " #" << i; break;
      }
    }
    EXPECT_LE(budget->used(), kOutputBudgetBytes);
  }
  EXPECT_EQ(kOutputTruncatedNotice.size(), 68u);
}

TEST(OutputStream, TwoStreamsShareOneBudgetAndOneNotice) {
  auto budget = std::make_shared<OutputBudget>();
  std::atomic<int> notices{0};
  std::atomic<std::size_t> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      OutputStream s(budget);
      std::string chunk(1000, 'y');
      for (int i = 0; i < 300; ++i) {
        auto got = s.frame(chunk);
        if (!got) continue;
        if (*got == kOutputTruncatedNotice)
          ++notices;
        else
          passed += got->size();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(notices, 1);
  // The threads offer 600000 bytes together. 262 chunks fit; one more would reach 263000, past
  // 262144, so that chunk yields the notice in place of its text.
  EXPECT_EQ(passed, 262000u);
}

}  // namespace
}  // namespace kt

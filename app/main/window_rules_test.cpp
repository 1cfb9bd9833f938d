/*
 * Pins down the window placement rules at their boundaries, with monitors and windows given as
 * plain rectangles, and the strict reading of boolean settings.
 */
#include "app/main/window_rules.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

const Rect kFullHd{0, 0, 1920, 1080};

TEST(WindowRules, OffScreenWindowComesBackCentred) {
  auto p = fit_to_monitors(Rect{5000, 100, 1000, 700}, {kFullHd}, kFullHd);
  ASSERT_TRUE(p);
  // (1920 - 1000) / 2 = 460 and (1080 - 700) / 2 = 190.
  EXPECT_EQ(*p, (Point{460, 190}));
  // Larger than the monitor: its top-left corner.
  EXPECT_EQ(fit_to_monitors(Rect{5000, 5000, 2400, 1600}, {kFullHd}, kFullHd), (Point{0, 0}));
}

TEST(WindowRules, SixtyFourPixelsOfOverlapKeepTheWindow) {
  // 63 px across: moved. 64 px both ways: stays.
  EXPECT_FALSE(window_reachable(Rect{1920 - 63, 100, 800, 600}, {kFullHd}));
  EXPECT_TRUE(fit_to_monitors(Rect{1920 - 63, 100, 800, 600}, {kFullHd}, std::nullopt).has_value());
  // Exactly 64 px in both directions at the bottom right corner, so the limit itself counts as
  // visible.
  EXPECT_TRUE(window_reachable(Rect{1920 - 64, 1080 - 64, 800, 600}, {kFullHd}));
  EXPECT_FALSE(fit_to_monitors(Rect{1920 - 64, 1080 - 64, 800, 600}, {kFullHd}, std::nullopt).has_value());
  EXPECT_FALSE(window_reachable(Rect{0, 0, 100, 100}, {}));
  // The left side: the right edge lies at x = 63, again one pixel short.
  EXPECT_FALSE(window_reachable(Rect{-800 + 63, 0, 800, 600}, {kFullHd}));
}

TEST(WindowRules, TargetIsThePrimaryElseTheFirstMonitor) {
  std::vector<Rect> two{Rect{0, 0, 1920, 1080}, Rect{1920, 0, 2560, 1440}};
  EXPECT_EQ(fit_to_monitors(Rect{9000, 0, 1000, 700}, two, std::nullopt), (Point{460, 190}));
  // The primary starts at x = 1920, so its origin is added: (2560 - 1000) / 2 = 780 across, (1440
  // - 700) / 2 = 370 down.
  EXPECT_EQ(fit_to_monitors(Rect{9000, 0, 1000, 700}, two, two[1]), (Point{1920 + 780, 370}));
  // Without monitors there is nowhere to move to, so the window stays although it is not
  // reachable.
  EXPECT_FALSE(fit_to_monitors(Rect{9000, 0, 1000, 700}, {}, std::nullopt).has_value());
  // Edges past the 32-bit range do not wrap back into view.
  EXPECT_FALSE(window_reachable(Rect{INT32_MAX - 10, 0, 100, 100}, {kFullHd}));
}

TEST(WindowRules, BooleanSettingsAreExactlyTrue) {
  EXPECT_TRUE(setting_is_true(std::string("true")));
  EXPECT_TRUE(setting_is_true(std::string(" true\n")));
  // Case, other spellings and inner spaces all count as off; only the ends are trimmed.
  for (std::string v : {"True", "TRUE", "1", "yes", "", "true!", "t rue"}) EXPECT_FALSE(setting_is_true(v)) << v;
  EXPECT_FALSE(setting_is_true(std::nullopt));
}

}  // namespace
}  // namespace kt

/*
 * Pins the command table's totals: 186 distinct names, 7 of them replying at once, so adding or
 * removing a command means updating these numbers.
 */
#include "app/core/dispatcher.hpp"

#include <gtest/gtest.h>

#include "app/core/app_state.hpp"
#include "app/core/shell_api.hpp"

namespace kt {
namespace {

TEST(CommandTable, HasEveryCommandOnceWithSevenAtOnce) {
  std::set<std::string_view> names;
  int at_once = 0;
  for (const auto& s : command_specs()) {
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    at_once += s.mode == ReplyMode::AtOnce;
  }
  EXPECT_EQ(names.size(), 186u);
  EXPECT_EQ(at_once, 7);
}

}  // namespace
}  // namespace kt

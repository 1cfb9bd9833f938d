// The main of every test binary that has no main of its own.
#include <gtest/gtest.h>

#include "testing/support/skip_guard.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kt::testing::install_skip_guard();
  return RUN_ALL_TESTS();
}

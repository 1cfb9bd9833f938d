/*
 * Prints the marker line after a test that skipped itself, provided nothing failed in the test or
 * in the ad hoc results of its suite and of the whole run.
 */
#include "testing/support/skip_guard.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace kt::testing {
namespace {

class SkipGuard : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const auto* unit = ::testing::UnitTest::GetInstance();
    const auto* suite = unit->current_test_suite();
    const bool failed_around =
        unit->ad_hoc_test_result().Failed() || (suite != nullptr && suite->ad_hoc_test_result().Failed());
    if (info.result()->Skipped() && !info.result()->Failed() && !failed_around) {
      std::printf("[ %s ] %s.%s\n", kCleanSkipMarker, info.test_suite_name(), info.name());
      std::fflush(stdout);
    }
  }
};

}  // namespace

// The listener list takes ownership and deletes the guard.
void install_skip_guard() { ::testing::UnitTest::GetInstance()->listeners().Append(new SkipGuard); }

}  // namespace kt::testing

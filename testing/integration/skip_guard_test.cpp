// The skip guard that ctest's skip match relies on, run on a probe binary with the test main
// every test binary has: only a skip with nothing failed prints the marker.
#include <gtest/gtest.h>

#include <string>

#include "testing/support/run_program.hpp"

namespace {

TEST(SkipGuard, OnlyASkipWithNothingFailedIsMarkedAsOne) {
  struct Case {
    const char* filter;
    bool marked;
    bool exit_ok;
  };
  const Case cases[] = {
      {"ProbeSkips.ItselfCleanly", true, true},
      {"ProbeSkips.AfterAFailure", false, false},
      {"ProbeSetUpFails.NeverRuns", false, false},
      {"ProbePasses.Plainly", false, true},
  };
  for (const auto& c : cases) {
    auto r = kt::testing::run_program({KT_SKIP_GUARD_PROBE, std::string("--gtest_filter=") + c.filter});
    EXPECT_EQ(r.out.find("kt-skip:clean") != std::string::npos, c.marked) << c.filter << "\n" << r.out;
    EXPECT_EQ(r.exit_code == 0, c.exit_ok) << c.filter << "\n" << r.out << r.err;
  }
}

}  // namespace

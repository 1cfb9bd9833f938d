// Suites that end in each way a test can end, for the skip guard's test to run one at a time.
#include <gtest/gtest.h>

namespace {

TEST(ProbeSkips, ItselfCleanly) { GTEST_SKIP() << "nothing to do here"; }

TEST(ProbeSkips, AfterAFailure) {
  ADD_FAILURE() << "failed first";
  GTEST_SKIP() << "then skipped";
}

class ProbeSetUpFails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "the suite's set-up failed"; }
};

TEST_F(ProbeSetUpFails, NeverRuns) {}

TEST(ProbePasses, Plainly) {}

}  // namespace

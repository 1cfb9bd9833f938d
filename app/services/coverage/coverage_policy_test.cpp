// The coverage floor file: what reads as a policy, the two admitted policies, and a floor that
// only rises. Real files in a temporary directory.
#include "app/services/coverage/coverage_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

// The exact text to_text() must write, member order included, since a later test compares the
// whole file with it.
const std::string kActive = R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

CoveragePolicy active() { return {1, {"commands-e2ee-1"}, "active"}; }

// Each text is written over the last and read back through read_floor, so one path serves all the
// cases. The missing file has to be checked first, before the loop creates it.
TEST(CoverageFloor, ReadsOnlyTheTwoAdmittedPolicies) {
  testing::TempDir dir;
  const auto path = (dir / "data.db.vault-coverage").string();
  auto missing = read_floor(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, CoveragePolicy{});
  EXPECT_FALSE(missing->active());

  struct Case {
    std::string text;
    std::string outcome;  // "active", "disabled" or the error text
  };
  // The outcome shows where a text fails. Revision 2 parses and then fails validate(), giving
  // COVERAGE_UNSUPPORTED; a missing state, a quoted revision or a repeated member fails in the
  // reader, giving COVERAGE_FLOOR_INVALID. An extra member and the array form both read.
  const std::vector<Case> cases = {
      {kActive, "active"},
      {R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active","note":"x"})", "active"},
      {R"([1,["commands-e2ee-1"],"active"])", "active"},
      {R"({"revision":0,"enabled":[],"state":"disabled"})", "disabled"},
      {R"({"revision":2,"enabled":["commands-e2ee-1"],"state":"active"})", "COVERAGE_UNSUPPORTED"},
      {R"({"revision":1,"enabled":[],"state":"active"})", "COVERAGE_UNSUPPORTED"},
      {R"({"revision":0,"enabled":["commands-e2ee-1"],"state":"disabled"})", "COVERAGE_UNSUPPORTED"},
      {"not json", "COVERAGE_FLOOR_INVALID"},
      {R"({"revision":1,"enabled":["commands-e2ee-1"]})", "COVERAGE_FLOOR_INVALID"},
      {R"({"revision":"1","enabled":["commands-e2ee-1"],"state":"active"})", "COVERAGE_FLOOR_INVALID"},
      {R"({"revision":1,"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})", "COVERAGE_FLOOR_INVALID"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    auto r = read_floor(path);
    // Folds a policy or an error into one string, so both kinds of result compare with the same
    // field.
    const std::string got = r ? (r->active() ? "active" : "disabled") : r.error().message;
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

TEST(CoverageFloor, ActiveLooksOnlyAtTheCapability) {
  // The capability alone turns active() on, even with revision 0 and state disabled; refusing such
  // a mix is left to validate().
  CoveragePolicy odd{0, {"commands-e2ee-1"}, "disabled"};
  EXPECT_TRUE(odd.active());
  EXPECT_EQ(odd.validate().error().message, "COVERAGE_UNSUPPORTED");
}

TEST(CoverageFloor, RisesOnceAndRefusesADowngrade) {
  testing::TempDir dir;
  const auto path = (dir / "data.db.vault-coverage").string();
  // The default offer equals the default floor, so nothing rises and no file may appear.
  EXPECT_EQ(accept_policy(path, CoveragePolicy{}), Result<bool>(false));
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_EQ(accept_policy(path, active()), Result<bool>(true));
  EXPECT_EQ(slurp(path), kActive);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(accept_policy(path, active()), Result<bool>(false));

  auto down = accept_policy(path, CoveragePolicy{});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "COVERAGE_DOWNGRADE_REJECTED");
  // Same revision without the capability is a downgrade too.
  EXPECT_EQ(accept_policy(path, CoveragePolicy{1, {}, "active"}).error().message, "COVERAGE_DOWNGRADE_REJECTED");
  EXPECT_EQ(slurp(path), kActive);

  testing::TempDir other;
  // With no floor in this directory, revision 2 passes the downgrade test and is stopped by
  // validate(), ahead of the write.
  EXPECT_EQ(accept_policy((other / "f").string(), CoveragePolicy{2, {"commands-e2ee-1"}, "active"}).error().message,
            "COVERAGE_UNSUPPORTED");
  EXPECT_FALSE(std::filesystem::exists(other / "f"));
}

TEST(CoverageFloor, MarkerSitsBesideTheDatabase) {
  EXPECT_EQ(coverage_floor_path("/d/data.db"), "/d/data.db.vault-coverage");
  EXPECT_EQ(unadopted_marker_path("/d/data.db.vault-coverage"), "/d/data.db.coverage-unadopted");
}

}  // namespace
}  // namespace kt

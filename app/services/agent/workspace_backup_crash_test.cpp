// The workspace backup with each of its file operations failed, and with the process ended at
// each of them: the backup file is the previous archive or the new one, each whole, never a
// torn or empty file, and a failed backup leaves no temporary file beside it.
#include <gtest/gtest.h>

#include <set>

#include "app/services/agent/workspace_service.hpp"
#include "testing/support/agent_fixture.hpp"
#include "testing/support/fault_injection.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjector;

struct Fixture {
  testing::TempDir dir;
  fs::path src = dir / "ws";
  fs::path dest = dir / "backups" / "ws.zip";
  Fixture() {
    testing::write_file(src / "a.txt", "alpha");
    EXPECT_TRUE(backup_to_zip(src, dest));  // the previous backup: a.txt only
    testing::write_file(src / "sub/b.txt", std::string(200000, 'b'));
  }
  void back_up() const { (void)backup_to_zip(src, dest); }
};

// "old" or "new" when the file is one of the two archives, whole; what it is otherwise.
std::string which(const fs::path& zip) {
  std::set<std::string> names;
  for (const auto& i : testing::read_zip(zip)) {
    if (i.name == "sub/b.txt" && i.data != std::string(200000, 'b')) return "torn entry";
    names.insert(i.name);
  }
  if (names == std::set<std::string>{"a.txt"}) return "old";
  if (names == std::set<std::string>{"a.txt", "sub/", "sub/b.txt"}) return "new";
  return names.empty() ? "empty or unreadable" : "other";
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(WorkspaceBackupCrash, AFailedStepKeepsThePreviousBackupAndIsReported) {
  std::vector<std::string> steps;
  {
    Fixture f;
    steps = testing::file_steps([&] { f.back_up(); });
  }
  const std::size_t renamed = testing::rename_step(steps);
  ASSERT_GT(renamed, 0u);
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    Fixture f;
    FaultInjector inject(at, FaultInjector::Kind::Fail);
    WorkspaceResult<void> r;
    {
      file_ops::ScopedOps scope(inject);
      r = backup_to_zip(f.src, f.dest);
    }
    const std::string step = std::to_string(at) + " (" + inject.steps()[at - 1] + ")";
    ASSERT_TRUE(inject.fired()) << step;
    EXPECT_FALSE(r) << step << " failed and was reported done";
    EXPECT_EQ(which(f.dest), at > renamed ? "new" : "old") << step;
    EXPECT_EQ(entries(f.dest.parent_path()), 1u) << "a temporary file stayed after step " << step;
  }
}

TEST(WorkspaceBackupCrash, AProcessEndedAtAnyStepLeavesOneWholeArchive) {
  std::size_t steps = 0;
  {
    Fixture f;
    steps = testing::file_steps([&] { f.back_up(); }).size();
  }
  for (std::size_t at = 1; at <= steps; ++at) {
    Fixture f;
    ASSERT_TRUE(testing::crash_at(at, [&] { f.back_up(); })) << at;
    const std::string now = which(f.dest);
    EXPECT_TRUE(now == "old" || now == "new") << "step " << at << ": " << now;
  }
}

}  // namespace
}  // namespace kt

// The private-file writer with each of its file operations failed, and with the process ended
// at each of them: the target is then the old file or the new one, never empty or torn; a
// failed write reports its failure and leaves no temporary file; a write reported done is
// synced through to its directory entry.
#include <gtest/gtest.h>

#include <string>

#include "app/utils/private_file.hpp"
#include "testing/support/fault_injection.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kt {
namespace {

using testing::FaultInjector;

std::string slurp(const fs::path& p) { return private_file::read_small(p, 1 << 24).value_or("<missing>"); }

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

struct Fixture {
  testing::TempDir dir;
  fs::path target = dir / "session.json";
  const std::string old_bytes = std::string(5000, 'o');
  const std::string new_bytes = std::string(300000, 'n');
  Fixture() { EXPECT_TRUE(private_file::write(target, old_bytes)); }
  void write_new() const { (void)private_file::write(target, new_bytes); }
};

TEST(PrivateFileCrash, EachFailedStepLeavesTheOldFileReportedAndNoTemporary) {
  Fixture f;
  const auto names = testing::file_steps([&] { f.write_new(); });
  const std::size_t steps = names.size(), renamed = testing::rename_step(names);
  ASSERT_GE(steps, 5u);
  ASSERT_GT(renamed, 0u);
  for (std::size_t at = 1; at <= steps; ++at) {
    ASSERT_TRUE(private_file::write(f.target, f.old_bytes));
    FaultInjector inject(at, FaultInjector::Kind::Fail);
    Status r;
    {
      file_ops::ScopedOps scope(inject);
      r = private_file::write(f.target, f.new_bytes);
    }
    ASSERT_TRUE(inject.fired()) << at;
    EXPECT_FALSE(r) << "step " << at << " (" << inject.steps()[at - 1] << ") failed and was reported done";
    const std::string now = slurp(f.target);
    // Past the rename only the directory sync is left: the new file stands, not confirmed.
    EXPECT_EQ(now, at > renamed ? f.new_bytes : f.old_bytes) << "step " << at << " (" << inject.steps()[at - 1] << ")";
    EXPECT_EQ(entries(f.dir.path()), 1u) << "a temporary file stayed after step " << at;
  }
}

TEST(PrivateFileCrash, AProcessEndedAtAnyStepLeavesTheOldFileOrTheNew) {
  Fixture f;
  const std::size_t steps = testing::file_steps([&] { f.write_new(); }).size();
  for (std::size_t at = 1; at <= steps; ++at) {
    ASSERT_TRUE(private_file::write(f.target, f.old_bytes));
    ASSERT_TRUE(testing::crash_at(at, [&] { f.write_new(); })) << at;
    const std::string now = slurp(f.target);
    EXPECT_TRUE(now == f.old_bytes || now == f.new_bytes) << "step " << at << ": " << now.size() << " bytes";
  }
  // A write after the crashes still replaces the file whole.
  f.write_new();
  EXPECT_EQ(slurp(f.target), f.new_bytes);
}

TEST(PrivateFileCrash, AWriteReportedDoneIsSyncedThroughItsDirectory) {
  Fixture f;
  FaultInjector record;
  {
    file_ops::ScopedOps scope(record);
    ASSERT_TRUE(private_file::write(f.target, f.new_bytes));
  }
  const auto& s = record.steps();
  ASSERT_GE(s.size(), 4u);
  // The file's data before its name, the name before the answer.
  EXPECT_EQ(std::vector<std::string>(s.end() - 4, s.end()), (std::vector<std::string>{"fsync", "rename", "open", "fsync"}));
}

}  // namespace
}  // namespace kt

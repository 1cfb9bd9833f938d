// The conversion of the per-user database to SQLCipher with each of its file operations failed,
// and with the process ended at each of them, on real files: afterwards the database is the
// plaintext one or the encrypted one, with every row it had, never missing or empty.
#include <gtest/gtest.h>

#include "app/services/database/database.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/fault_injection.hpp"

namespace kt {
namespace {

using namespace dbtest;
using testing::FaultInjector;
namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kRows = {{"a", "1"}, {"b", std::string(5000, 'x')}, {"c", "3"}};

struct Fixture {
  DbDir dir;
  fs::path path = dir / "data.db";
  Key key = key_of(7);
  Fixture() {
    auto db = open_db(path);
    for (const auto& [k, v] : kRows) EXPECT_TRUE(db->set_setting(k, v));
  }
};

// What the database holds as the next start finds it: read without a key, else with it.
std::string state_after_restart(const fs::path& path, const Key& key) {
  auto db = open_db(path);
  if (!db) return "<no service>";
  std::string how = "plaintext";
  if (!db->is_accessible()) {
    if (auto r = db->apply_key(key); !r) return "<unreadable: " + r.error().message + ">";
    how = "encrypted";
  }
  for (const auto& [k, v] : kRows) {
    auto got = db->get_setting(k);
    if (!got || *got != v) return how + " without row " + k;
  }
  return how;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DatabaseCrash, ConversionWithAFailedStepKeepsThePlaintextDatabaseInService) {
  std::vector<std::string> steps;
  {
    Fixture f;
    steps = testing::file_steps([&] { ASSERT_TRUE(open_db(f.path)->migrate_to_encrypted(f.key)); });
  }
  // The temporary file synced, the old name kept beside until the new file is in, the directory.
  ASSERT_GE(steps.size(), 6u);
  const std::size_t renamed = testing::rename_step(steps);
  ASSERT_GT(renamed, 0u);
  EXPECT_EQ(steps[renamed - 2], "link");
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    Fixture f;
    auto db = open_db(f.path);
    FaultInjector inject(at, FaultInjector::Kind::Fail);
    Status r;
    {
      file_ops::ScopedOps scope(inject);
      r = db->migrate_to_encrypted(f.key);
    }
    const std::string step = std::to_string(at) + " (" + inject.steps()[at - 1] + ")";
    ASSERT_TRUE(inject.fired()) << step;
    // Past the rename only the directory sync is left: the encrypted file stands and is in use.
    EXPECT_EQ(r.has_value(), at > renamed) << step;
    for (const auto& [k, v] : kRows) EXPECT_EQ(db->get_setting(k).value_or(std::nullopt), v) << step;
    ASSERT_TRUE(db->set_setting("later", "kept")) << step;
    db.reset();
    EXPECT_EQ(state_after_restart(f.path, f.key), at > renamed ? "encrypted" : "plaintext") << step;
    // A plaintext copy left beside the encrypted file goes with the next keyed open at the latest.
    for (const auto& n : names_in(f.dir.path()))
      EXPECT_TRUE(n == "data.db" || n == "data.db-wal" || n == "data.db-shm") << step << " left " << n;
  }
}

TEST(DatabaseCrash, ConversionEndedAtAnyStepLeavesOneWholeDatabase) {
  std::size_t steps = 0;
  {
    Fixture f;
    steps = testing::file_steps([&] { ASSERT_TRUE(open_db(f.path)->migrate_to_encrypted(f.key)); }).size();
  }
  for (std::size_t at = 1; at <= steps; ++at) {
    Fixture f;
    ASSERT_TRUE(testing::crash_at(at, [&] { (void)open_db(f.path)->migrate_to_encrypted(f.key); })) << at;
    const std::string state = state_after_restart(f.path, f.key);
    EXPECT_TRUE(state == "plaintext" || state == "encrypted") << "step " << at << ": " << state;
    // The next conversion goes through from whatever the crash left.
    auto db = open_db(f.path);
    if (db->is_accessible()) {
      ASSERT_TRUE(db->migrate_to_encrypted(f.key)) << at;
    } else {
      ASSERT_TRUE(db->apply_key(f.key)) << at;
    }
    db.reset();
    EXPECT_EQ(state_after_restart(f.path, f.key), "encrypted") << at;
    EXPECT_FALSE(fs::exists(f.dir / "data.db.preencrypted.bak")) << at;
  }
}

}  // namespace
}  // namespace kt

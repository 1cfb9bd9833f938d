// The update cache with the process ended at each file operation of storing a new package over
// an old one: each file is then whole, and a lookup gives the old package, the new one or
// nothing, never bytes that fail their signature.
#include <gtest/gtest.h>

#include "app/services/update/update_cache.hpp"
#include "testing/support/fault_injection.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/minisign_key.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::update_cache {
namespace {

TEST(UpdateCacheCrash, AProcessEndedAtAnyStepLeavesACacheThatIsWholeOrEmpty) {
  testing::LogCapture logs;
  testing::MinisignKey key;
  testing::TempDir dir;
  const std::string old_pkg(4000, 'o'), new_pkg(200000, 'n');
  const std::string old_sig = key.sign(old_pkg), new_sig = key.sign(new_pkg);
  auto store_new = [&] { (void)persist_update_cache(dir.path(), "1.3.0", new_pkg); };
  ASSERT_TRUE(persist_update_cache(dir.path(), "1.2.0", old_pkg));
  const std::size_t steps = testing::file_steps(store_new).size();
  ASSERT_GE(steps, 8u);  // two files, each created, written, synced, renamed, its directory synced
  for (std::size_t at = 1; at <= steps; ++at) {
    ASSERT_TRUE(persist_update_cache(dir.path(), "1.2.0", old_pkg));
    ASSERT_TRUE(testing::crash_at(at, store_new)) << at;
    const auto old_found = load_cached_update(dir.path(), "1.2.0", old_sig, key.pubkey_setting());
    const auto new_found = load_cached_update(dir.path(), "1.3.0", new_sig, key.pubkey_setting());
    EXPECT_TRUE(!old_found || *old_found == old_pkg) << at;
    EXPECT_TRUE(!new_found || *new_found == new_pkg) << at;
    EXPECT_FALSE(old_found && new_found) << at;
  }
  // Once stored without a crash, the new package is found.
  store_new();
  EXPECT_EQ(load_cached_update(dir.path(), "1.3.0", new_sig, key.pubkey_setting()), new_pkg);
}

TEST(UpdateCacheCrash, AFailedStepIsReported) {
  testing::TempDir dir;
  auto store = [&] { return persist_update_cache(dir.path(), "1.3.0", "bytes"); };
  const std::size_t steps = testing::file_steps([&] { (void)store(); }).size();
  for (std::size_t at = 1; at <= steps; ++at) {
    testing::FaultInjector inject(at, testing::FaultInjector::Kind::Fail, ENOSPC);
    file_ops::ScopedOps scope(inject);
    EXPECT_FALSE(store()) << at;
  }
}

}  // namespace
}  // namespace kt::update_cache

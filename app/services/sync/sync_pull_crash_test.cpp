// A pull whose process dies part way (ended at one of the engine's file writes with no clean-up,
// as kill -9 leaves it, the write torn): the next start finds the rows of one cloud state, the
// one before the pull or the one it fetched, never some of each.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "testing/support/sqlite_fault_vfs.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using testing::SyncFixture;

// More hosts than one write batch ever held, so that a pull written in parts would show it.
constexpr int kHosts = 600;

class PullCrash : public SyncFixture {
 protected:
  void cloud_state(const std::string& label) {
    for (int i = 0; i < kHosts; ++i)
      cloud.put_record(testing::kSyncUser, "hosts",
                       wire::to_json(host_to_wire(dev.host("h" + std::to_string(i), label))));
  }
  // How many local rows carry each label, read as the next start reads the file.
  std::map<std::string, int> labels() const {
    std::map<std::string, int> out;
    auto db = dbtest::open_db(path());
    if (!db) return {{"<no database>", 1}};
    (void)db->with_conn([&](const db::Conn& c) -> Status {
      auto st = TRY(db::Stmt::prepare(c, "SELECT label FROM hosts"));
      while (TRY(st.step())) ++out[TRY(st.text(0))];
      return ok();
    });
    return out;
  }
  std::filesystem::path path() const { return crash.path(); }
  // A forced pull by a process of its own on the same file (connections never cross a fork).
  void pull_in_this_process(const std::string& session) {
    auto db = dbtest::open_db(path());
    auto auth = AuthService::create(dev.dir / "child-session.json");
    (void)auth->set_session(session);
    auth->set_tolven_id(testing::kSyncUser);
    SyncService sync(db, std::make_shared<VaultService>(db), auth, canonical_origin(ApiEnv::Prod));
    (void)sync.force_pull();
  }
  // A file of its own: no connection of the fixture is open on it. Kept as the pull found it
  // (its last connection closed, so all of it in the main file), put back before each run.
  testing::CrashFile crash{dev.dir / "crash.db"};
};

TEST_F(PullCrash, APullEndedAtAnyWriteLeavesOneCloudStateWhole) {
  const std::string session = routes.create_session(testing::kSyncEmail);
  cloud_state("before");
  pull_in_this_process(session);
  ASSERT_EQ(labels(), (std::map<std::string, int>{{"before", kHosts}}));
  cloud_state("after");
  ASSERT_TRUE(crash.save());

  testing::install_sqlite_fault_vfs();
  const std::size_t steps = testing::sqlite_steps([&] { pull_in_this_process(session); }).size();
  ASSERT_EQ(labels(), (std::map<std::string, int>{{"after", kHosts}}));
  ASSERT_GT(steps, 8u);

  std::set<std::string> seen;
  // Every step would fork as many pulls: an even spread of them, the first and the last included.
  for (std::size_t k = 0; k <= 8; ++k) {
    const std::size_t at = 1 + (steps - 1) * k / 8;
    crash.restore();
    ASSERT_TRUE(testing::sqlite_crash_at(at, [&] { pull_in_this_process(session); })) << "step " << at;
    const auto found = labels();
    ASSERT_EQ(found.size(), 1u) << "step " << at << " of " << steps << " left " << found.size() << " states";
    EXPECT_EQ(found.begin()->second, kHosts) << "step " << at;
    seen.insert(found.begin()->first);
  }
  // Some ends came before the pull's commit and some after it.
  EXPECT_EQ(seen, (std::set<std::string>{"before", "after"}));
}

}  // namespace
}  // namespace kt

// The summary of unsent changes beside the database file: what each queue write, transaction,
// acknowledgement and delete leaves in it, that it reads without the file's key, and that a
// connection that cannot read the file leaves it as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/models/wire_conversion.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/queued_edits.hpp"

namespace kt {
namespace {

using dbtest::key_of;
using Unsent = DatabaseService::UnsentChanges;

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Host pending_host(const std::string& id) {
  Host h;
  h.id = id;
  h.label = id;
  h.address = id + ".example.org";
  return h;
}

TEST(DatabaseUnsent, EachCommittedWriteLeavesTheCountsBesideTheFile) {
  dbtest::DbDir dir;
  const auto path = dir / "data.db";
  auto db = dbtest::open_db(path);
  const auto key = key_of(1);
  ASSERT_TRUE(db->migrate_to_encrypted(key));
  ASSERT_TRUE(db->set_setting("theme", "dark"));
  EXPECT_EQ(file_text(path.string() + ".unsent"), R"({"hosts":0,"groups":0,"identities":0,"snippets":0,"notes":0})");

  struct Step {
    const char* what;
    std::function<Status()> write;
    Unsent after;
  };
  Snippet sn;
  sn.id = "s1";
  sn.label = "Uptime";
  sn.command = "uptime";
  const wire::WireCommandNote note = testing::note_of("n1", "check the disk");
  const std::vector<Step> steps = {
      {"a host saved", [&] { return db->create_host(pending_host("h1")); }, {1, 0, 0, 0, 0}},
      {"a group queued", [&] { return testing::queue_group_edit(*db, testing::group_of("g1", "G")); }, {1, 1, 0, 0, 0}},
      {"an identity queued",
       [&] {
         Identity i;
         i.id = "i1";
         i.label = "I";
         i.username = "u";
         return testing::queue_identity_edit(*db, i);
       },
       {1, 1, 1, 0, 0}},
      {"a snippet queued", [&] { return testing::queue_snippet_edit(*db, sn); }, {1, 1, 1, 1, 0}},
      {"a note queued",
       [&] {
         return db->upsert_command_note_row({note, 1, 0});
       },
       {1, 1, 1, 1, 1}},
      // Several writes in one transaction are counted once it commits; one rolled back is not.
      {"two hosts in one transaction",
       [&] {
         return db->in_one_transaction([&]() -> Status {
           if (auto r = db->create_host(pending_host("h2")); !r) return r;
           return db->create_host(pending_host("h3"));
         });
       },
       {3, 1, 1, 1, 1}},
      {"a transaction rolled back",
       [&] {
         (void)db->in_one_transaction([&]() -> Status {
           if (auto r = db->create_host(pending_host("h4")); !r) return r;
           return fail("stopped");
         });
         return Status{};
       },
       {3, 1, 1, 1, 1}},
      {"the group acknowledged",
       [&] {
         auto queued = db->get_setting("coverage_entity_pending:group:g1");
         if (!queued || !*queued) return Status(fail("no queued group"));
         return db->coverage_ack_entity("coverage_entity_pending:group:g1", **queued);
       },
       {3, 0, 1, 1, 1}},
      // A whole-table delete (which the engine does without visiting rows) is counted too.
      {"every host deleted", [&] { return dbtest::exec(*db, "DELETE FROM hosts"); }, {0, 0, 1, 1, 1}},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.write()) << s.what;
    auto summary = db->unsent_summary();
    ASSERT_TRUE(summary) << s.what;
    EXPECT_EQ(*summary, s.after) << s.what << ": " << file_text(path.string() + ".unsent");
  }
}

// After a restart the file does not open until the vault does: the summary still reads, and
// the locked connection's failed reads leave it as it was.
TEST(DatabaseUnsent, ItReadsWithoutTheKeyAndALockedConnectionKeepsIt) {
  dbtest::DbDir dir;
  const auto path = dir / "data.db";
  const auto key = key_of(7);
  {
    auto db = dbtest::open_db(path);
    ASSERT_TRUE(db->migrate_to_encrypted(key));
    ASSERT_TRUE(db->create_host(pending_host("h1")));
    ASSERT_TRUE(testing::queue_group_edit(*db, testing::group_of("g1", "G")));
  }
  const Unsent expected{1, 1, 0, 0, 0};
  auto locked = dbtest::open_db(path);
  EXPECT_FALSE(locked->set_setting("x", "y"));
  EXPECT_FALSE(locked->get_pending_hosts());
  ASSERT_TRUE(locked->unsent_summary());
  EXPECT_EQ(*locked->unsent_summary(), expected);

  // A summary that does not read is none, never a guess.
  for (const char* bad :
       {"", "not json", R"({"hosts":1})", R"({"hosts":-1,"groups":0,"identities":0,"snippets":0,"notes":0})"}) {
    std::ofstream(path.string() + ".unsent", std::ios::trunc) << bad;
    EXPECT_FALSE(locked->unsent_summary()) << bad;
  }
  // The keyed open counts again at once.
  ASSERT_TRUE(locked->apply_key(key));
  ASSERT_TRUE(locked->get_pending_hosts());
  ASSERT_TRUE(locked->unsent_summary());
  EXPECT_EQ(*locked->unsent_summary(), expected);
}

}  // namespace
}  // namespace kt

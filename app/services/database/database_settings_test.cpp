// The settings store and the coverage edit epoch.
#include <gtest/gtest.h>

#include "testing/support/database_test_util.hpp"

namespace kt {
namespace {

using namespace dbtest;

// Covers overwrite, empty values and case: keys differing only in case are separate rows.
TEST(DatabaseSettings, ReadWriteDeleteAndList) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  EXPECT_EQ(*db->get_setting("never"), std::nullopt);
  ASSERT_TRUE(db->set_setting("close_to_tray", "false"));
  ASSERT_TRUE(db->set_setting("close_to_tray", "true"));
  ASSERT_TRUE(db->set_setting("empty", ""));
  ASSERT_TRUE(db->set_setting("Close_To_Tray", "other"));
  EXPECT_EQ(*db->get_setting("close_to_tray"), "true");
  EXPECT_EQ(*db->get_setting("empty"), "");
  EXPECT_EQ(*db->get_setting("Close_To_Tray"), "other");
  // The second write updated the row in place through ON CONFLICT and added no other.
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM settings WHERE key='close_to_tray'"), std::vector<std::string>{"1"});
  ASSERT_TRUE(db->delete_setting("empty"));
  // The repeat is deliberate: removing an absent key is no error.
  ASSERT_TRUE(db->delete_setting("empty"));
  EXPECT_EQ(*db->get_setting("empty"), std::nullopt);
}

// Only the exact lower-case "coverage_" prefix is hidden; "Coverage_x" and "coverageX" are near
// misses that must be listed.
TEST(DatabaseSettings, ListingHidesExactlyTheCoveragePrefix) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  for (auto k : {"coverage_edit_epoch", "coverage_raw:hosts:h1", "Coverage_x", "coverageX", "close_to_tray"})
    ASSERT_TRUE(db->set_setting(k, "1"));
  auto all = *db->get_all_settings();
  std::vector<std::string> keys;
  for (const auto& [k, v] : all) keys.push_back(k);
  // The map sorts by byte value: upper-case C comes before lower case, and "cl" before "co".
  EXPECT_EQ(keys, (std::vector<std::string>{"Coverage_x", "close_to_tray", "coverageX"}));
  // Hidden from the listing, yet still readable by its key.
  EXPECT_EQ(*db->get_setting("coverage_edit_epoch"), "1");
}

// A blob stays a blob even in a TEXT column, so x'41' is not read as "A" and its row is skipped
// without failing the list.
TEST(DatabaseSettings, ListingSkipsRowsThatAreNotText) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(exec(*db, "INSERT INTO settings VALUES('n', x'41'); INSERT INTO settings VALUES('t', 'x')"));
  auto all = *db->get_all_settings();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all["t"], "x");
}

// The file is encrypted by one connection, then opened without a key. An engine error must fail
// each call, including the listing, which skips only unreadable rows.
TEST(DatabaseSettings, KeylessEncryptedFileFailsEveryOperation) {
  DbDir dir;
  {
    auto db = open_db(dir / "data.db");
    ASSERT_TRUE(db->migrate_to_encrypted(key_of(2)));
  }
  auto db = open_db(dir / "data.db");
  EXPECT_EQ(db->get_setting("a").error().message, kNotADatabase);
  EXPECT_EQ(db->set_setting("a", "b").error().message, kNotADatabase);
  EXPECT_EQ(db->delete_setting("a").error().message, kNotADatabase);
  EXPECT_EQ(db->get_all_settings().error().message, kNotADatabase);
}

// Walks one epoch through its life. A pull or acknowledgement counts only if it names the current
// value.
TEST(DatabaseEditEpoch, RaisesAdoptsAndAcknowledgesByEpoch) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  EXPECT_EQ(*db->coverage_edit_epoch(), "0");
  // Matches although no epoch row exists, because a missing one counts as "0".
  ASSERT_TRUE(db->coverage_adopt_pull("0"));
  EXPECT_EQ(*db->get_setting("coverage_fresh_pull"), "true");
  ASSERT_TRUE(db->coverage_dirty());
  EXPECT_EQ(*db->coverage_edit_epoch(), "1");
  EXPECT_EQ(*db->get_setting("coverage_fresh_pull"), "false");
  ASSERT_TRUE(db->coverage_adopt_pull("0"));  // stale: nothing changes, no error
  EXPECT_EQ(*db->get_setting("coverage_fresh_pull"), "false");

  ASSERT_TRUE(db->set_setting("coverage_settings_pending", "true"));
  ASSERT_TRUE(db->coverage_ack_settings("1"));
  EXPECT_EQ(*db->get_setting("coverage_settings_pending"), std::nullopt);
  ASSERT_TRUE(db->set_setting("coverage_settings_pending", "true"));
  // Raises the epoch to 2, so acknowledging "1" below leaves the pending mark in place.
  ASSERT_TRUE(db->with_conn([](const db::Conn& c) { return DatabaseService::coverage_dirty_connection(c); }));
  ASSERT_TRUE(db->coverage_ack_settings("1"));
  EXPECT_EQ(*db->get_setting("coverage_settings_pending"), "true");
  EXPECT_EQ(*db->coverage_edit_epoch(), "2");

  // Text that is no number counts as 0, so the next raise gives 1.
  ASSERT_TRUE(db->set_setting("coverage_edit_epoch", "x"));
  ASSERT_TRUE(db->coverage_dirty());
  EXPECT_EQ(*db->coverage_edit_epoch(), "1");
}

}  // namespace
}  // namespace kt

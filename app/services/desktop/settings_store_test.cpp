/*
 * Runs the settings functions against a real DatabaseService on a database file and checks both
 * what they return and what the table holds afterwards. Native-only rows are planted and read back
 * through the database object itself, because the functions under test refuse those keys. The
 * fixture opens a database per test and puts the running channel back at the end, since one test
 * switches it.
 */
#include "app/services/desktop/settings_store.hpp"

#include <gtest/gtest.h>

#include "app/env/data_dir.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using dbtest::column;
using dbtest::DbDir;
namespace ss = settings_store;

struct SettingsStore : ::testing::Test {
  // Declared before db so that it is destroyed after it: db is released while its directory still
  // exists.
  DbDir dir;
  std::shared_ptr<DatabaseService> db = dbtest::open_db(dir / "data.db");
  std::string channel_before = env::get_channel();
  ~SettingsStore() override { env::set_channel(channel_before); }

  // Gives "<absent>" for a missing row and for a failed read alike.
  std::string epoch() {
    auto v = db->get_setting("coverage_edit_epoch");
    return v && *v ? **v : "<absent>";
  }
};

TEST_F(SettingsStore, ValuesRoundTripAndAbsentKeysReadAsNothing) {
  EXPECT_EQ(*ss::get(*db, "kt:language"), std::nullopt);
  // An empty value is a stored value: it must read back as "", not as the nullopt of an absent
  // key.
  ASSERT_TRUE(ss::set(*db, "kt:language", ""));
  EXPECT_EQ(*ss::get(*db, "kt:language"), std::optional<std::string>(""));
  ASSERT_TRUE(ss::set(*db, "terminal_settings_v2", R"({"fontSize":13})"));
  ASSERT_TRUE(ss::set(*db, "terminal_settings_v2", R"({"fontSize":14})"));
  EXPECT_EQ(*ss::get(*db, "terminal_settings_v2"), std::optional<std::string>(R"({"fontSize":14})"));
  EXPECT_EQ(*column(*db, "SELECT count(*) FROM settings WHERE key='terminal_settings_v2'"),
            std::vector<std::string>{"1"});
}

TEST_F(SettingsStore, NativeOnlyKeysAreHiddenByExactPrefix) {
  struct Case {
    std::string key;
    bool native;
  };
  // "coverage" is 8 bytes, one short of the prefix, so it stays public; "coverage_" is the prefix
  // and nothing more, and already counts as native.
  for (const auto& c : std::vector<Case>{{"coverage_edit_epoch", true},
                                         {"coverage_", true},
                                         {"coverage_x", true},
                                         {"coverage", false},
                                         {"Coverage_edit_epoch", false},
                                         {"xcoverage_a", false},
                                         {"", false}}) {
    EXPECT_EQ(ss::is_native_only(c.key), c.native) << c.key;
  }
  ASSERT_TRUE(db->set_setting("coverage_edit_epoch", "7"));
  ASSERT_TRUE(db->set_setting("coverage", "plain"));
  EXPECT_EQ(ss::get(*db, "coverage_edit_epoch").error().message, ss::kNativeOnly);
  EXPECT_EQ(*ss::get(*db, "coverage"), std::optional<std::string>("plain"));

  // Refusal comes before the coverage mark, so the epoch below is still 7 and not 8.
  EXPECT_EQ(ss::set(*db, "coverage_edit_epoch", "100").error().message, ss::kNativeOnly);
  EXPECT_EQ(ss::set(*db, "coverage_new", "x").error().message, ss::kNativeOnly);
  EXPECT_EQ(epoch(), "7");
  EXPECT_EQ(*db->get_setting("coverage_new"), std::nullopt);
}

TEST_F(SettingsStore, ListingShowsOnlyPublicKeys) {
  ASSERT_TRUE(db->set_setting("coverage_edit_epoch", "3"));
  ASSERT_TRUE(db->set_setting("coverage_fresh_pull", "true"));
  EXPECT_TRUE(ss::get_all(*db)->empty());
  ASSERT_TRUE(ss::set(*db, "always_on_top", "true"));
  ASSERT_TRUE(ss::set(*db, "coverage", "c"));
  auto all = *ss::get_all(*db);
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"always_on_top", "true"}, {"coverage", "c"}}));
}

TEST_F(SettingsStore, EveryWriteRaisesTheEditEpochAndClearsFreshPull) {
  EXPECT_EQ(epoch(), "<absent>");
  ASSERT_TRUE(db->set_setting("coverage_fresh_pull", "true"));
  ASSERT_TRUE(ss::set(*db, "close_to_tray", "true"));
  EXPECT_EQ(epoch(), "1");
  // Writing the same value again still counts as an edit: the epoch goes from 1 to 2.
  ASSERT_TRUE(ss::set(*db, "close_to_tray", "true"));
  EXPECT_EQ(epoch(), "2");
  EXPECT_EQ(*db->get_setting("coverage_fresh_pull"), std::optional<std::string>("false"));
}

TEST_F(SettingsStore, AFailedEpochLeavesTheValueUnwritten) {
  // The trigger makes the insert of the epoch row fail, so set stops at its first database step
  // and never reaches the value.
  ASSERT_TRUE(dbtest::exec(*db,
                           "CREATE TRIGGER no_epoch BEFORE INSERT ON settings WHEN NEW.key='coverage_edit_epoch' "
                           "BEGIN SELECT RAISE(ABORT, 'epoch refused'); END"));
  auto r = ss::set(*db, "kt:app-theme", "dark");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("epoch refused"), std::string::npos) << r.error().message;
  EXPECT_EQ(*db->get_setting("kt:app-theme"), std::nullopt);
  // The marker transaction rolled back as a whole.
  EXPECT_EQ(*db->get_setting("coverage_fresh_pull"), std::nullopt);
}

TEST_F(SettingsStore, UpdateChannelIsStoredAsGivenAndSwitchesOnlyOnKnownNames) {
  env::set_channel("stable");
  struct Case {
    std::string key, value, channel_after;
  };
  // The rows run in order and build on each other: "nightly" is stored but leaves the channel at
  // "beta", "Update_Channel" is merely another key, and an empty value selects "auto".
  for (const auto& c : std::vector<Case>{{"update_channel", "  Beta ", "beta"},
                                         {"update_channel", "nightly", "beta"},
                                         {"Update_Channel", "stable", "beta"},
                                         {"update_channel", "", "auto"},
                                         {"update_channel", "stable", "stable"}}) {
    ASSERT_TRUE(ss::set(*db, c.key, c.value)) << c.key << "=" << c.value;
    EXPECT_EQ(*db->get_setting(c.key), std::optional<std::string>(c.value));
    EXPECT_EQ(env::get_channel(), c.channel_after) << c.key << "=" << c.value;
  }
}

TEST_F(SettingsStore, LogsTheKeyAndTheValueLengthNeverTheValue) {
  testing::LogCapture logs;
  // The length counts bytes: 7 for "hunter2" and 2 for the UTF-8 character after it make the 9
  // expected below.
  ASSERT_TRUE(ss::set(*db, "kt:vpn-auth-password", "hunter2\xC3\xA9"));
  ASSERT_TRUE(ss::get(*db, "kt:vpn-auth-password"));
  ASSERT_TRUE(ss::get_all(*db));
  EXPECT_EQ(
      logs.matching("[Settings]"),
      (std::vector<std::string>{"[Settings] settings_set key:kt:vpn-auth-password value_len:9",
                                "[Settings] settings_get key:kt:vpn-auth-password", "[Settings] settings_get_all"}));
  EXPECT_EQ(logs.count("hunter2"), 0u);
}

}  // namespace
}  // namespace kt

/*
 * Runs the settings and recents commands through a real dispatcher over a database file in a
 * temporary test directory. The fixture starts with a database but no auth service, so the tests
 * begin signed out: reads answer, while settings_set and recents_add are refused. Tests that need
 * stored data in that condition write to the database directly and then read it back through the
 * commands. The last test adds a session and checks what accepted writes change, including the
 * edit epoch and the cap on the recents list.
 */
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/account/auth_service.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/fake_desktop.hpp"
#include "testing/support/reply_text.hpp"

namespace kt {
namespace {

struct SettingsCommands : ::testing::Test {
  // Declared before state, so the fixture lets go of its database before the directory object is
  // destroyed.
  dbtest::DbDir dir;
  testing::FakeDesktop desktop;
  testing::FakeDesktopShell shell{desktop};
  AppState state;
  Dispatcher d{state, shell};
  SettingsCommands() {
    // state.auth stays null here, which is what makes the permit fail with "Not authenticated"
    // until a test sets a session.
    state.db = dbtest::open_db(dir / "data.db");
    register_all_commands(d);
  }
  CommandReply call(std::string_view name, Json args = Json::object()) { return d.call_sync(name, std::move(args)); }
};

TEST_F(SettingsCommands, ReadsAnswerWhileSignedOutAndWritesAreRefusedWhateverTheKey) {
  // Stored through the database itself, because settings_set would be refused while signed out.
  ASSERT_TRUE(state.db->set_setting("kt:app-theme", "dark"));
  ASSERT_TRUE(state.db->set_setting("coverage_edit_epoch", "4"));
  EXPECT_EQ(*call("settings_get", {{"key", "kt:app-theme"}}), "dark");
  EXPECT_EQ(*call("settings_get", {{"key", "never-written"}}), nullptr);
  EXPECT_EQ(call("settings_get", {{"key", "coverage_edit_epoch"}}).error(), "Native-only setting");
  // Two rows are stored but one comes back: native-only keys are left out of the full listing too.
  EXPECT_EQ(*call("settings_get_all"), (Json{{"kt:app-theme", "dark"}}));

  // Both keys give the same error, which pins the order of the checks: the account comes before
  // the key.
  for (const char* key : {"kt:app-theme", "coverage_edit_epoch"})
    EXPECT_EQ(call("settings_set", {{"key", key}, {"value", "light"}}).error(), "Not authenticated") << key;
  EXPECT_EQ(*state.db->get_setting("kt:app-theme"), std::optional<std::string>("dark"));
  EXPECT_EQ(*state.db->get_setting("coverage_edit_epoch"), std::optional<std::string>("4"));
}

TEST_F(SettingsCommands, ArgumentsMustBeTexts) {
  // The fixture is signed out, so the handler itself would answer "Not authenticated". An error
  // that names "value" shows that the argument types are checked before the handler runs.
  auto r = call("settings_set", {{"key", "a"}, {"value", 5}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<std::string>().find("value"), std::string::npos) << r.error();
}

TEST_F(SettingsCommands, RecentsListNewestFirstInTheirJsonFormAndForgetOnRequest) {
  // The older tab is inserted first, so a listing in insertion order would fail: closed_at 200 has
  // to come before 100.
  ClosedTab bare{.id = "closed-1", .type = "local", .label = "bash", .closed_at = 100};
  // The extra object is given with tags first, but its members are sorted by name, so the expected
  // text below has customLabel before tags.
  ClosedTab full{.id = "closed-2",
                 .type = "ssh",
                 .label = "web",
                 .cwd = "/srv",
                 .host_address = "10.0.0.5",
                 .host_port = 2222,
                 .tab_color = "#ff0000",
                 .closed_at = 200,
                 .extra = json::Json{{"tags", {"a", "b"}}, {"customLabel", "web"}}};
  ASSERT_TRUE(state.db->insert_closed_tab(bare));
  ASSERT_TRUE(state.db->insert_closed_tab(full));

  auto list = call("recents_load");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (Json{{"id", "closed-2"},
                              {"type", "ssh"},
                              {"label", "web"},
                              {"cwd", "/srv"},
                              {"hostAddress", "10.0.0.5"},
                              {"hostPort", 2222},
                              {"tabColor", "#ff0000"},
                              {"closedAt", 200},
                              {"extra", {{"customLabel", "web"}, {"tags", {"a", "b"}}}}}));
  // Absent members are left out, not written as null.
  EXPECT_EQ((*list)[1], (Json{{"id", "closed-1"}, {"type", "local"}, {"label", "bash"}, {"closedAt", 100}}));
  // The page gets the members in declaration order, `extra` written back as stored.
  EXPECT_EQ(testing::reply_text_of(d, "recents_load"),
            R"([{"id":"closed-2","type":"ssh","label":"web","cwd":"/srv","hostAddress":"10.0.0.5","hostPort":2222,)"
            R"("tabColor":"#ff0000","closedAt":200,"extra":{"customLabel":"web","tags":["a","b"]}},)"
            R"({"id":"closed-1","type":"local","label":"bash","closedAt":100}])");

  EXPECT_EQ(
      call("recents_add", {{"tab", Json{{"id", "x"}, {"type", "local"}, {"label", "l"}, {"closedAt", 1}}}}).error(),
      "Not authenticated");
  // Removing an unknown id succeeds and leaves the list alone; only the removal of closed-2 brings
  // the count from two to one.
  EXPECT_EQ(*call("recents_remove", {{"id", "unknown"}}), nullptr);
  EXPECT_EQ(*call("recents_remove", {{"id", "closed-2"}}), nullptr);
  EXPECT_EQ(call("recents_load")->size(), 1u);
  EXPECT_EQ(*call("recents_clear"), nullptr);
  EXPECT_EQ(*call("recents_load"), Json::array());
}

TEST_F(SettingsCommands, WithoutADatabaseEveryCommandSaysSo) {
  state.db.reset();
  for (const char* name : {"settings_get_all", "recents_load", "recents_clear"})
    EXPECT_EQ(call(name).error(), "Database is not available") << name;
  // The native-only check needs no database, so this key keeps its own error where the commands
  // above report the missing one.
  EXPECT_EQ(call("settings_get", {{"key", "coverage_x"}}).error(), "Native-only setting");
}

TEST_F(SettingsCommands, SignedInWritesStoreRaiseTheEpochAndKeepRecentsCapped) {
  state.auth = AuthService::create(dir / "session.json");
  // With a session set, the permit is granted and the writes below get through.
  ASSERT_TRUE(state.auth->set_session("S"));
  EXPECT_EQ(*call("settings_set", {{"key", "close_to_tray"}, {"value", "true"}}), nullptr);
  EXPECT_EQ(*call("settings_get", {{"key", "close_to_tray"}}), "true");
  EXPECT_EQ(call("settings_set", {{"key", "coverage_edit_epoch"}, {"value", "9"}}).error(), "Native-only setting");
  // The accepted close_to_tray write raised the epoch from nothing to 1. The refused attempt to
  // store 9 left no trace.
  EXPECT_EQ(*state.db->get_setting("coverage_edit_epoch"), std::optional<std::string>("1"));

  // The tabs carry closedAt 1001 to 1021. With a cap of 20 the oldest, closed-1, is dropped, so
  // the list runs from closed-21 down to closed-2. The explicit nulls for hostPort and extra count
  // as absent and do not come back in the listing.
  for (int i = 1; i <= 21; ++i) {
    Json tab{{"id", "closed-" + std::to_string(i)},
             {"type", "ssh"},
             {"label", "h"},
             {"closedAt", 1000 + i},
             {"hostPort", nullptr},
             {"extra", nullptr}};
    ASSERT_EQ(*call("recents_add", {{"tab", tab}}), nullptr) << i;
  }
  auto list = *call("recents_load");
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), (Json{{"id", "closed-21"}, {"type", "ssh"}, {"label", "h"}, {"closedAt", 1021}}));
  EXPECT_EQ(list.back()["id"], "closed-2");
  // Older than all twenty: accepted and pruned at once.
  EXPECT_EQ(*call("recents_add", {{"tab", {{"id", "old"}, {"type", "local"}, {"label", "l"}, {"closedAt", 5}}}}),
            nullptr);
  // closedAt 5 lies below the lowest kept value, 1002, so the new tab is the one pruned and
  // closed-2 stays last.
  EXPECT_EQ(call("recents_load")->back()["id"], "closed-2");
  // The other members match the shape of the accepted tabs, so the fractional closedAt is the
  // reason for the refusal.
  EXPECT_FALSE(call("recents_add", {{"tab", {{"id", "f"}, {"type", "local"}, {"label", "l"}, {"closedAt", 1.5}}}}));
}

}  // namespace
}  // namespace kt

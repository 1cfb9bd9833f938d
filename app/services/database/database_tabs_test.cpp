// Recently closed tabs and coding-agent workspaces.
#include <gtest/gtest.h>

#include "testing/support/database_test_util.hpp"

namespace kt {
namespace {

using namespace dbtest;

// Leaves every optional field unset, so a stored tab can be compared whole with a freshly built
// one.
ClosedTab tab(const std::string& id, std::int64_t closed_at) {
  return ClosedTab{.id = id, .type = "local", .label = "L" + id, .closed_at = closed_at};
}

// Ids come in list order, so front() is the latest closed and back() is the next to be trimmed.
std::vector<std::string> tab_ids(DatabaseService& db) {
  std::vector<std::string> out;
  auto tabs = db.list_closed_tabs();
  for (const auto& t : tabs.value()) out.push_back(t.id);
  return out;
}

TEST(DatabaseClosedTabs, KeepsTheTwentyNewest) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // Closing times run from 10 for t1 to 200 for t20, which makes t1 the oldest and fills the list
  // exactly to its cap.
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(db->insert_closed_tab(tab("t" + std::to_string(i), i * 10)));
  ASSERT_TRUE(db->insert_closed_tab(tab("old", 5)));  // older than all twenty: trimmed at once
  EXPECT_EQ(tab_ids(*db).size(), 20u);
  EXPECT_EQ(tab_ids(*db).back(), "t1");
  // The count reaches 21, so t1 with time 10 is trimmed and t2 with time 20 becomes the last.
  ASSERT_TRUE(db->insert_closed_tab(tab("t21", 1000)));
  auto ids = tab_ids(*db);
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "t21");
  EXPECT_EQ(ids.back(), "t2");
  // The row with this id is replaced, so the count stays at 20 and t2 is not trimmed.
  ASSERT_TRUE(db->insert_closed_tab(tab("t5", 2000)));  // re-adding moves it to the front
  ids = tab_ids(*db);
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "t5");
  EXPECT_EQ(ids.back(), "t2");
  ASSERT_TRUE(db->delete_closed_tab("t5"));
  EXPECT_EQ(tab_ids(*db).size(), 19u);
  ASSERT_TRUE(db->clear_closed_tabs());
  EXPECT_TRUE(tab_ids(*db).empty());
}

TEST(DatabaseClosedTabs, FieldsExtraAndHostLink) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  // The host has to exist first, because closed_tabs.host_id is a checked foreign key.
  ASSERT_TRUE(exec(*db, "INSERT INTO hosts(id,label,address,created_at,updated_at) VALUES('h','H','a',1,1)"));
  ClosedTab ssh{.id = "s",
                .type = "ssh",
                .label = "H",
                .cwd = "/srv",
                .host_id = "h",
                .host_address = "a",
                .host_port = 22,
                .tab_color = "red",
                .closed_at = 7,
                .extra = Json::parse(R"({"b":1,"a":[2]})")};
  ASSERT_TRUE(db->insert_closed_tab(ssh));
  ASSERT_TRUE(db->insert_closed_tab(tab("l", 8)));
  // Reads the stored text directly: an absent extra is SQL NULL, and the object is written with
  // its keys sorted although the input had b first. Ordering by id puts l before s.
  EXPECT_EQ(*column(*db, "SELECT coalesce(extra,'NULL') FROM closed_tabs ORDER BY id"),
            (std::vector<std::string>{"NULL", R"({"a":[2],"b":1})"}));
  auto tabs = *db->list_closed_tabs();
  ASSERT_EQ(tabs.size(), 2u);
  // The ssh tab closed at 7 and the local one at 8, so the ssh tab is second.
  EXPECT_EQ(tabs[1], ssh);
  EXPECT_EQ(tabs[0], tab("l", 8));
  // The host link survives a pulled host replacing the row; deleting the host clears it.
  ASSERT_TRUE(exec(*db, "DELETE FROM hosts"));
  // Only the link is cleared. The address was stored in the tab row itself and stays readable
  // without the host.
  tabs = *db->list_closed_tabs();
  EXPECT_FALSE(tabs[1].host_id);
  EXPECT_EQ(tabs[1].host_address, "a");
  // Clearing applies to rows already linked; a new tab that names a missing host is refused.
  EXPECT_EQ(db->insert_closed_tab(ClosedTab{.id = "x", .type = "ssh", .label = "X", .host_id = "h"}).error().message,
            "FOREIGN KEY constraint failed");

  // Broken JSON costs the tab only its extra, while the port below, above the 32-bit maximum of
  // 2147483647, costs the whole list.
  ASSERT_TRUE(exec(*db, "UPDATE closed_tabs SET extra = 'not json' WHERE id = 's'"));
  EXPECT_FALSE((*db->list_closed_tabs())[1].extra);
  ASSERT_TRUE(exec(*db, "UPDATE closed_tabs SET host_port = 5000000000 WHERE id = 's'"));
  EXPECT_FALSE(db->list_closed_tabs());  // one unreadable row fails the whole list
}

TEST(DatabaseWorkspaces, OrderLookupAndUniquePath) {
  DbDir dir;
  auto db = open_db(dir / "data.db");
  ASSERT_TRUE(db->insert_opencode_workspace({.id = "a", .label = "A", .path = "/w/a", .created_at = 100}));
  ASSERT_TRUE(db->insert_opencode_workspace({.id = "b", .label = "B", .path = "/w/b", .created_at = 300}));
  // Workspace a now ranks by 200, its last use. b was never touched and ranks by its creation time
  // of 300, so it still comes first.
  ASSERT_TRUE(db->touch_opencode_workspace("a", 200));
  std::vector<std::string> order;
  auto listed = db->list_opencode_workspaces();
  for (const auto& w : listed.value()) order.push_back(w.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));

  // The id is new, so the refusal comes from the path alone.
  auto dup = db->insert_opencode_workspace({.id = "c", .label = "C", .path = "/w/a", .created_at = 1});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: opencode_workspaces.path");
  EXPECT_EQ((*db->get_opencode_workspace_by_path("/w/a"))->id, "a");
  // The outer dereference takes the successful result and the inner optional is empty. Paths match
  // exactly, so a trailing slash or different case finds nothing.
  EXPECT_FALSE(*db->get_opencode_workspace_by_path("/w/a/"));
  EXPECT_FALSE(*db->get_opencode_workspace_by_path("/W/A"));
  ASSERT_TRUE(db->update_opencode_workspace_label("a", "Renamed"));
  // One star unwraps the result, the other the optional. Renaming must leave last_used_at as the
  // touch set it.
  auto a = **db->get_opencode_workspace("a");
  EXPECT_EQ(a.label, "Renamed");
  EXPECT_EQ(a.last_used_at, 200);
  EXPECT_FALSE(*db->get_opencode_workspace("zzz"));
  // Each of the three operations gets an id that does not exist and must report success, since
  // changing no row is not an error.
  for (auto op : {0, 1, 2}) {
    Status r = op == 0   ? db->touch_opencode_workspace("zzz", 1)
               : op == 1 ? db->update_opencode_workspace_label("zzz", "x")
                         : db->delete_opencode_workspace("zzz");
    EXPECT_TRUE(r);
  }
  ASSERT_TRUE(db->delete_opencode_workspace("a"));
  EXPECT_EQ(db->list_opencode_workspaces()->size(), 1u);
}

}  // namespace
}  // namespace kt

// The tree a parse may build: members the caller does not read are passed over unbuilt, and a
// tree past its budget is refused in words, whatever the text's size.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "kt/json_budget.hpp"

namespace kt {
namespace {

std::string empty_objects(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
  return s + "]";
}

constexpr std::string_view kRead[] = {"status", "data"};

TEST(JsonTreeBudget, EmptyObjectsPastTheBudgetAreRefusedInWordsAndPassedOverWhereUnread) {
  // 2 MiB of `{}`: some 70 MiB of tree, far past the budget of 1 MiB named here.
  const std::string flood = empty_objects(700'000);
  struct Case {
    std::string text;
    bool passed_over;
  };
  const Case cases[] = {
      {R"({"status":0,"junk":)" + flood + R"(,"data":{"a":1}})", true},
      {R"({"status":0,"data":{"a":1,"junk":)" + flood + "}}", false},
      {R"({"status":0,"data":)" + flood + "}", false},
  };
  for (const auto& c : cases) {
    const json::TreeBudget budget{.max_tree_bytes = 1u << 20, .top_members = kRead};
    auto ordered = json::parse_ordered_within(c.text, budget);
    auto plain = json::parse_within(c.text, budget);
    if (c.passed_over) {
      ASSERT_TRUE(ordered.has_value()) << ordered.error().message;
      ASSERT_TRUE(plain.has_value()) << plain.error().message;
      EXPECT_FALSE(ordered->contains("junk"));
      EXPECT_EQ((*ordered)["data"]["a"], 1);
      EXPECT_EQ(plain->dump(), R"({"data":{"a":1},"status":0})");
    } else {
      ASSERT_FALSE(ordered.has_value());
      EXPECT_EQ(ordered.error().message, "the document would take more than 1 MiB of memory to read");
      ASSERT_FALSE(plain.has_value());
      EXPECT_EQ(plain.error().message, "the document would take more than 1 MiB of memory to read");
      EXPECT_TRUE(json::is_tree_refusal(plain.error().message));
    }
  }
}

TEST(JsonTreeBudget, TheReplyBudgetRefusesAFloodAndReadsTheLargestInventory) {
  // 3 MiB of `{}` would take some 100 MiB; a reply may take three times the text and 16 MiB.
  const std::string objects = empty_objects(1u << 20);
  auto flood = json::parse_within(objects, {.max_tree_bytes = json::reply_tree_limit(objects.size())});
  ASSERT_FALSE(flood.has_value());
  EXPECT_EQ(flood.error().message, "the document would take more than 25 MiB of memory to read");
  // A megabyte of records of short texts, the densest a real document gets, still reads.
  std::string records = "[";
  for (int i = 0; i < 25'000; ++i)
    records += (i ? "," : "") + std::string(R"({"id":"h)") + std::to_string(i) + R"(","port":22,"tags":["a"]})";
  records += "]";
  auto read = json::parse_within(records, {.max_tree_bytes = json::reply_tree_limit(records.size())});
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->size(), 25'000u);
  // The inventory of a 50,000-host account, one plain startup command each (before the switch
  // to encrypted commands, when the values are shortest and the tree costs most beside them).
  std::string inventory = R"({"status":0,"data":{"inventory":[)";
  for (int i = 0; i < 50'000; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "4f1c2a7e-90b3-4d2c-8e1f-%012d", i);
    inventory += (i ? "," : "") + std::string(R"({"store":"hosts","entity_id":")") + id +
                 R"(","path":["startup_command"],"current_value":"cd /srv && tmux a","old_hash":")" +
                 std::string(64, 'a') + R"(","clear_scalar":false})";
  }
  inventory += "]}}";
  auto leaves = json::parse_ordered_within(
      inventory, {.max_tree_bytes = json::reply_tree_limit(inventory.size()), .top_members = kRead});
  ASSERT_TRUE(leaves.has_value()) << leaves.error().message;
  EXPECT_EQ((*leaves)["data"]["inventory"].size(), 50'000u);
}

TEST(JsonTreeBudget, PassedOverMembersAreStillCheckedAsJson) {
  const json::TreeBudget budget{.max_tree_bytes = 1u << 20, .top_members = kRead};
  EXPECT_FALSE(json::parse_within(R"({"status":0,"junk":[1,}})", budget).has_value());
  EXPECT_FALSE(
      json::parse_within(R"({"status":0,"junk":)" + std::string(300, '[') + std::string(300, ']') + "}", budget)
          .has_value());
  auto nested = json::parse_within(R"({"junk":{"status":[{"data":1}]},"status":2})", budget);
  ASSERT_TRUE(nested.has_value()) << nested.error().message;
  EXPECT_EQ(nested->dump(), R"({"status":2})");
}

}  // namespace
}  // namespace kt

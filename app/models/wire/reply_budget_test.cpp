// A sync reply is read within a few times its size: members nothing reads are passed over
// unbuilt by every reading, records of every list are read one at a time, and a reply whose
// tree would still take more than its budget is refused in words, never built.
#include "app/models/wire/reply_budget.hpp"

#include <gtest/gtest.h>

#include "app/models/wire/sync_pull_reader.hpp"
#include "app/models/wire/sync_response_raw.hpp"
#include "app/models/wire/sync_response_scan.hpp"
#include "testing/support/heap_peak.hpp"

namespace kt::wire {
namespace {

// A pull with a record of every list, and room for more members at the top and in the result.
std::string pull_reply(const std::string& top = "", const std::string& in_result = "") {
  return R"({"status":0,)" + top + R"("data":[{"action":"pull",)" + in_result +
         R"("hosts":[{"id":"h","label":"l","address":"a","port":22,"updated_at":1}],)"
         R"("identities":[{"id":"i","label":"l","username":"u","updated_at":2},{"id":"i2","label":"m","username":"v","updated_at":3}],)"
         R"("groups":[{"id":"g","label":"l","updated_at":3}],)"
         R"("snippets":[{"id":"s","label":"l","command":"c","updated_at":4,"extra":{"k":[1]}}],)"
         R"("command_notes":[{"id":"n","host_id":"h","command_id":"c","text":"t","sort_key":"a","updated_at":5,"own":1}],)"
         R"("settings":"{}","vault_meta":{"vault_id":"v","verifier":""}}]})";
}

// Empty objects filling `bytes`, as a JSON array: the shape that costs a tree the most per byte.
std::string empties(std::size_t bytes) {
  std::string out = "[";
  while (out.size() + 3 < bytes) out += "{},";
  out += "{}]";
  return out;
}

SyncResponse plain(SyncResponse r) {
  r.text.reset();
  r.pull_texts.clear();
  r.raw_pull_results.clear();
  return r;
}

TEST(SyncReplyBudget, MembersNothingReadsArePassedOverUnbuiltByEveryReading) {
  const std::string base = pull_reply();
  const auto expected = parse_sync_response(base);
  ASSERT_TRUE(expected) << expected.error().description;
  const auto quick_base = read_pull_reply(std::make_shared<const std::string>(base));
  ASSERT_TRUE(quick_base);
  EXPECT_EQ(plain(*quick_base), *expected);  // every list read one record at a time, as a whole

  // 24 MiB of empty objects: built, their tree would take some 800 MiB, far past the budget of
  // either reading (the body once more, or four times, and 16 MiB).
  const std::string junk = empties(24u << 20);
  const std::string hostile[] = {
      pull_reply(R"("server_only":)" + junk + ","),
      pull_reply("", R"("server_only":)" + junk + ","),
      pull_reply(R"("a":[1,{"b":)" + junk + R"(}],"c":"text",)", R"("d":null,"e":)" + junk + ","),
  };
  for (const auto& body : hostile) {
    const auto full = parse_sync_response_with_raw_pulls(body);
    ASSERT_TRUE(full) << full.error().description;
    EXPECT_EQ(plain(*full), *expected);
    const auto scanned = scan_sync_response(body);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(*scanned, without_record_lists(*expected));
    const auto quick = read_pull_reply(std::make_shared<const std::string>(body));
    ASSERT_TRUE(quick);
    EXPECT_EQ(plain(*quick), *expected);
    ASSERT_EQ(quick->pull_texts.size(), 1u);
    EXPECT_EQ(
        quick->pull_texts[0].snippets,
        std::vector<std::string_view>{R"({"id":"s","label":"l","command":"c","updated_at":4,"extra":{"k":[1]}})"});
  }
}

TEST(SyncReplyBudget, ATreePastItsBudgetIsRefusedInWordsAndNeverBuilt) {
  // Where a reading does look, the same objects would have to be built: refused before that.
  const std::string junk = empties(24u << 20);
  const std::string hostile[] = {
      pull_reply("", R"("retired_vault_ids":)" + junk + ","),
      pull_reply("", R"("vault_rotation":{"state":"idle","more":)" + junk + "},"),
      R"({"status":0,"data":)" + junk + "}",
  };
  for (const auto& body : hostile) {
    const auto full = parse_sync_response(body);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().too_large);
    EXPECT_EQ(full.error().description, "the reply would take more than 112 MiB of memory to read");
    EXPECT_FALSE(scan_sync_response(body));
    EXPECT_FALSE(read_pull_reply(std::make_shared<const std::string>(body)));
  }
  // A small reply of the same shape is still read as it always was.
  const auto small =
      parse_sync_response(pull_reply("", R"("retired_vault_ids":[],"server_only":)" + empties(4096) + ","));
  EXPECT_TRUE(small) << small.error().description;
  // A syntax fault past the budget's reach is still said where it is.
  const auto cut = parse_sync_response(pull_reply().substr(0, 40));
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().too_large);
}

// The records a full reading decodes from its tree are held beside it: a body of the shortest
// host records has a tree within the budget but, with its records, twice that. The full reading
// counts them and refuses the body unbuilt; the pull's reading, which keeps hosts as their
// texts, reads it.
TEST(SyncReplyBudget, TheRecordsAFullReadingDecodesCountInItsBudget) {
  std::string list = "[";
  for (int i = 0; list.size() < (8u << 20); ++i)
    list += (i ? "," : "") + (R"({"id":")" + std::to_string(i) + R"(","label":"","address":"","port":1,"updated_at":0})");
  list += "]";
  const std::string body = R"({"status":0,"data":[{"action":"pull","hosts":)" + list +
                           R"(,"identities":[],"groups":[],"snippets":[]}]})";
  ASSERT_LT(body.size(), (8u << 20) + 4096);
  std::size_t peak = 0;
  {
    testing::HeapPeak meter;
    const auto full = parse_sync_response_with_raw_pulls(body);
    peak = meter.bytes();
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().too_large);
    EXPECT_EQ(full.error().description, "the reply would take more than 48 MiB of memory to read");
  }
  EXPECT_LT(peak, 16u << 20);
  const auto quick = read_pull_reply(std::make_shared<const std::string>(body));
  ASSERT_TRUE(quick);
  EXPECT_GT(std::get<SyncActionResult::Pull>(quick->data[0].value).hosts.size(), 100000u);
  // A large account's tree and records together take some eleven times its text: the full
  // reading refuses it in words, and the pull's reading reads it.
  std::string account = "[";
  for (int i = 0; i < 50000; ++i)
    account += (i ? "," : "") +
               (R"({"address":"10.0.)" + std::to_string(i) + R"(","extra":{},"group_id":null,"id":"host-)" +
                std::to_string(i) + R"(","identity_id":null,"label":"Cloud )" + std::to_string(i) +
                R"(","notes":"","os":"linux","port":22,"ssh_config":{"keepalive_interval":null,"passphrase":null,)"
                R"("password":null,"port":22,"private_key":null,"username":"root"},"startup_command":null,)"
                R"("startup_snippet_id":null,"tags":[],"updated_at":1})");
  account += "]";
  const std::string account_body =
      R"({"status":0,"data":[{"action":"pull","hosts":)" + account + R"(,"identities":[],"groups":[],"snippets":[]}]})";
  const auto whole = parse_sync_response(account_body);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().too_large);
  const auto pulled = read_pull_reply(std::make_shared<const std::string>(account_body));
  ASSERT_TRUE(pulled);
  EXPECT_EQ(std::get<SyncActionResult::Pull>(pulled->data[0].value).hosts.size(), 50000u);
  // One of a few thousand hosts is read whole within the budget's floor.
  const auto small = parse_sync_response(account_body.substr(0, account_body.find(R"(,{"address":"10.0.2000")")) +
                                         R"(],"identities":[],"groups":[],"snippets":[]}]})");
  ASSERT_TRUE(small) << small.error().description;
  EXPECT_EQ(std::get<SyncActionResult::Pull>(small->data[0].value).hosts.size(), 2000u);
}

TEST(SyncReplyBudget, TheCostOfATreeGrowsWithWhatIsBuilt) {
  reply_budget::TreeCost cost(1000);
  EXPECT_TRUE(cost.object());
  EXPECT_TRUE(cost.member(5));   // a short key lives in its node
  EXPECT_TRUE(cost.string(15));  // so does a short text
  const auto before = cost.used();
  EXPECT_TRUE(cost.string(16));  // a longer one is a block of its own
  EXPECT_GT(cost.used(), before);
  cost.rewind(before);
  EXPECT_EQ(cost.used(), before);
  while (cost.element()) {
  }
  EXPECT_TRUE(cost.over());
}

}  // namespace
}  // namespace kt::wire

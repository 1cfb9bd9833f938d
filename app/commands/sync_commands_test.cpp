// The sync and note commands through the dispatcher against the stand-in: the state object,
// the whole-registry push with its count, the events after a pull, and note commands that
// queue offline and refuse a bad resolution before they start a drain.
#include <gtest/gtest.h>

#include <future>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/sync/auto_sync.hpp"
#include "testing/support/queued_edits.hpp"
#include "testing/support/sync_fixture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using testing::SyncFixture;

class SyncCommands : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    state.db = dev.db;
    state.vault = dev.vault;
    state.auth = dev.auth;
    state.sync = dev.sync;
    register_sync_commands(d);
  }
  CommandReply call(std::string_view name, json args = json::object()) { return d.call_sync(name, std::move(args)); }
  // The reply as the page receives it.
  std::string text_of(std::string_view name) {
    std::promise<CommandReply> replied;
    EXPECT_TRUE(d.call(name, json::object(), [&](CommandReply r) { replied.set_value(std::move(r)); }));
    auto r = replied.get_future().get();
    if (!r) return "error: " + r.error().dump();
    return r->is_text() ? r->text() : r->dump();
  }

  AppState state;
  Dispatcher d{state, *dev.shell};
};

// What every automatic cycle met stays in view: the changes that wait by kind, and the last
// cycle's failure, until a cycle goes through.
TEST_F(SyncCommands, TheStateCountsWhatWaitsAndTheLastCyclesFailure) {
  ManualClock clk;
  state.auto_sync = std::make_shared<AutoSyncService>(dev.sync, dev.auth, dev.db, std::chrono::seconds(120), clk);
  ASSERT_TRUE(dev.db->create_host(dev.host("h1", "one")));
  ASSERT_TRUE(dev.db->create_host(dev.host("h2", "two")));
  Group g{"g1", "G", std::nullopt, std::nullopt, std::nullopt, 1, 1};
  ASSERT_TRUE(testing::queue_group_edit(*dev.db, g));
  cloud.set_refuse_writes(true);

  (void)state.auto_sync->sync_cycle();  // a refused push is not the end of a cycle
  auto st = call("sync_get_state");
  ASSERT_TRUE(st) << st.error().dump();
  EXPECT_EQ((*st)["pending_count"], 3);
  EXPECT_EQ((*st)["unsent"]["hosts"], 2);
  EXPECT_EQ((*st)["unsent"]["groups"], 1);
  EXPECT_EQ((*st)["automatic"]["on"], true);
  EXPECT_TRUE((*st)["automatic"]["last_run_at"].is_number_integer());
  EXPECT_EQ((*st)["automatic"]["error"], "Server error: HTTP 503 shape:json_object");
  ASSERT_FALSE(dev.sink->events("sync:cycleDone").empty());
  EXPECT_EQ(dev.sink->events("sync:cycleDone").back(), json({{"ok", false}}));

  cloud.set_refuse_writes(false);
  EXPECT_TRUE(state.auto_sync->sync_cycle());
  st = call("sync_get_state");
  ASSERT_TRUE(st) << st.error().dump();
  EXPECT_EQ((*st)["pending_count"], 0);
  EXPECT_EQ((*st)["automatic"]["error"], nullptr);
  EXPECT_EQ(dev.sink->events("sync:cycleDone").back(), json({{"ok", true}}));

  dev.auth->clear_session();
  EXPECT_EQ((*call("sync_get_state"))["automatic"]["on"], false);
}

TEST_F(SyncCommands, StateAndPushAllAndPullEvents) {
  // Every member in its order, then what the Sync screen shows beside the engine's state.
  EXPECT_EQ(text_of("sync_get_state"),
            R"({"enabled":false,"syncing":false,"last_pull_at":null,"last_push_at":null,"cloud_mtime_host":0,)"
            R"("cloud_mtime_identity":0,"cloud_mtime_group":0,"cloud_mtime_snippet":0,"cloud_mtime_settings":0,)"
            R"("pending_count":0,"pending_settings_push":false,"error":null,)"
            R"("unsent":{"hosts":0,"identities":0,"groups":0,"snippets":0,"notes":0,"settings":0,"kept_here":0,)"
            R"("total":0},"refused":[],"automatic":{"on":false,"last_run_at":null,"error":null},"removed":null,)"
            R"("pull_error":null})");
  ASSERT_TRUE(call("sync_set_enabled", {{"enabled", true}}));
  EXPECT_EQ((*call("sync_get_state"))["enabled"], true);

  ASSERT_TRUE(dev.db->create_host(dev.host("h1", "one")));
  ASSERT_TRUE(dev.db->create_group(Group{"g1", "G", std::nullopt, std::nullopt, std::nullopt, 1, 1}));
  auto n = call("sync_force_push_all_local", {{"authToken", ""}});
  ASSERT_TRUE(n) << n.error().dump();
  EXPECT_EQ(*n, 2);  // no vault: no metadata restamp
  EXPECT_TRUE(cloud.record(testing::kSyncUser, "groups", "g1"));

  // sync_pull: settings first, then the completion.
  ASSERT_TRUE(dev.db->coverage_ack_host(dev.db->get_all_hosts()->at(0)));
  dev.sink->clear();
  ASSERT_TRUE(call("sync_pull", {{"authToken", ""}}));
  std::vector<std::string> tail;
  for (const auto& r : dev.sink->all())
    if (r.event == "settings:changed" || r.event == "sync:pullCompleted") tail.push_back(r.event);
  EXPECT_EQ(tail, (std::vector<std::string>{"settings:changed", "sync:pullCompleted"}));
  // The cloud lost the group: the pull removes it here and the state says so, by kind.
  ASSERT_TRUE(dev.db->create_group(Group{"g-gone", "Gone", std::nullopt, std::nullopt, std::nullopt, 1, 1}));
  ASSERT_TRUE(dev.db->coverage_ack_host(dev.db->get_all_hosts()->at(0)));
  ASSERT_TRUE(call("sync_pull", {{"authToken", ""}}));
  auto removed = (*call("sync_get_state"))["removed"];
  EXPECT_EQ(removed["groups"], 1) << removed.dump();
  EXPECT_EQ(removed["hosts"], 0);
  EXPECT_TRUE(removed["at"].is_number_integer());

  // A refused pull replies its words.
  ASSERT_TRUE(dev.db->create_host(dev.host("h2", "two")));
  EXPECT_EQ(call("sync_pull", {{"authToken", ""}}).error(), "Invalid request: 1 pending host(s), pull deferred");
  ASSERT_TRUE(call("sync_force_pull", {{"authToken", ""}}));
  EXPECT_EQ(dev.sink->events("sync:pullCompleted").back(), json({{"forced", true}}));
}

// A pull the service fails stays said until a pull goes through: a push that succeeds meanwhile
// clears the state's error, not the pull's.
TEST_F(SyncCommands, APullsFailureStaysUntilAPullGoesThrough) {
  backend.script("POST", standin::SyncRoutes::kPath, {standin::Reply::json(503, json::object())});
  EXPECT_FALSE(call("sync_pull", {{"authToken", ""}}));
  auto st = call("sync_get_state");
  ASSERT_TRUE(st) << st.error().dump();
  EXPECT_EQ((*st)["pull_error"], "Server error: HTTP 503 shape:json_object");
  EXPECT_EQ((*st)["last_pull_at"], nullptr);

  ASSERT_TRUE(dev.sync->push({wire::SyncAction::upsert(host_to_wire(dev.host("h1", "one")))}));
  st = call("sync_get_state");
  EXPECT_EQ((*st)["error"], nullptr);
  EXPECT_EQ((*st)["pull_error"], "Server error: HTTP 503 shape:json_object");

  ASSERT_TRUE(call("sync_pull", {{"authToken", ""}}));
  EXPECT_EQ((*call("sync_get_state"))["pull_error"], nullptr);
}

TEST_F(SyncCommands, NotesQueueOfflineAndABadResolutionStartsNoDrain) {
  dev.auth->clear_session();  // offline: the drain fails, the note stays queued
  json note = {{"id", "n1"}, {"host_id", "h1"}, {"command_id", "c1"}, {"text", "restart first"}, {"sort_key", "a"}};
  ASSERT_TRUE(call("command_note_save", {{"note", note}, {"authToken", ""}}));
  auto list = call("command_notes_list", {{"hostId", "h1"}, {"commandId", "c1"}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["sync_status"], 1);
  EXPECT_EQ(call("command_notes_supported"), json(false));
  EXPECT_EQ(
      call("command_note_resolve_conflict",
           {{"id", "n1"}, {"resolution", "keep_both"}, {"theirs", nullptr}, {"forkId", nullptr}, {"authToken", ""}})
          .error(),
      "keep_both requires fork_id");
  EXPECT_EQ(sync_requests(), 0u);
}

// "Push everything" pressed three times with one host the server refuses and two it takes:
// the two reach the cloud each time, and a refusal is counted only against the refused host,
// and only while it waits here unsent; the standing warning names it only then.
TEST_F(SyncCommands, PushEverythingCountsARefusalOnlyAgainstTheRefusedHostStillUnsent) {
  struct Case {
    const char* name;
    bool refused_pending;
    std::map<std::string, std::uint32_t> counts;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"refused host in the cloud", false, {}, std::nullopt},
      {"refused host pending",
       true,
       {{"host:h-bad", 3}},
       "1 local host change(s) rejected by server validation — kept locally, not synced"},
  };
  cloud.reject_host("h-bad");
  for (const auto& c : cases) {
    ASSERT_TRUE(dev.db->clear_user_data());  // the case before left every row synced
    for (const char* id : {"h-ok1", "h-ok2"}) cloud.remove_record(testing::kSyncUser, "hosts", id);
    for (const char* id : {"h-bad", "h-ok1", "h-ok2"}) ASSERT_TRUE(dev.db->create_host(dev.host(id, id)));
    const auto rows = *dev.db->get_all_hosts();
    for (const auto& h : rows)
      if (h.id != "h-bad" || !c.refused_pending) {
        ASSERT_TRUE(dev.db->coverage_ack_host(h));
      }
    for (int press = 0; press < 3; ++press) {
      auto r = call("sync_force_push_all_local", {{"authToken", ""}});
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "Rejected by server validation: HTTP 400") << c.name;
    }
    EXPECT_TRUE(cloud.record(testing::kSyncUser, "hosts", "h-ok1")) << c.name;
    EXPECT_TRUE(cloud.record(testing::kSyncUser, "hosts", "h-ok2")) << c.name;
    std::map<std::string, std::uint32_t> counts;
    const auto all_refusals = *dev.db->coverage_refusals();
    for (const auto& [record, refusal] : all_refusals) counts[record] = refusal.count;
    EXPECT_EQ(counts, c.counts) << c.name;
    ASSERT_TRUE(dev.sync->push({}));
    EXPECT_EQ(dev.sync->get_state().error, c.warning) << c.name;
  }
}

}  // namespace
}  // namespace kt

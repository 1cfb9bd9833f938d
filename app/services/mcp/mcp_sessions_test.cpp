/*
 * Checks the per-client session cap and the event streams of a single session. The cap tests share
 * a fixture that creates each session and then initializes it, because a session counts towards a
 * client only once its first message has been delivered. They compare the manager's tracked count
 * with the store's size and look for the eviction line in the captured log. The stream test needs
 * no manager and drives one session directly.
 */
#include "app/services/mcp/mcp_sessions.hpp"

#include <gtest/gtest.h>

#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using nlohmann::json;

// Leaves the repeated-keys argument unread, so the tests can pass nullptr for it.
class EchoHandler final : public McpSessionHandler {
 public:
  std::optional<json> handle(const json& m, const kt::json::RepeatedKeys*) override {
    if (m.contains("fail")) return std::nullopt;
    return json{{"ok", true}};
  }
};

struct Cap {
  std::shared_ptr<McpSessionStore> store =
      std::make_shared<McpSessionStore>([] { return std::make_unique<EchoHandler>(); });
  // Has to stay below `store`: members are initialized in declaration order, and this one takes
  // the store pointer.
  CappedSessionManager manager{store, 16};

  std::string init(const std::string& client) {
    auto s = manager.create_session();
    EXPECT_TRUE(s);
    json msg = {
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", client}}}}}};
    EXPECT_TRUE(manager.initialize_session((*s)->id(), msg, nullptr));
    return (*s)->id();
  }
};

TEST(McpSessionCap, TheSeventeenthSessionOfAClientClosesItsFirst) {
  Cap c;
  testing::LogCapture logs;
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(c.init("opencode"));
  EXPECT_EQ(c.manager.tracked_session_count(), 16u);
  EXPECT_EQ(logs.count("session_cap_evict"), 0u);
  // Fetched before the eviction, since the store no longer returns the session afterwards.
  auto first = c.store->find(ids[0]);
  std::string newest = c.init("opencode");
  EXPECT_FALSE(c.manager.has_session(ids[0]));
  EXPECT_TRUE(first->closed()) << "the evicted session's streams end";
  EXPECT_TRUE(c.manager.has_session(ids[1]));
  EXPECT_TRUE(c.manager.has_session(newest));
  EXPECT_EQ(c.manager.tracked_session_count(), 16u);
  // 17 sessions against a cap of 16 give one eviction and 16 left.
  EXPECT_TRUE(logs.contains("WARN [OpencodeMcp] session_cap_evict client:opencode evicted:1 live_total:16"));
}

TEST(McpSessionCap, ClientsAreCountedApartByTheirExactName) {
  Cap c;
  for (int i = 0; i < 16; ++i) c.init("opencode");
  // Differs from the first name only in case, so 16 + 16 = 32 sessions live without an eviction.
  for (int i = 0; i < 16; ++i) c.init("OpenCode");
  EXPECT_EQ(c.manager.tracked_session_count(), 32u);
  EXPECT_EQ(c.store->size(), 32u);
}

TEST(McpSessionCap, ADeletedSessionIsForgottenAndUntrackedOnesAreNeverCounted) {
  Cap c;
  testing::LogCapture logs;
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(c.init("a"));
  ASSERT_TRUE(c.manager.close_session(ids[5]));
  EXPECT_EQ(c.manager.tracked_session_count(), 15u);
  // 16 - 1 + 1 = 16 is at the cap but not beyond it, so the oldest session stays.
  c.init("a");
  EXPECT_EQ(logs.count("session_cap_evict"), 0u);
  EXPECT_TRUE(c.manager.has_session(ids[0]));
  EXPECT_FALSE(c.manager.close_session(ids[5])) << "a second delete finds nothing";

  // An initialize that the inner manager cannot deliver is not tracked.
  EXPECT_FALSE(c.manager.initialize_session("no-such-session", json{{"method", "initialize"}}, nullptr));
  EXPECT_EQ(c.manager.tracked_session_count(), 16u);
}

TEST(McpSessionCap, SessionsStartedByOtherMessagesShareTheUnnamedClientsCap) {
  Cap c;
  testing::LogCapture logs;
  // A request, a notification, a response and an initialize without clientInfo: none of them names
  // a client.
  const json firsts[] = {json{{"id", 1}, {"method", "tools/list"}}, json{{"method", "notifications/initialized"}},
                         json{{"id", 1}, {"result", json::object()}},
                         json{{"id", 1}, {"method", "initialize"}, {"params", json::object()}}};
  std::vector<std::string> ids;
  // 40 sessions under one cap of 16 mean 24 evictions, one at a time, hence `evicted:1` in the
  // log.
  for (int i = 0; i < 40; ++i) {
    auto s = c.manager.create_session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(c.manager.initialize_session((*s)->id(), firsts[i % 4], nullptr));
    ids.push_back((*s)->id());
  }
  EXPECT_EQ(c.manager.tracked_session_count(), 16u);
  EXPECT_EQ(c.store->size(), 16u);
  EXPECT_TRUE(c.manager.has_session(ids.back()));
  EXPECT_FALSE(c.manager.has_session(ids.front()));
  EXPECT_TRUE(logs.contains("WARN [OpencodeMcp] session_cap_evict client: evicted:1 live_total:16"));
  // A named client keeps its own sessions beside them.
  c.init("opencode");
  EXPECT_EQ(c.store->size(), 17u);
}

TEST(McpSessionStreams, EventsReachTheirStreamAndResumeAfterAnId) {
  McpSession s("id", std::make_unique<EchoHandler>());
  auto a = s.open_stream();
  auto b = s.open_stream();
  s.push(a, "one", false);
  s.push(b, "other", true);
  s.push(a, "two", true);
  // Event numbers start at 1, so 0 asks for the stream from its beginning.
  auto all = s.next(a, 0, std::chrono::milliseconds(0));
  ASSERT_EQ(all.events.size(), 2u);
  EXPECT_EQ(all.events[1].data, "two");
  EXPECT_TRUE(all.ended);
  auto rest = s.next(a, all.events[0].seq, std::chrono::milliseconds(0));
  ASSERT_EQ(rest.events.size(), 1u);
  EXPECT_EQ(rest.events[0].data, "two");
  EXPECT_EQ(s.stream_of(all.events[0].seq), a);
  // Stream 0 has received no event and no final one, so the wait runs out with nothing ended; only
  // the close below ends it.
  auto idle = s.next(0, 0, std::chrono::milliseconds(5));
  EXPECT_TRUE(idle.events.empty());
  EXPECT_FALSE(idle.ended);
  s.close();
  EXPECT_TRUE(s.next(0, 0, std::chrono::milliseconds(5)).ended);
}

}  // namespace
}  // namespace kt

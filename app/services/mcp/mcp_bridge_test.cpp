/*
 * Plays the interface's side of the bridge: calls run on their own threads, while the test reads
 * the emitted requests and answers them or lets them time out. Time-outs use a manual clock, so
 * waits of 25 s and 120 s pass instantly. The clock may be advanced only once the call is asleep
 * on it, which is why the tests wait for a sleeper first.
 */
#include "app/services/mcp/mcp_bridge.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Captures what the bridge emits; replies come from the test.
struct Renderer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> requests;
  Bridge::Emit emit() {
    return [this](const json& payload) -> Status {
      std::lock_guard lk(mu);
      requests.push_back(payload);
      cv.notify_all();
      return ok();
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return requests.size();
  }
  // Waits for the n-th request since the start, counted from 1, as requests are never removed.
  // After 5 s it returns a null value, so a missing request fails the test and does not hang it.
  json wait_request(std::size_t n = 1) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return requests.size() >= n; });
    return requests.size() >= n ? requests[n - 1] : json();
  }
};

// Gives up after about a second; the expectations that follow then show the failure.
void wait_sleepers(ManualClock& c, int n) {
  for (int i = 0; i < 500 && c.sleepers() < n; ++i) std::this_thread::sleep_for(2ms);
}

TEST(McpBridge, RelaysARequestAndItsAnswer) {
  Bridge bridge;
  Renderer r;
  auto call = std::async(std::launch::async, [&] { return bridge.call(r.emit(), "list_hosts", json::object()); });
  json req = r.wait_request();
  ASSERT_TRUE(req.is_object());
  EXPECT_EQ(req["tool"], "list_hosts");
  EXPECT_EQ(req["args"], json::object());
  std::string id = req["request_id"];
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(req.dump().substr(0, 8), R"({"args":)");
  bridge.reply(id, RendererReply::ok({{"hosts", json::array()}}));
  auto got = call.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json({{"hosts", json::array()}}));
  EXPECT_EQ(bridge.pending_count(), 0u);

  auto failing = std::async(std::launch::async, [&] { return bridge.call(r.emit(), "send_keys", json::object()); });
  // Request 2, because the answered list_hosts is still request 1.
  bridge.reply(r.wait_request(2)["request_id"], RendererReply::failure("ssh.write failed"));
  auto err = failing.get();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "ssh.write failed");
}

TEST(McpBridge, TimeOutsCountAndTheHeartbeatAsksForARemount) {
  ManualClock clock;
  Bridge bridge(&clock);
  Renderer r;
  testing::LogCapture logs;
  struct Case {
    const char* tool;
    std::chrono::seconds wait;
  } cases[] = {{"list_terminals", 25s}, {"send_keys", 120s}, {"create_tmux_session", 120s}, {"no_such_tool", 25s}};
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    auto call = std::async(std::launch::async, [&] { return bridge.call(r.emit(), c.tool, json::object()); });
    wait_sleepers(clock, 1);
    // Stops one second short of the time-out, then gives the call 50 ms of real time to show that
    // it has not ended early.
    clock.advance(c.wait - 1s);
    EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout) << c.tool << " ended before its time-out";
    clock.advance(1s);
    auto got = call.get();
    ASSERT_FALSE(got) << c.tool;
    EXPECT_EQ(got.error().message, "renderer did not reply within " + std::to_string(c.wait.count()) + "s");
    // The count runs on across different tools: 1, 2, 3, 4, which is the 4 that the heartbeat
    // reports below.
    EXPECT_EQ(bridge.consecutive_timeouts(), ++n);
  }
  // Four time-outs, but only the second one logs the error.
  EXPECT_EQ(logs.count("renderer listener presumed dead"), 1u);
  EXPECT_TRUE(
      logs.contains("ERROR [McpBridge] renderer listener presumed dead consecutive_timeouts:2 \u2014 heartbeat will "
                    "request a remount"));
  EXPECT_TRUE(logs.contains("WARN [McpBridge] timed out waiting for renderer tool:send_keys after 120s consecutive:2"));

  auto hb = bridge.heartbeat(false);
  EXPECT_TRUE(hb.remount);
  EXPECT_EQ(hb.consecutive_timeouts, 4u);
  hb = bridge.heartbeat(true);
  EXPECT_FALSE(hb.remount);
  EXPECT_EQ(hb.consecutive_timeouts, 0u);
  EXPECT_EQ(hb.to_json().dump(), R"({"remount":false,"consecutive_timeouts":0})");

  // A time-out, an answered call, a time-out: the counter stays at 1.
  for (int round = 0; round < 3; ++round) {
    // Earlier requests are still in the list, so this round's is the one after those already
    // there.
    std::size_t before = r.count();
    auto call = std::async(std::launch::async, [&] { return bridge.call(r.emit(), "list_hosts", json::object()); });
    json req = r.wait_request(before + 1);
    if (round == 1) {
      // A null result is still an answer and takes the count from 1 to 0; the last round brings it
      // back to 1, below the 2 that ask for a remount.
      bridge.reply(req["request_id"], RendererReply::ok(nullptr));
    } else {
      wait_sleepers(clock, 1);
      clock.advance(25s);
    }
    (void)call.get();
  }
  EXPECT_EQ(bridge.consecutive_timeouts(), 1u);
  EXPECT_FALSE(bridge.heartbeat(false).remount);

  // A reply after the time-out finds nothing and is dropped.
  std::string late = r.wait_request(r.count())["request_id"];
  bridge.reply(late, RendererReply::ok(true));
  EXPECT_TRUE(logs.contains("WARN [McpBridge] reply for unknown request_id:" + late + " (likely timed out)"));
  EXPECT_EQ(bridge.pending_count(), 0u);
}

// The manual clock is never advanced here, so the call can only return if it skips the wait after
// the failed emission.
TEST(McpBridge, AFailedEmissionLeavesNothingBehind) {
  ManualClock clock;
  Bridge bridge(&clock);
  auto got = bridge.call([](const json&) -> Status { return fail("no window"); }, "list_hosts", json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "emit mcp_request failed: no window");
  EXPECT_EQ(bridge.pending_count(), 0u);
  EXPECT_EQ(bridge.consecutive_timeouts(), 0u);
}

}  // namespace
}  // namespace kt

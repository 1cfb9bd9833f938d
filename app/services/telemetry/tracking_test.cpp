#include "app/services/telemetry/tracking.hpp"

#include <gtest/gtest.h>

#include "app/env/api_origin.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/telemetry_routes.hpp"
#include "testing/support/heap_peak.hpp"
#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
constexpr const char* kPath = standin::TelemetryRoutes::kTrackingPath;

struct TrackerFixture : ::testing::Test {
  standin::Backend backend;
  standin::TelemetryRoutes routes{backend};
  void SetUp() override { backend.export_env(); }
  AppTrackerOptions options() {
    AppTrackerOptions o;
    // One hour, so no batch leaves on the timer during a test. The batch size stays at 20, which
    // no test reaches, and so each request comes from a flush or a change of session.
    o.flush_interval_ms = 3600000;
    return o;
  }
};

TEST(TrackerHeaders, CookieOnlyForTrustedHttpsOrigins) {
  struct Case {
    std::string endpoint;
    bool cookie;
  };
  // The last three fail for different reasons: plain http on a host that is otherwise accepted, a
  // foreign domain, and a subdomain that is neither canonical nor a built-in region.
  for (const auto& c : {Case{kvt_track::endpoint(), true}, Case{canonical_origin(ApiEnv::Prod) + kPath, true},
                        Case{"http://www." + primary_domain() + kPath, false},
                        Case{"https://tracker.example.org" + std::string(kPath), false},
                        Case{"https://zz9." + primary_domain() + kPath, false}}) {
    auto h = tracker_headers(c.endpoint, "s-1");
    EXPECT_EQ(!h.empty() && h.front().first == "Cookie", c.cookie) << c.endpoint;
  }
  // This endpoint does take a cookie, as the first case shows, so its absence here is due to the
  // value alone.
  auto h = tracker_headers(kvt_track::endpoint(), std::string("s-1\r\nX: y"));
  ASSERT_EQ(h.size(), 4u);  // the control character keeps the cookie out
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"User-Agent",
                                                       "KestruneVoice/0.4.1412 KesTerminalShell/2.0 linux/x86_64"}));
  EXPECT_EQ(h[1].second, "{7C3F9B52-E8D1-4A06-B7E4-5D2C91F0A3B8}");
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"KS-Version", "0.4.1412"}));
  EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"KS-Channel", "linux"}));
}

TEST_F(TrackerFixture, BatchedEventsCarryTheSessionAndReKeyingDrainsTheOldTracker) {
  AppTracker t(std::string("s-1"), std::nullopt, options());
  t.track_app_launched();
  t.track("ssh_disconnect");
  t.update_session(std::nullopt, std::nullopt);  // the old tracker sends what it holds
  ASSERT_TRUE(backend.wait_for("POST", kPath, 1));
  auto first = backend.requests("POST", kPath).at(0);
  EXPECT_EQ(first.host, "www." + primary_domain());
  EXPECT_EQ(first.header("Cookie"), "session_id=s-1");
  EXPECT_EQ(first.header("KS-AppId"), "{7C3F9B52-E8D1-4A06-B7E4-5D2C91F0A3B8}");
  // Both events travel in one request, in the order they were tracked.
  auto events = first.json()["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event_name"], "app_launched");
  EXPECT_EQ(events[0]["properties"], (nlohmann::json{{"version", "0.4.1412"}, {"os", "linux"}, {"arch", "x86_64"}}));
  // Tracked with the default empty object, which track turns into no properties, so the key is
  // missing altogether.
  EXPECT_FALSE(events[1].contains("properties"));

  // The same empty object given to track_props is kept and arrives as an empty object.
  t.track_props("settings_opened", nlohmann::json::object());
  t.flush();
  ASSERT_TRUE(backend.wait_for("POST", kPath, 2));
  auto second = backend.requests("POST", kPath).at(1);
  // The session was cleared above, so the new tracker sends without a cookie.
  EXPECT_FALSE(second.header("Cookie"));
  EXPECT_EQ(second.json()["events"][0]["properties"], nlohmann::json::object());
}

TEST_F(TrackerFixture, AReplyCutShortOrOverTheBoundIsAFailedFlushNotAReading) {
  testing::LogCapture logs;
  AppTracker t(std::string("s-1"), std::nullopt, options());
  const std::string counts = R"({"accepted":1,"dropped":0})";
  // The first two replies carry the full JSON text but announce 10 bytes more than that, so only
  // the broken transfer tells them from good ones. The third has 70000 bytes, more than the 65536
  // allowed.
  backend.script(
      "POST", kPath,
      {standin::Reply::cut(200, counts, counts.size() + 10), standin::Reply::cut(200, counts, counts.size() + 10, true),
       standin::Reply::cut(200, std::string(70000, ' '), 100u << 20)});
  for (int i = 0; i < 3; ++i) {
    t.track("ssh_disconnect");
    t.flush();
    ASSERT_TRUE(backend.wait_for("POST", kPath, i + 1u));
  }
  ASSERT_TRUE(logs.wait_for("tracking flush error: body exceeds the limit of 64 KiB"));
  EXPECT_EQ(logs.matching("tracking flush error: error reading a body from connection: ").size(), 2u);
  // The text of the cut replies would parse, so a success line here would mean that an incomplete
  // body had been taken as whole.
  EXPECT_TRUE(logs.matching("flush ok").empty());
}

TEST_F(TrackerFixture, AReplyIsReadForItsTwoCountsAloneWithinItsBudget) {
  testing::LogCapture logs;
  AppTracker t(std::string("s-1"), std::nullopt, options());
  // Empty objects under the 64 KiB bound beside the counts, or in place of one: the first is
  // passed over unbuilt and the counts read, the second refused in words; built, either tree
  // would take some 2 MiB.
  std::string junk = "[{}";
  while (junk.size() < 64 * 1024 - 64) junk += ",{}";
  // The loop stops at 65472 bytes, which is 21824 objects. With this bracket and the 34 bytes
  // around it the first reply comes to 65507 bytes, so the byte bound does not refuse it.
  junk += "]";
  backend.script("POST", kPath,
                 {standin::Reply::text(200, R"({"accepted":3,"dropped":1,"more":)" + junk + "}", "application/json"),
                  standin::Reply::text(200, R"({"accepted":)" + junk + R"(,"dropped":0})", "application/json"),
                  standin::Reply::text(200, R"({"accepted":1,"dropped":0})", "application/json")});
  std::size_t held = 0;
  {
    // Opened only once the scripted replies exist, so that the measured span covers the three
    // flushes and not the building of the test data.
    testing::HeapPeak peak;
    // Each flush is sent once the one before it was read: the third's request says the first
    // two replies were read.
    for (int i = 0; i < 3; ++i) {
      t.track("ssh_disconnect");
      t.flush();
      ASSERT_TRUE(backend.wait_for("POST", kPath, i + 1u));
    }
    // Read before the scope closes. The limit it is checked against below is 2621440 bytes, or 2.5
    // MiB.
    held = peak.bytes();
  }
  ASSERT_TRUE(
      logs.wait_for("failed to parse tracking response: the document would take more than 1 MiB of memory to read"));
  EXPECT_EQ(logs.matching("flush ok accepted:3 dropped:1").size(), 1u);
  // The budget, a quarter more for a vector's spare room, and what the transport holds.
  EXPECT_LE(held, std::size_t{5} << 19) << held;
}

TEST_F(TrackerFixture, SessionOnARegionalOriginGoesToThatOrigin) {
  const std::string eu = "https://eu." + primary_domain();
  AppTracker t(std::string("s-eu"), eu, options());
  EXPECT_FALSE(t.identity());  // a built-in region: batched, rebased onto it
  t.track("host_deleted");
  t.flush();
  ASSERT_TRUE(backend.wait_for("POST", kPath, 1));
  auto r = backend.requests("POST", kPath).at(0);
  EXPECT_EQ(r.host, "eu." + primary_domain());
  EXPECT_EQ(r.header("Cookie"), "session_id=s-eu");

  // A dynamic regional origin that nothing vouches for: the event is dropped, no cookie leaves.
  backend.clear_log();
  // The old tracker was flushed and its request has arrived, so replacing it has nothing left to
  // send into the cleared log.
  t.update_session(std::string("s-dyn"), "https://zz9." + primary_domain());
  // The identity is kept even though the origin is not trusted: trust is decided for each event
  // when it is tracked, not when the session is set.
  EXPECT_TRUE(t.identity());
  t.track("host_deleted");
  // Would push the event out if it had wrongly been queued in the batched tracker.
  t.flush();
  // A dropped event gives no signal to wait for, so a stray post gets 300 ms to show up before the
  // count is taken.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(backend.count("POST", kPath), 0u);
}

}  // namespace
}  // namespace kt

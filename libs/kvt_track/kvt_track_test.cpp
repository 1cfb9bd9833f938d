/*
 * Runs trackers against a fake Poster that parses each body into a list and answers 200, so
 * nothing touches the network. The test thread feeds events in, the tracker's flush thread calls
 * the fake, and the two meet on the fake's mutex and condition variable. The flush interval is set
 * to an hour, which leaves a full batch, a flush or a close as the only causes of a post. Where
 * nothing may be sent, a test sleeps 100 ms and then counts the posts.
 */
#include "kvt_track.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kvt_track {
namespace {

using namespace std::chrono_literals;

// The poster seam: records each body and answers as told.
struct Posts {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> bodies;
  PostReply reply{200, "200 OK", R"({"accepted":1,"dropped":0})"};

  // The returned function holds a bare pointer to this Posts, so the Posts must outlive every
  // tracker built from it. The tests declare it first for that reason.
  Poster poster() {
    return [this](const std::string&, const Headers&, const std::string& body,
                  std::stop_token) -> std::expected<PostReply, std::string> {
      std::lock_guard lk(mu);
      bodies.push_back(nlohmann::json::parse(body));
      cv.notify_all();
      return reply;
    };
  }
  // Counts posts since the start, not new ones: wait(2) is met by the second post of the test.
  // Returns false when the limit passes first.
  bool wait(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return bodies.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return bodies.size();
  }
};

KvtTrackerOptions options(Posts& p) {
  KvtTrackerOptions o;
  o.poster = p.poster();
  o.flush_interval_ms = 3600000;  // only batches, flushes and the close send
  return o;
}

TEST(KvtTrack, EventJsonAndTimeForm) {
  // Comparing the text pins the key order as well as the values, and shows that an unset field is
  // left out instead of written as null.
  TrackEvent e{Product::KesTerminal, "host_saved", "2025-03-03T10:15:30.125+00:00", std::nullopt,
               nlohmann::json{{"is_edit", true}}};
  EXPECT_EQ(
      request_body({e}),
      R"({"events":[{"product":"kes_terminal","event_name":"host_saved","event_time":"2025-03-03T10:15:30.125+00:00","properties":{"is_edit":true}}]})");
  e.properties.reset();
  EXPECT_EQ(to_json(e).dump(),
            R"({"product":"kes_terminal","event_name":"host_saved","event_time":"2025-03-03T10:15:30.125+00:00"})");
  // The fraction grows three digits at a time: none for a whole second, .125 for 125 ms, .000125
  // for 125 us.
  const auto t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 3} + 10h + 15min + 30s;
  EXPECT_EQ(rfc3339_utc(t), "2025-03-03T10:15:30+00:00");
  EXPECT_EQ(rfc3339_utc(t + 125ms), "2025-03-03T10:15:30.125+00:00");
  EXPECT_EQ(rfc3339_utc(t + 125us), "2025-03-03T10:15:30.000125+00:00");
}

TEST(KvtTrack, TwentiethEventSendsABatchAndCloseSendsTheRest) {
  Posts p;
  auto t = std::make_unique<KvtTracker>(options(p));
  // Nineteen events are one short of the default batch of 20, so nothing may go out until e19
  // arrives.
  for (int i = 0; i < 19; ++i) t->track(Product::KesTerminal, "e" + std::to_string(i), std::nullopt);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.count(), 0u);
  t->track(Product::KesTerminal, "e19", std::nullopt);
  ASSERT_TRUE(p.wait(1));
  EXPECT_EQ(p.bodies[0]["events"].size(), 20u);
  EXPECT_EQ(p.bodies[0]["events"][19]["event_name"], "e19");
  // A single event is far from a full batch, so only the close can send it.
  t->track(Product::KesTerminal, "last", nlohmann::json{{"k", "v"}});
  t->destroy();
  ASSERT_TRUE(p.wait(2));
  EXPECT_EQ(p.bodies[1]["events"][0]["event_name"], "last");
  EXPECT_FALSE(p.bodies[1]["events"][0].contains("platform"));
}

TEST(KvtTrack, FlushSendsAtOnceAndAnEmptyBufferSendsNothing) {
  Posts p;
  auto o = options(p);
  o.batch_size = 80;  // clamped to 50
  KvtTracker t(o);
  t.flush();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.count(), 0u);
  // The 50th event must trigger the post. If 80 were taken as given, these events would stay in
  // the buffer and the wait would time out.
  for (int i = 0; i < 50; ++i) t.track(Product::KesTerminal, "x", std::nullopt);
  ASSERT_TRUE(p.wait(1));
  EXPECT_EQ(p.bodies[0]["events"].size(), 50u);
  t.track(Product::KesTerminal, "y", std::nullopt);
  t.flush();
  ASSERT_TRUE(p.wait(2));
  EXPECT_EQ(p.bodies[1]["events"].size(), 1u);
}

TEST(KvtTrack, FlushBufferSplitsIntoGroupsOfFiftyInOrder) {
  Posts p;
  auto o = options(p);
  KvtTracker::State st;
  // Filled by hand with no tracker behind it, so flush_buffer runs on the test thread and every
  // post is done when it returns: 120 events make groups of 50, 50 and 20.
  for (int i = 0; i < 120; ++i) st.buffer.push_back(TrackEvent{Product::KesTerminal, std::to_string(i), {}, {}, {}});
  flush_buffer(o, st);
  ASSERT_EQ(p.count(), 3u);
  EXPECT_EQ(p.bodies[0]["events"].size(), 50u);
  EXPECT_EQ(p.bodies[1]["events"].size(), 50u);
  EXPECT_EQ(p.bodies[2]["events"].size(), 20u);
  // The third group starts at event 100, so its index 19 is event 119.
  EXPECT_EQ(p.bodies[2]["events"][19]["event_name"], "119");
  EXPECT_TRUE(st.buffer.empty());
}

TEST(KvtTrack, SmallBufferKeepsTheNewest) {
  Posts p;
  auto o = options(p);
  o.max_buffer_size = 3;
  auto t = std::make_unique<KvtTracker>(o);
  // Four events meet room for three, so A, the oldest, gives way. Three never fill a batch of 20,
  // which leaves the sending to destroy().
  for (const char* n : {"A", "B", "C", "D"}) t->track(Product::KesTerminal, n, std::nullopt);
  std::this_thread::sleep_for(100ms);
  t->destroy();
  ASSERT_TRUE(p.wait(1));
  ASSERT_EQ(p.bodies[0]["events"].size(), 3u);
  EXPECT_EQ(p.bodies[0]["events"][0]["event_name"], "B");
  EXPECT_EQ(p.bodies[0]["events"][2]["event_name"], "D");
}

TEST(KvtTrack, StopAllSendsWhatIsHeldAndCancelsAPostThatHangs) {
  // A tracker whose post never answers until cancelled, beside one that answers at once.
  std::mutex mu;
  std::condition_variable cv;
  bool hanging = false, returned = false;
  KvtTrackerOptions stuck;
  stuck.flush_interval_ms = 3600000;
  stuck.poster = [&](const std::string&, const Headers&, const std::string&,
                     std::stop_token cancel) -> std::expected<PostReply, std::string> {
    std::unique_lock lk(mu);
    hanging = true;
    cv.notify_all();
    std::condition_variable_any wait;
    // The predicate is always false, so only a stop request on cancel ends this wait. While
    // waiting it lets go of mu, so the test thread can lock it and see hanging.
    wait.wait(lk, cancel, [] { return false; });
    returned = true;
    return std::unexpected("cancelled");
  };
  Posts p;
  KvtTracker answering(options(p));
  KvtTracker hung(stuck);
  answering.track(Product::KesTerminal, "held", std::nullopt);
  hung.track(Product::KesTerminal, "stuck", std::nullopt);
  hung.flush();
  {
    // The post must be in flight before stop_all is called, or the cancelling of a running post
    // would not be tested.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 3000ms, [&] { return hanging; }));
  }
  stop_all(100ms);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(returned);  // no post is left running once stop_all returns
  }
  ASSERT_EQ(p.count(), 1u);
  EXPECT_EQ(p.bodies[0]["events"][0]["event_name"], "held");
  // A closed tracker takes no more events.
  answering.track(Product::KesTerminal, "late", std::nullopt);
  answering.flush();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.count(), 1u);
}

}  // namespace
}  // namespace kvt_track

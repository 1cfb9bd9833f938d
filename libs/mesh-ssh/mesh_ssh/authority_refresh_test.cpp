/*
 * Tests the key cache in two ways. The rules for expiry and for combining answers run on made-up
 * instants without waiting; whole cycles run on the real clock, with sleeps in the request
 * functions fixing which answer comes first. The callback's lists are collected and compared in
 * order.
 */
#include "mesh_ssh/authority_refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace mesh_ssh {
namespace {

using namespace std::chrono_literals;
using Keys = AuthorityRefresh::Keys;
const auto T0 = std::chrono::steady_clock::time_point{} + 1000s;

TEST(AuthorityRefresh, ConfirmedListsAreTrustedForNinetySecondsFromTheCycleStart) {
  AuthorityRefresh a;
  EXPECT_EQ(a.wait_budget(T0), 30s);
  EXPECT_EQ(a.apply(std::nullopt, Keys{"k1", "k2"}, T0), (Keys{"k1", "k2"}));
  // 80 of the 90 seconds are used, so the remaining 10 apply instead of the 30 second cap.
  EXPECT_EQ(a.wait_budget(T0 + 80s), 10s);
  EXPECT_EQ(a.wait_budget(T0 + 100s), 0s);
  EXPECT_EQ(a.expire(T0 + 89s), (Keys{"k1", "k2"}));
  EXPECT_EQ(a.expire(T0 - 5s), (Keys{"k1", "k2"})) << "a time before the success counts as none passed";
  EXPECT_EQ(a.expire(T0 + 90s), Keys{});
  EXPECT_FALSE(a.last_success());
}

TEST(AuthorityRefresh, UnconfirmedListsOnlyNarrowAndRejectionsEmpty) {
  struct Case {
    const char* name;
    HeartbeatOutcome hb;
    FetchOutcome fetch;
    Keys want;
  };
  // Every case starts from a confirmed k1 and k2. The unconfirmed k9 is not added, and the
  // transient fetch keeps both keys because 10 s is within their lifetime.
  const Case cases[] = {
      {"transient heartbeat narrows", RefreshError::Transient, Keys{"k2", "k9"}, Keys{"k2"}},
      {"rejected heartbeat empties", RefreshError::Rejected, Keys{"k1", "k2"}, Keys{}},
      {"rejected fetch empties", std::nullopt, RefreshError::Rejected, Keys{}},
      {"transient fetch keeps", std::nullopt, RefreshError::Transient, Keys{"k1", "k2"}},
  };
  for (const auto& c : cases) {
    AuthorityRefresh a;
    a.apply(std::nullopt, Keys{"k1", "k2"}, T0);
    EXPECT_EQ(a.apply(c.hb, c.fetch, T0 + 10s), c.want) << c.name;
  }
  AuthorityRefresh fresh;
  EXPECT_EQ(fresh.apply(RefreshError::Transient, Keys{"k1"}, T0), Keys{}) << "an empty cache stays empty";
}

TEST(AuthorityRefresh, ListBeforeHeartbeatNarrowsFirstThenAppliesInFull) {
  AuthorityRefresh a;
  a.apply(std::nullopt, Keys{"old", "both"}, std::chrono::steady_clock::now());
  std::vector<Keys> calls;
  // The sleep makes the list arrive first, so the new key is held back until the heartbeat
  // confirms it.
  a.refresh(
      [] {
        std::this_thread::sleep_for(100ms);
        return HeartbeatOutcome{};
      },
      [] {
        return FetchOutcome(Keys{"both", "new"});
      },
      [&](Keys k) { calls.push_back(std::move(k)); });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], Keys{"both"});
  EXPECT_EQ(calls[1], (Keys{"both", "new"}));
}

TEST(AuthorityRefresh, DeadlineDropsTheRequestsAndExpiresTheKeys) {
  AuthorityRefresh a;
  const auto start = std::chrono::steady_clock::now();
  // At 89 s the keys are still valid when the cycle starts; the deadline 1.1 s later puts them at
  // 90.1 s, before either request answers at 1.5 s.
  a.apply(std::nullopt, Keys{"k"}, start - 89s);
  std::vector<Keys> calls;
  a.refresh_until(
      [] {
        std::this_thread::sleep_for(1500ms);
        return HeartbeatOutcome{};
      },
      [] {
        std::this_thread::sleep_for(1500ms);
        return FetchOutcome(Keys{"k"});
      },
      [&](Keys k) { calls.push_back(std::move(k)); }, start + 1100ms, start);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], Keys{});
}

TEST(AuthorityRefresh, PolicyChangeMidCycleBlocksEveryLaterListAndEmptiesTheCache) {
  AuthorityRefresh a;
  int reads = 0;
  std::vector<Keys> calls;
  // The policy is read once per callback. The first read gives the expected false and the second
  // gives true, so the list confirmed by then is withheld and the cache is emptied after the
  // cycle.
  a.refresh_with_policy<bool>([] { return HeartbeatOutcome{}; },
                              [] {
                                std::this_thread::sleep_for(50ms);
                                return FetchOutcome(Keys{"k"});
                              },
                              false, [&] { return ++reads > 1; }, [&](Keys k) { calls.push_back(std::move(k)); });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], Keys{});
  EXPECT_TRUE(a.keys().empty());
  EXPECT_FALSE(a.last_success());
}

TEST(AuthorityRefresh, AStopEndsACycleAtOnceWithoutAnotherCallback) {
  AuthorityRefresh a;
  a.apply(std::nullopt, Keys{"k1"}, std::chrono::steady_clock::now());
  // The request threads outlive the cycle, so they share ownership of the flag instead of
  // referring to a local.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto slow = [release] {
    while (!release->load()) std::this_thread::sleep_for(5ms);
  };
  std::stop_source stop;
  int calls = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  a.refresh(
      [slow]() -> HeartbeatOutcome {
        slow();
        return std::nullopt;
      },
      [slow]() -> FetchOutcome {
        slow();
        return Keys{};
      },
      [&](Keys) { ++calls; }, stop.get_token());
  stopper.join();
  // A fresh success gives the cycle nearly 30 s to wait, so ending within 10 s shows that the stop
  // request woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the cycle waited for its deadline";
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(a.keys(), Keys{"k1"});
  // Lets the two abandoned request threads leave their loops.
  release->store(true);
}

}  // namespace
}  // namespace mesh_ssh

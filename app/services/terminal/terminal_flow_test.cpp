/*
 * Checks gates alone first, then through the registry and the Registration guard. The blocking
 * cases run a waiter on a second thread and give it 2 s to return, well under the 10 s pause
 * limit, so a pass shows that the resume woke it and not the timeout.
 */
#include "app/services/terminal/terminal_flow.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kt {
namespace {

using namespace std::chrono_literals;

TEST(FlowGate, OpenGateWaitReturnsAtOnceAndCopiesAreOneGate) {
  FlowGate g;
  FlowGate copy = g;
  EXPECT_EQ(g, copy);
  EXPECT_FALSE(g == FlowGate());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(g.wait_while_paused_blocking());
  // The deadline lies 10 s ahead, so the 1 s bound below proves that an open gate never sleeps.
  EXPECT_FALSE(g.wait_while_paused_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  copy.set_paused(true);
  EXPECT_TRUE(g.paused());
}

TEST(FlowGate, ResumeWakesBlockingWaiterAndTimeoutReportsStillPaused) {
  FlowGate g;
  g.set_paused(true);
  EXPECT_TRUE(g.wait_while_paused_blocking_for(30ms));
  // A timeout only reports; the gate stays paused until someone resumes it.
  EXPECT_TRUE(g.paused());

  auto waiter = std::async(std::launch::async, [g] { return g.wait_while_paused_blocking(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
  g.set_paused(false);
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

TEST(FlowGate, WakersFireOnResumeOnlyAndStopWhenDropped) {
  FlowGate g;
  std::atomic<int> woke{0};
  {
    // Declared after woke and inside the block, so the callback is unregistered at the brace while
    // the counter it refers to still lives.
    auto w = g.on_resume([&] { ++woke; });
    g.set_paused(true);
    EXPECT_EQ(woke, 0);  // a pause wakes nobody
    g.set_paused(false);
    EXPECT_EQ(woke, 1);
  }
  g.set_paused(true);
  g.set_paused(false);
  EXPECT_EQ(woke, 1);
}

TEST(TerminalFlow, SetPausedReachesRegisteredGateAndIgnoresUnknownIds) {
  TerminalFlow flow;
  FlowGate g = flow.register_gate("s1");
  flow.set_paused("nope", true);
  EXPECT_FALSE(g.paused());
  flow.set_paused("s1", true);
  EXPECT_TRUE(g.paused());
  flow.set_paused("s1", true);
  EXPECT_TRUE(g.paused());
  // Pauses do not nest: one resume undoes the two before it.
  flow.set_paused("s1", false);
  EXPECT_FALSE(g.paused());
}

TEST(TerminalFlow, SecondRegistrationInheritsPauseAndWakesFirstReader) {
  TerminalFlow flow;
  FlowGate first = flow.register_gate("s");
  flow.set_paused("s", true);
  auto waiter = std::async(std::launch::async, [first] { return first.wait_while_paused_blocking(); });
  std::this_thread::sleep_for(10ms);

  // Replacing the entry copies the pause to the second gate and opens the first, which ends the
  // waiter's sleep.
  FlowGate second = flow.register_gate("s");
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(first.paused());
  EXPECT_TRUE(second.paused());

  // The old reader ending must not take the new reader's entry with it.
  flow.unregister_gate("s", first);
  ASSERT_TRUE(flow.find("s"));
  EXPECT_EQ(*flow.find("s"), second);
  flow.unregister_gate("s", second);
  EXPECT_FALSE(flow.find("s"));
  EXPECT_FALSE(second.paused());  // resumed on the way out
}

TEST(TerminalFlow, ResumeAllCountsOnlyPausedGates) {
  TerminalFlow flow;
  FlowGate a = flow.register_gate("a");
  FlowGate b = flow.register_gate("b");
  // The returned handle is dropped, but the registry's copy keeps this gate. It is never paused,
  // so the count below is 2 of 3.
  flow.register_gate("c");
  EXPECT_EQ(flow.resume_all(), 0u);
  a.set_paused(true);
  b.set_paused(true);
  EXPECT_EQ(flow.resume_all(), 2u);
  EXPECT_FALSE(a.paused());
  EXPECT_FALSE(b.paused());
}

TEST(TerminalFlow, RegistrationWithoutRegistryIsPrivateAndResumedAtEnd) {
  FlowGate kept;
  {
    terminal_flow::Registration reg(nullptr, "x");
    // The copy shares the guard's gate and outlives it, which makes the resume in the destructor
    // visible.
    kept = reg.gate();
    kept.set_paused(true);
  }
  EXPECT_FALSE(kept.paused());

  auto flow = std::make_shared<TerminalFlow>();
  {
    terminal_flow::Registration reg(flow, "y");
    EXPECT_TRUE(flow->find("y"));
  }
  EXPECT_FALSE(flow->find("y"));
}

}  // namespace
}  // namespace kt

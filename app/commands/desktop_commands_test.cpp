/*
 * Drives renderer_heartbeat through the dispatcher and checks what reaches the watchdog: its
 * counters, its recovery state and its exact log lines. The fixture shares one watchdog and one
 * hand-moved clock between the test and the command, so every age and delay in the expected text
 * follows from the clock steps taken in the test. Most tests start capturing the log before the
 * first beat, because that beat writes a line of its own.
 */
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/desktop/renderer_watchdog.hpp"
#include "testing/support/fake_desktop.hpp"
#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

using Lines = std::vector<std::string>;

// A complete record with all seven fields. The tests for malformed input start from it and spoil
// one field at a time.
Json diagnostics() {
  return {{"visibility", "visible"}, {"readyState", "complete"}, {"rootChildren", 3},    {"rootWidth", 1200},
          {"rootHeight", 800},       {"viewportWidth", 1200},    {"viewportHeight", 800}};
}

// The member order matters: the shell is built from the desktop, the watchdog from the clock, and
// the dispatcher from the state and the shell, so each must come after what it uses.
struct Heartbeat : ::testing::Test {
  testing::FakeDesktop desktop;
  testing::FakeDesktopShell shell{desktop};
  AppState state;
  ManualClock clock;
  std::shared_ptr<RendererWatchdog> watchdog = std::make_shared<RendererWatchdog>(clock);
  Dispatcher d{state, shell};
  Heartbeat() {
    register_desktop_commands(d);
    // Hands over the same watchdog the tests inspect. Without it the command would still answer
    // null, but nothing would be recorded.
    d.set_managed(nullptr, nullptr, watchdog);
  }
  CommandReply beat(Json args) { return d.call_sync("renderer_heartbeat", std::move(args)); }
};

// An absent source and a null source both count as timer beats, which makes two. The boot beat
// raises neither counter, and the probe beat raises its own. The last beat is at 11500 ms, the sum
// of the 1500 ms and 10 s steps.
TEST_F(Heartbeat, NoArgumentsIsATimerBeatAndOnlyTheFirstBeatIsLogged) {
  testing::LogCapture logs;
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(*beat(Json::object()), nullptr);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(*beat({{"source", nullptr}}), nullptr);
  EXPECT_EQ(*beat({{"source", "boot"}}), nullptr);
  EXPECT_EQ(*beat({{"source", "probe"}}), nullptr);
  EXPECT_EQ(watchdog->timer_beats(), 2u);
  EXPECT_EQ(watchdog->probe_beats(), 1u);
  EXPECT_EQ(watchdog->last_beat_ms(), 11500u);
  EXPECT_EQ(logs.lines(), Lines{"INFO [RendererWatchdog] first beat source:timer"});
}

// Answers to a focus probe are only written to the log: they neither arm the watchdog nor raise a
// counter, even when they carry full diagnostics.
TEST_F(Heartbeat, FocusProbeAnswersAreLoggedButNeverCounted) {
  testing::LogCapture logs;
  for (const char* source : {"focus_probe", "focus_frame"})
    EXPECT_EQ(*beat({{"source", source}, {"diagnostics", diagnostics()}}), nullptr);
  EXPECT_FALSE(watchdog->armed());
  EXPECT_EQ(watchdog->timer_beats() + watchdog->probe_beats(), 0u);
  EXPECT_EQ(logs.lines(), (Lines{"INFO [RendererWatchdog] page response source:focus_probe visibility:visible "
                                 "ready_state:complete root_children:3 root_width:1200 root_height:800 "
                                 "viewport_width:1200 viewport_height:800",
                                 "INFO [RendererWatchdog] page response source:focus_frame visibility:visible "
                                 "ready_state:complete root_children:3 root_width:1200 root_height:800 "
                                 "viewport_width:1200 viewport_height:800"}));
}

TEST_F(Heartbeat, MalformedArgumentsAreRefusedAndNotCounted) {
  Json no_height = diagnostics();
  no_height.erase("viewportHeight");
  Json negative_children = diagnostics();
  negative_children["rootChildren"] = -1;
  // Four ways to be wrong: a missing field, a negative count, a source that is not text, and
  // diagnostics that are not an object. Each has to be refused before the beat is recorded, which
  // the unarmed watchdog confirms at the end.
  for (const Json& args : {Json{{"diagnostics", no_height}}, Json{{"diagnostics", negative_children}},
                           Json{{"source", 5}}, Json{{"diagnostics", "visible"}}}) {
    auto r = beat(args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_TRUE(r.error().get<std::string>().starts_with("invalid args `")) << r.error().dump();
  }
  EXPECT_EQ(beat({{"diagnostics", no_height}}).error(),
            "invalid args `diagnostics` for command `renderer_heartbeat`: missing field `viewportHeight`");
  EXPECT_FALSE(watchdog->armed());
}

// The delay in the log runs from the reload and not from the last beat, so it reads 2345 and not
// 202345. The boot beat ends the wait, and the timer beat after it adds no second recovery line.
TEST_F(Heartbeat, FirstBeatAfterAReloadReportsTheRecovery) {
  testing::LogCapture logs;
  ASSERT_TRUE(beat({{"source", "timer"}}));
  clock.advance(std::chrono::seconds(200));
  EXPECT_EQ(watchdog->note_reload_issued(), 1u);
  EXPECT_TRUE(watchdog->awaiting_recovery());
  clock.advance(std::chrono::milliseconds(2345));
  ASSERT_TRUE(beat({{"source", "boot"}}));
  ASSERT_TRUE(beat({{"source", "timer"}}));
  EXPECT_FALSE(watchdog->awaiting_recovery());
  EXPECT_EQ(logs.lines(), (Lines{"INFO [RendererWatchdog] first beat source:timer",
                                 "WARN [RendererWatchdog] renderer recovered after reload after_ms:2345 "
                                 "source:boot reloads:1"}));
}

TEST_F(Heartbeat, FocusProbeIsHandedToThePageAndChangesNothing) {
  testing::LogCapture logs;
  std::string script;
  desktop.on_script = [&](const std::string& s) { script = s; };
  // Probes before any beat has arrived, so the log has no age to give and says "never". The second
  // probe comes 4200 ms after the timer beat and reports that age.
  watchdog->probe_on_focus(desktop);
  ASSERT_TRUE(beat({{"source", "timer"}}));
  clock.advance(std::chrono::milliseconds(4200));
  // Makes the desktop refuse the next script. The probe is still logged as issued, followed by a
  // warning with this text, and the timer count stays at 1.
  desktop.refuse = "view gone";
  watchdog->probe_on_focus(desktop);
  EXPECT_NE(script.find("'renderer_heartbeat'"), std::string::npos);
  EXPECT_NE(script.find("report('focus_probe')"), std::string::npos);
  EXPECT_NE(script.find("requestAnimationFrame"), std::string::npos);
  EXPECT_EQ(watchdog->timer_beats(), 1u);
  EXPECT_EQ(logs.lines(), (Lines{"INFO [RendererWatchdog] focus probe issued beat_age_ms:never timer_beats:0 "
                                 "probe_beats:0",
                                 "INFO [RendererWatchdog] first beat source:timer",
                                 "INFO [RendererWatchdog] focus probe issued beat_age_ms:4200 timer_beats:1 "
                                 "probe_beats:0",
                                 "WARN [RendererWatchdog] focus probe eval failed err:view gone"}));
}

}  // namespace
}  // namespace kt

/*
 * Checks the tray menu, the clicks on it and the tray notices against recording fakes, so each
 * expectation compares the exact labels, images, calls or log lines produced. The menu tests drive
 * TrayController directly and read back what the fake icon was given. The notice tests put the
 * manager on a hand-moved clock: a pulse runs on another thread and sleeps on that clock, so a
 * test waits until it sleeps, advances the clock by one frame and waits for the next image. Waits
 * on the pulse are bounded, so a stuck pulse ends in a failed expectation and not in a hang.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/services/desktop/tray_menu.hpp"
#include "app/services/desktop/tray_notification.hpp"
#include "testing/support/fake_desktop.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/recording_tray.hpp"

namespace kt::tray {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using testing::RecordingTray;
using testing::TrayShell;

// Flattens a menu into comparable text: a separator becomes "---", an item "id|label", with
// "|disabled" added when it cannot be clicked.
Lines labels(const std::vector<TrayMenuItem>& menu) {
  Lines out;
  for (const auto& i : menu) out.push_back(i.separator ? "---" : i.id + "|" + i.label + (i.enabled ? "" : "|disabled"));
  return out;
}

// The order of the members matters: the shell is built from the desktop, icon and sink above it,
// and the controller from the shell, so each must be constructed before its user and destroyed
// after it.
struct TrayMenu : ::testing::Test {
  testing::FakeDesktop desktop;
  RecordingTray icon;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  TrayShell shell{desktop, icon, sink};
  int installs = 0;
  TrayController tray{shell, "0.4.1412", [this] { ++installs; }};
};

TEST_F(TrayMenu, StartsWithoutTheInstallItem) {
  testing::LogCapture logs;
  ASSERT_TRUE(tray.create_tray());
  EXPECT_EQ(labels(icon.menu()), (Lines{"open|Open", "feedback|Send Feedback...", "---",
                                        "version|Version 0.4.1412|disabled", "---", "quit|Quit"}));
  EXPECT_EQ(icon.icons(), Lines{"kestrune-tray-normal"});
  EXPECT_TRUE(logs.contains("INFO [Tray] created"));
  icon.present = false;
  // Without an indicator host the creation fails with a readable error and does not throw.
  EXPECT_EQ(tray.create_tray().error().message, "no indicator host on the session bus");
}

TEST_F(TrayMenu, UpdatePushesShowTheInstallItemOnceReadyAndSkipRepeats) {
  testing::LogCapture logs;
  ASSERT_TRUE(tray.create_tray());
  tray.update_tray_for_update(true, false, "0.5.0");
  // An update that is known but not yet downloaded leaves the menu at its six basic entries.
  EXPECT_EQ(labels(icon.menu()).size(), 6u);
  tray.update_tray_for_update(true, true, "0.5.0");
  EXPECT_EQ(labels(icon.menu()),
            (Lines{"open|Open", "feedback|Send Feedback...", "---", "version|Version 0.4.1412|disabled",
                   "install_update|Restart to install v0.5.0", "---", "quit|Quit"}));
  tray.update_tray_for_update(true, true, "0.5.0");
  // The repeated push must not set the menu again. The three pushes further down each change the
  // state, which takes the count from 2 to 5.
  EXPECT_EQ(icon.menu_sets(), 2);
  EXPECT_TRUE(logs.contains("DEBUG [Tray] update_tray_for_update skipped unchanged phase:install_ready version:0.5.0"));
  EXPECT_TRUE(
      logs.contains("INFO [Tray] update_tray_for_update phase:install_ready has_update:true downloaded:true "
                    "version:0.5.0 show_install_item:true"));
  EXPECT_TRUE(logs.contains("INFO [Tray] update_tray_for_update applied phase:install_ready version:0.5.0"));

  // Ready without a version: no item; a failed install clears "downloaded".
  tray.update_tray_for_update(true, true, std::nullopt);
  EXPECT_EQ(labels(icon.menu()).size(), 6u);
  EXPECT_TRUE(logs.contains("INFO [Tray] update_tray_for_update applied phase:install_ready version:none"));
  tray.update_tray_for_update(true, true, "0.5.0");
  tray.update_tray_for_update(true, false, "0.5.0");
  EXPECT_EQ(labels(icon.menu()).size(), 6u);
  EXPECT_EQ(icon.menu_sets(), 5);
}

// A push that finds no tray must not be remembered as applied: the second push is identical, and
// it would otherwise be skipped as unchanged and never reach the menu.
TEST_F(TrayMenu, AMissingTrayIsTriedAgainOnTheNextPush) {
  testing::LogCapture logs;
  icon.present = false;
  tray.update_tray_for_update(true, true, "0.5.0");
  EXPECT_TRUE(logs.contains("WARN [Tray] update_tray_for_update tray_found:false phase:install_ready"));
  icon.present = true;
  tray.update_tray_for_update(true, true, "0.5.0");
  EXPECT_EQ(icon.menu_sets(), 1);
}

TEST_F(TrayMenu, ItemsAndClicks) {
  testing::LogCapture logs;
  ASSERT_TRUE(tray.create_tray());
  icon.menu_cb("open");
  EXPECT_EQ(desktop.calls(), (Lines{"show", "focus", "unminimize"}));
  desktop.calls();
  icon.menu_cb("feedback");
  EXPECT_EQ(sink->events("app:open-feedback").size(), 1u);
  icon.menu_cb("install_update");
  EXPECT_EQ(installs, 1);
  // The version item is only a label, so its id has no action and ends in the warning for
  // unhandled ids.
  icon.menu_cb("version");
  EXPECT_TRUE(logs.contains("WARN [Tray] menu_event unhandled id:version"));
  icon.menu_cb("quit");
  EXPECT_EQ(shell.exits, std::vector<int>{0});

  // Marks where the calls of the menu clicks end, so that those of the icon events can be compared
  // alone. The right click and the pointer entering must add none.
  const auto before = desktop.calls().size();
  icon.icon_cb({TrayPointer::Click, TrayButton::Right});
  icon.icon_cb({TrayPointer::Enter, TrayButton::Left});
  EXPECT_EQ(desktop.calls().size(), before);
  icon.icon_cb({TrayPointer::DoubleClick, TrayButton::Left});
  auto calls = desktop.calls();
  EXPECT_EQ(Lines(calls.begin() + static_cast<long>(before), calls.end()),
            (Lines{"always_on_top:false", "show", "unminimize", "focus"}));
  EXPECT_TRUE(logs.contains("INFO [Tray] left-click — showing main window"));

  // With no window to show the form in, the click emits nothing: the event count stays at the 1
  // from the earlier click.
  desktop.window = false;
  icon.menu_cb("feedback");
  EXPECT_EQ(sink->events("app:open-feedback").size(), 1u);
  EXPECT_TRUE(logs.contains("WARN [Tray] on_feedback window_found:false"));
}

// Notices over a manual clock: the pulse sleeps on it, so tests move it frame by frame.
struct Notices : ::testing::Test {
  // The clock and icon come before the manager because it keeps a reference to the one and a raw
  // pointer to the other.
  ManualClock clock;
  RecordingTray icon;
  std::shared_ptr<TrayNotificationManager> notices = std::make_shared<TrayNotificationManager>(clock);
  Notices() { notices->attach(&icon); }
  ~Notices() override {
    // Let a running pulse end before the tray goes.
    icon.present = false;
    // Gives a pulse time to reach its sleep before the clock jumps, since a sleep begun after the
    // jump would wait for a further one. Without a pulse this gives up after about 100 ms.
    for (int i = 0; i < 100 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    clock.advance(1s);
    for (int i = 0; i < 200 && clock.sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  }
  // Plays n frames of a running pulse.
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      for (int w = 0; w < 2000 && clock.sleepers() == 0; ++w) std::this_thread::sleep_for(1ms);
      // Counted before the clock moves; counted afterwards, the new image might already be
      // included and the loop below would wait for one more.
      auto shown = icon.icons().size();
      clock.advance(180ms);
      for (int w = 0; w < 2000 && icon.icons().size() == shown; ++w) std::this_thread::sleep_for(1ms);
    }
  }
};

// The notices are not animated, so each winner shows its resting image at once and no frames need
// to be played.
TEST_F(Notices, TheHighestLevelWinsAndRemovingItBringsBackTheNext) {
  notices->add_notification("updater.new_version", NotificationLevel::Info, "新版本可用", "v0.5.0 已发布", false);
  // Creation times are whole seconds, so a full second between the adds is what makes "newer"
  // decidable.
  clock.advance(1s);
  notices->add_notification("disk", NotificationLevel::Warning, "Disk", std::nullopt, false);
  clock.advance(1s);
  notices->add_notification("other", NotificationLevel::Info, "Later info", std::nullopt, false);
  EXPECT_EQ(notices->displayed_id(), "disk");
  // Without a message the tooltip is the title alone; with one, the two are joined by a line
  // break, as further down.
  EXPECT_EQ(icon.tooltip(), "Disk");
  EXPECT_EQ(icon.icons().back(), "kestrune-tray-2-0");
  notices->remove_notification("disk");
  // Both notices left are Info, so age decides: the one added at second 2 beats the one added at
  // second 0.
  EXPECT_EQ(notices->displayed_id(), "other");
  notices->remove_notification("other");
  EXPECT_EQ(icon.tooltip(), "新版本可用\nv0.5.0 已发布");
  EXPECT_EQ(icon.icons().back(), "kestrune-tray-1-0");
  testing::LogCapture logs;
  notices->remove_notification("nope");
  // Removing an unknown id is harmless: it leaves this single log line and no change of display.
  EXPECT_EQ(logs.lines(), Lines{"INFO [TrayNotif] remove id:nope found:false"});
  notices->remove_notification("updater.new_version");
  EXPECT_EQ(notices->displayed_id(), std::nullopt);
  EXPECT_EQ(icon.tooltip(), "KesTerminal");
  EXPECT_EQ(icon.icons().back(), "kestrune-tray-normal");
}

TEST_F(Notices, ThePulsePlaysFortyEightFramesThenRests) {
  testing::LogCapture logs;
  notices->add_notification("updater.ready_to_install", NotificationLevel::Info, "点击升级", "新版本已下载完成");
  // 48 ticks play the frames and the 49th puts the badge to rest. With the image drawn by the add
  // itself that makes 50 images.
  frames(49);
  const auto shown = icon.icons();
  ASSERT_EQ(shown.size(), 1u + 48u + 1u);
  Lines expect{"kestrune-tray-1-0"};
  // One cycle is 16 frames, up to image 8 and back, so 48 frames are three cycles. Frame 8 shows
  // image 8, frame 17 image 1 and frame 48 image 0, which is why the resting image after it
  // repeats the last one.
  const int pulse[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 7, 6, 5, 4, 3, 2, 1};
  for (int f = 1; f <= 48; ++f) expect.push_back("kestrune-tray-1-" + std::to_string(pulse[f % 16]));
  expect.push_back("kestrune-tray-1-0");
  EXPECT_EQ(shown, expect);
  // The worker logs this after drawing the last image, so the line may arrive a little later than
  // the image the test waited for.
  EXPECT_TRUE(logs.wait_for("[TrayNotif] anim settled level:Info epoch:1 frames_played:48"));
  EXPECT_EQ(icon.tooltip(), "点击升级\n新版本已下载完成");
}

TEST_F(Notices, AnIdenticalAddKeepsThePulseAndAChangedOneRestartsIt) {
  notices->add_notification("updater.new_version", NotificationLevel::Info, "新版本可用", "v0.5.0 已发布");
  frames(3);
  testing::LogCapture logs;
  notices->add_notification("updater.new_version", NotificationLevel::Info, "新版本可用", "v0.5.0 已发布");
  // The epoch is unchanged, so the running pulse goes on from its frame and does not jump back to
  // the start.
  EXPECT_EQ(notices->animation_epoch(), 1u);
  EXPECT_EQ(logs.lines(),
            Lines{"INFO [TrayNotif] add skipped duplicate_of_displayed id:updater.new_version level:Info total:1"});
  notices->add_notification("updater.new_version", NotificationLevel::Info, "新版本可用", "v0.5.1 已发布");
  // Only the message differs, yet that is enough for a new epoch, which is how the old pulse
  // learns that it has been replaced.
  EXPECT_EQ(notices->animation_epoch(), 2u);
  EXPECT_EQ(icon.tooltip(), "新版本可用\nv0.5.1 已发布");
  frames(1);
  // The superseded pulse ended at its tick; the new one starts again at image 1.
  EXPECT_TRUE(logs.wait_for("[TrayNotif] anim exit superseded epoch:1"));
  // Frame numbers wrap at 16: 17 gives image 1, while 8 is the peak of the cycle.
  EXPECT_EQ(frame_for(NotificationLevel::Warning, 17).name, "kestrune-tray-2-1");
  EXPECT_EQ(frame_for(NotificationLevel::Error, 8).name, "kestrune-tray-3-8");
}

}  // namespace
}  // namespace kt::tray

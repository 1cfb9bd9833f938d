#include "app/main/update_wiring.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/services/desktop/tray_menu.hpp"
#include "app/services/desktop/tray_notification.hpp"
#include "app/services/update/updater.hpp"
#include "kt/runtime/once_slot.hpp"
#include "testing/support/recording_tray.hpp"

namespace kt {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

Lines item_ids(const std::vector<TrayMenuItem>& menu) {
  Lines out;
  for (const auto& i : menu)
    if (!i.separator) out.push_back(i.id);
  return out;
}

// The updater is built before the shell: its menu pushes wait for the menu, its notices reach
// the tray as soon as it is attached.
TEST(UpdateTrayHooks, MenuStateAndNoticesReachTheTray) {
  testing::FakeDesktop desktop;
  testing::RecordingTray icon;
  testing::TrayShell shell{desktop, icon, std::make_shared<testing::RecordingSink>()};
  auto slot = std::make_shared<OnceSlot<tray::TrayController>>();
  // A pulse of one short frame, so it has ended before the tray goes.
  auto notices = std::make_shared<tray::TrayNotificationManager>(kt::clock(), tray::PulseTiming{1ms, 1});
  UpdateTrayHooks hooks = update_tray_hooks(slot, notices);

  hooks.update_menu(true, true, "0.5.0");  // no menu yet: nothing to draw, nothing breaks

  auto menu = std::make_shared<tray::TrayController>(shell, "0.4.1");
  ASSERT_TRUE(menu->create_tray());
  slot->set(menu);
  notices->attach(&icon);

  hooks.update_menu(true, true, "0.5.0");
  EXPECT_EQ(item_ids(icon.menu()), (Lines{"open", "feedback", "version", "install_update", "quit"}));
  hooks.update_menu(true, false, "0.5.0");
  EXPECT_EQ(item_ids(icon.menu()), (Lines{"open", "feedback", "version", "quit"}));

  hooks.add_notification("updater.new_version", "新版本可用", "v0.5.0 已发布");
  EXPECT_EQ(notices->displayed_id(), "updater.new_version");
  EXPECT_EQ(icon.tooltip(), "新版本可用\nv0.5.0 已发布");
  hooks.remove_notification("updater.new_version");
  hooks.add_notification("updater.ready_to_install", "点击升级", "新版本已下载完成");
  EXPECT_EQ(notices->displayed_id(), "updater.ready_to_install");
  EXPECT_EQ(icon.tooltip(), "点击升级\n新版本已下载完成");
  icon.present = false;
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace kt

/*
 * Runs the window commands against a fake desktop that records window requests as text, such as
 * "always_on_top:true", and can be told to refuse, to have no window or to fail a focus query. The
 * tests then compare the recorded calls, the log lines and the replies. Shortcut tests register
 * through update_global_shortcut and fire the stored handler by hand, so the toggle code runs
 * without a real key press.
 */
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "testing/support/fake_desktop.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/recording_tray.hpp"

namespace kt {
namespace {

using Calls = std::vector<std::string>;

// The shell is built from the desktop, and the dispatcher from the state and the shell, so the
// declaration order matters.
struct WindowCommands : ::testing::Test {
  testing::FakeDesktop desktop;
  testing::FakeDesktopShell shell{desktop};
  AppState state;
  Dispatcher d{state, shell};
  WindowCommands() { register_desktop_commands(d); }
  CommandReply call(std::string_view name, Json args) { return d.call_sync(name, std::move(args)); }
};

TEST_F(WindowCommands, AlwaysOnTopAppliesAndLogs) {
  testing::LogCapture logs;
  EXPECT_EQ(*call("set_always_on_top", {{"value", true}}), nullptr);
  EXPECT_EQ(desktop.calls(), Calls{"always_on_top:true"});
  // The comparison is exact: the first line is written before the request and the second after it
  // succeeded, so an extra line would fail the test too.
  EXPECT_EQ(logs.lines(),
            (Calls{"INFO [Settings] set_always_on_top value:true", "INFO [Settings] set_always_on_top ok value:true"}));
  desktop.refuse = "window is gone";
  EXPECT_EQ(call("set_always_on_top", {{"value", false}}).error(), "window is gone");
}

// The settings screen says the tray is missing unless a tray host draws the icon.
TEST(TrayAvailable, OnlyWhileATrayHostShowsTheIcon) {
  struct Case {
    bool icon, host, shown;
  };
  // An icon alone is not enough: the middle case has one but no host to draw it, and must give
  // false. The objects are built afresh for each case, so nothing carries over.
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, false, false}}) {
    testing::FakeDesktop desktop;
    testing::RecordingTray tray;
    tray.present = c.icon;
    tray.host = c.host;
    testing::TrayShell shell{desktop, tray, std::make_shared<testing::RecordingSink>()};
    AppState state;
    Dispatcher d{state, shell};
    register_desktop_commands(d);
    EXPECT_EQ(*d.call_sync("tray_available", Json::object()), c.shown) << c.icon << c.host;
  }
  // A shell without a tray at all.
  testing::FakeDesktop desktop;
  testing::FakeDesktopShell bare{desktop};
  AppState state;
  Dispatcher d{state, bare};
  register_desktop_commands(d);
  EXPECT_EQ(*d.call_sync("tray_available", Json::object()), false);
}

TEST_F(WindowCommands, ThemeMapsModesExactly) {
  for (const auto& [mode, expect] : std::vector<std::pair<std::string, std::string>>{{"light", "theme:light"},
                                                                                     {"dark", "theme:dark"},
                                                                                     {"Dark", "theme:none"},
                                                                                     {"system", "theme:none"},
                                                                                     {"", "theme:none"}}) {
    ASSERT_TRUE(call("set_native_theme", {{"mode", mode}}));
    // calls() grows across the loop, so back() picks the request just made.
    EXPECT_EQ(desktop.calls().back(), expect) << mode;
  }
  desktop.refuse = "no theme";
  EXPECT_EQ(call("set_native_theme", {{"mode", "dark"}}).error(), "no theme");
}

TEST_F(WindowCommands, WithoutAMainWindowTheyWarnAndSucceed) {
  desktop.window = false;
  testing::LogCapture logs;
  EXPECT_EQ(*call("set_always_on_top", {{"value", true}}), nullptr);
  EXPECT_EQ(*call("set_native_theme", {{"mode", "dark"}}), nullptr);
  EXPECT_TRUE(logs.contains("WARN [Settings] set_always_on_top \u2014 main window not found"));
  EXPECT_TRUE(logs.contains("WARN [Settings] set_native_theme \u2014 main window not found"));
  // The early return for an absent window skips the "ok" line, although the reply is the same
  // null.
  EXPECT_FALSE(logs.contains("INFO [Settings] set_always_on_top ok value:true"));
  // Registering a shortcut needs no main window, so it succeeds even now.
  ASSERT_TRUE(call("update_global_shortcut", {{"shortcut", "Ctrl+Shift+Space"}}));
  desktop.fire(ShortcutState::Pressed);  // the handler finds no window and does nothing
  EXPECT_TRUE(desktop.calls().empty());
}

TEST_F(WindowCommands, ShortcutReplacesDisablesAndRefuses) {
  testing::LogCapture logs;
  ASSERT_TRUE(call("update_global_shortcut", {{"shortcut", "Ctrl+Shift+Space"}}));
  EXPECT_EQ(desktop.registered(), (Accelerator{Accelerator::Control | Accelerator::Shift, "space"}));
  EXPECT_TRUE(logs.contains("INFO [Settings] Global shortcut updated shortcut:Ctrl+Shift+Space"));
  // The same text twice: the first registration goes before the second is made.
  ASSERT_TRUE(call("update_global_shortcut", {{"shortcut", "Ctrl+Shift+Space"}}));

  // The inner message names the key that failed, 'Nope', and the outer one the whole text,
  // 'Ctrl+Nope'.
  EXPECT_EQ(call("update_global_shortcut", {{"shortcut", "Ctrl+Nope"}}).error(),
            "Failed to register shortcut 'Ctrl+Nope': unknown key 'Nope'");
  EXPECT_FALSE(desktop.registered()) << "not even the previous one stays";

  // A shortcut has to be registered first, or the check after the empty text would prove nothing.
  ASSERT_TRUE(call("update_global_shortcut", {{"shortcut", "Alt+K"}}));
  EXPECT_EQ(*call("update_global_shortcut", {{"shortcut", ""}}), nullptr);
  EXPECT_FALSE(desktop.registered());
  EXPECT_TRUE(logs.contains("INFO [Settings] Global shortcut disabled"));

  desktop.register_error = "grab refused: BadAccess";
  EXPECT_EQ(call("update_global_shortcut", {{"shortcut", "Alt+K"}}).error(),
            "Failed to register shortcut 'Alt+K': grab refused: BadAccess");
  // register_error is still set here, so getting the unregister message proves that this step runs
  // first and ends the command.
  desktop.unregister_error = "display gone";
  EXPECT_EQ(call("update_global_shortcut", {{"shortcut", "Alt+K"}}).error(),
            "Failed to unregister shortcuts: display gone");
}

TEST_F(WindowCommands, ShortcutTogglesTheWindow) {
  ASSERT_TRUE(call("update_global_shortcut", {{"shortcut", "Ctrl+Shift+Space"}}));
  // Created after the registration, so that its log lines stay out of the exact comparison at the
  // end.
  testing::LogCapture logs;
  desktop.focused = true;
  desktop.fire(ShortcutState::Pressed);
  EXPECT_EQ(desktop.calls(), (Calls{"save_state", "hide"}));
  desktop.fire(ShortcutState::Released);
  EXPECT_EQ(desktop.calls().size(), 2u) << "a release does nothing";
  // The test does not touch focused again: hiding has left the fake desktop unfocused, so this
  // press takes the showing path. The expected list holds the calls of both presses.
  desktop.fire(ShortcutState::Pressed);
  EXPECT_EQ(desktop.calls(), (Calls{"save_state", "hide", "always_on_top:false", "unminimize", "show", "focus"}));
  EXPECT_EQ(logs.lines(), (Calls{"INFO [Toggle] Window focused \u2192 hiding",
                                 "INFO [Toggle] Window not focused \u2192 showing and focusing"}));
}

TEST_F(WindowCommands, ToggleCarriesOnPastFailures) {
  ASSERT_TRUE(call("update_global_shortcut", {{"shortcut", "F9"}}));
  desktop.focused = true;
  desktop.focus_query_fails = true;  // counts as not focused
  desktop.refuse = "refused";
  desktop.fire(ShortcutState::Pressed);
  // Each of the four requests is refused, yet the next is still made. No save_state appears, since
  // a failed focus query rules out the hiding path.
  EXPECT_EQ(desktop.calls(), (Calls{"always_on_top:false", "unminimize", "show", "focus"}));
}

}  // namespace
}  // namespace kt

/*
 * Drives the VS Code and cloud VM commands through a Dispatcher and checks the reply text and the
 * error words. The fixture points the launcher search at paths that don't exist and the user
 * directories at a temporary home, so the outcome does not depend on what the machine running the
 * test has installed.
 */
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/vscode/vscode_service.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/reply_text.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

struct VscodeCommands : ::testing::Test {
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  HeadlessShell shell{sink};
  AppState state;
  // The dispatcher is built from state and shell, so both have to be declared above it.
  Dispatcher d{state, shell};
  testing::TempDir data{"kt-vscode-cmd"};
  testing::TempDir home{"kt-vscode-cmd-home"};
  VscodeCommands() {
    VscodeOptions o;
    o.cli = vscode::CliSearch{"/nonexistent", {(data / "no-code").string()}};
    // The callback captures this and reads home when the service asks for it, so the fixture has
    // to outlast such calls.
    o.dirs = [this] { return vscode::UserDirs{home.path().string(), std::nullopt, std::nullopt}; };
    state.vscode = std::make_shared<VscodeService>(nullptr, data / "vscode-remote", o);
    register_vscode_commands(d);
  }
};

TEST_F(VscodeCommands, WithoutALauncherNothingIsWritten) {
  EXPECT_EQ(testing::reply_text_of(d, "vscode_detect_local"), R"({"installed":false,"cliPath":null,"version":null})");
  auto launch = d.call_sync("vscode_launch_remote", {{"recordId", "r1"},
                                                     {"hostKeyId", "h1"},
                                                     {"localPort", 40022},
                                                     {"username", "ubuntu"},
                                                     {"remotePath", "/srv"},
                                                     {"remotePlatform", nullptr}});
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), Json("VS Code CLI not found on this machine"));
  // The refusal must come before any write: neither the service's own directory nor .ssh in the
  // temporary home may appear.
  EXPECT_FALSE(std::filesystem::exists(data / "vscode-remote"));
  EXPECT_FALSE(std::filesystem::exists(home / ".ssh"));
}

// A launch's reply as the page receives it: the three members in declared order.
TEST(VscodeLaunchReply, MembersInDeclaredOrder) {
  VscodeLaunchResult r{"kt-vscode-3f2a", "vscode-remote://ssh-remote+kt-vscode-3f2a/srv", true};
  EXPECT_EQ(r.to_json().dump(),
            R"({"alias":"kt-vscode-3f2a","uri":"vscode-remote://ssh-remote+kt-vscode-3f2a/srv","extensionOk":true})");
}

TEST_F(VscodeCommands, StopWithoutSessionOrHostIsRefusedInWords) {
  // A lone host does not count as host params. Decoding accepts the payload, and the refusal comes
  // from the service.
  EXPECT_EQ(d.call_sync("vscode_stop_remote", {{"host", "h"}}).error(), Json("no live session and no host params"));
  // An AppState with no services filled in brings out the handlers' own error for a null pointer.
  AppState empty;
  Dispatcher bare{empty, shell};
  register_vscode_commands(bare);
  EXPECT_EQ(bare.call_sync("cloud_vm_list", Json::object()).error(), Json("Cloud VM service unavailable"));
}

}  // namespace
}  // namespace kt

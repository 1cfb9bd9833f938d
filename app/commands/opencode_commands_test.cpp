/*
 * Runs the opencode commands through a real dispatcher, first without an account and then signed
 * in. The first fixture points HOME and the service's data directory at one temporary directory,
 * so the workspace commands create and delete real directories there. The second builds on the
 * shared account fixture, puts a runtime archive in place and compares replies as text, because
 * comparing parsed values would hide the order of members.
 */
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/agent/opencode_service.hpp"
#include "testing/support/agent_fixture.hpp"
#include "testing/support/auth_test_support.hpp"
#include "testing/support/database_test_util.hpp"
#include "testing/support/fake_desktop.hpp"
#include "testing/support/reply_text.hpp"

namespace kt {
namespace {

// Members initialize in declaration order: home must exist before home_env takes its path, and
// state and shell before the dispatcher built from them. Destruction runs the other way, so
// home_env goes before the directory it names.
struct OpencodeCommands : ::testing::Test {
  dbtest::DbDir dir;
  testing::TempDir home{"kt-home"};
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  testing::FakeDesktop desktop;
  testing::FakeDesktopShell shell{desktop};
  AppState state;
  Dispatcher d{state, shell};
  OpencodeCommands() {
    state.db = dbtest::open_db(dir / "data.db");
    state.auth = AuthService::create(home / "session.json");
    OpencodeDeps deps;
    // The auth service has to be created before this line; copied earlier, the service would be
    // given an empty one.
    deps.auth = state.auth;
    deps.runtime.app_data_dir = [p = home.path()]() -> Result<std::filesystem::path> { return p; };
    state.opencode = std::make_shared<OpencodeService>(std::move(deps));
    register_all_commands(d);
  }
  CommandReply call(std::string_view name, Json args = Json::object()) { return d.call_sync(name, std::move(args)); }
};

TEST_F(OpencodeCommands, ALaunchNeedsAnAccountWhileCleanupAndWorkspacesDoNot) {
  EXPECT_EQ(call("opencode_prepare_tui", {{"sessionId", "opencode-1-abcdef"}}).error(), "Not authenticated");
  // The reply is dereferenced first, so nullptr is compared with the JSON null of a successful
  // reply and not with the reply object.
  EXPECT_EQ(*call("opencode_cleanup_session", {{"sessionId", "opencode-1-abcdef"}}), nullptr);
  // `..` contains no separator, yet it is refused, since joined to a directory it would lead out
  // of it.
  EXPECT_EQ(call("opencode_cleanup_session", {{"sessionId", ".."}}).error(),
            "io: session id is not a single path component: \"..\"");

  // The list right after this is still empty, so asking for the default path adds no workspace;
  // ensure_default below does.
  EXPECT_EQ(*call("opencode_workspace_default_path"), (home / "KesTerminal/default").string());
  EXPECT_EQ(*call("opencode_workspaces_list"), Json::array());
  auto ws = call("opencode_workspace_ensure_default");
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_EQ((*ws)["label"], "Default");
  EXPECT_EQ((*ws)["path"], (home / "KesTerminal/default").string());
  // A new workspace leaves lastUsedAt out instead of giving null; after the touch below the list
  // contains it.
  EXPECT_FALSE(ws->contains("lastUsedAt"));
  const std::string id = (*ws)["id"];
  EXPECT_EQ(*call("opencode_workspace_touch", {{"id", id}}), nullptr);
  EXPECT_EQ(*call("opencode_workspace_rename", {{"id", id}, {"label", "Home"}}), nullptr);
  auto list = *call("opencode_workspaces_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["label"], "Home");
  EXPECT_TRUE(list[0].contains("lastUsedAt"));
  EXPECT_EQ(call("opencode_workspace_backup", {{"id", "nope"}, {"destPath", "/tmp/x.zip"}}).error(),
            "workspace not found: nope");
  EXPECT_EQ(call("opencode_workspace_delete", {{"id", "nope"}, {"deleteFiles", false}}).error(),
            "workspace not found: nope");
  // deleteFiles true takes the directory too. The next check looks on disk, since the null reply
  // alone would not show that.
  EXPECT_EQ(*call("opencode_workspace_delete", {{"id", id}, {"deleteFiles", true}}), nullptr);
  EXPECT_FALSE(std::filesystem::exists(home / "KesTerminal/default"));
}

// The page gets a workspace with its members in the record's order, alone and in the list.
TEST_F(OpencodeCommands, WorkspacesReachThePageInTheirRecordsOrder) {
  const std::string path = (home / "w").string();
  const std::string made = testing::reply_text_of(d, "opencode_workspace_create", {{"label", "W"}, {"path", path}});
  // With exceptions off, bad text parses to a discarded value, so the is_object check fails and
  // prints the text instead of the test ending in a throw.
  auto parsed = Json::parse(made, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << made;
  const std::string id = parsed.value("id", "");
  // The id and the creation time are not known beforehand, so both are read from the reply and put
  // back into the expected text. What the comparison then checks is the order, the spacing and the
  // absence of further members.
  const std::string created = std::to_string(parsed.value("createdAt", 0LL));
  const std::string record =
      R"({"id":")" + id + R"(","label":"W","path":")" + path + R"(","createdAt":)" + created + "}";
  EXPECT_EQ(made, record);
  EXPECT_EQ(testing::reply_text_of(d, "opencode_workspaces_list"), "[" + record + "]");
}

// The launch parameters reach the page as the record declares them, binary first.
class SignedInLaunch : public testing::AuthFixture {
 protected:
  testing::TempDir res{"kt-res"};
  testing::TempDir home{"kt-home"};
  testing::ScopedEnv home_env{"HOME", home.path().string()};
};

TEST_F(SignedInLaunch, TheTabsLaunchParametersKeepTheirOrder) {
  // The archive lies in the resource directory, while the binary path expected below lies under
  // the app data directory.
  testing::write_runtime_archive(res / "bundled-resources.tar.gz", "1.0.0");
  sign_in();
  ASSERT_TRUE(state->paths->set_user_scoped(testing::kUser, testing::kUser));
  OpencodeDeps deps;
  deps.auth = state->auth;
  deps.paths = state->paths;
  deps.runtime.resource_dir = [p = res.path()]() -> Result<std::filesystem::path> { return p; };
  deps.runtime.app_data_dir = [p = app_data.path()]() -> Result<std::filesystem::path> { return p; };
  state->opencode = std::make_shared<OpencodeService>(std::move(deps));
  Dispatcher d{*state, *shell};
  register_all_commands(d);
  const std::string text = testing::reply_text_of(d, "opencode_prepare_tui", {{"sessionId", "opencode-3-abc"}});
  const std::string binary = (app_data / "bundled-resources/node_modules/@kestrune/kescode-linux-x64/bin/kescode").string();
  // The two ends of the text are compared and the env values between them left open, which still
  // fixes the order binaryPath, env, cwd, args.
  EXPECT_TRUE(text.starts_with(R"({"binaryPath":")" + binary + R"(","env":{)")) << text;
  EXPECT_TRUE(text.ends_with(R"(},"cwd":")" + (home / "KesTerminal/default").string() + R"(","args":[]})")) << text;
}

}  // namespace
}  // namespace kt

/*
 * Runs the editor launcher's functions against a scripted program and checks their results, their
 * log lines and the arguments they pass. A test writes files such as version.out or version.exit
 * into a temporary directory that is announced through KT_CODE_DIR, then calls detect_local,
 * ensure_remote_ssh_extension or launch_folder_uri. The arguments of each run are read back from
 * the file `calls` in the same directory, one per line, with --end-- closing a run. Script files
 * stay in force until a test rewrites or removes them, so the order of steps within a test
 * matters.
 */
#include "app/services/vscode/vscode_cli.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::vscode {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The launcher stand-in first on the search path, scripted through files in `calls`' directory.
struct Cli : ::testing::Test {
  // Declared before env, whose initializer needs the path of this directory.
  TempDir state{"kt-code-state"};
  ScopedEnv env{"KT_CODE_DIR", state.path().string()};
  CliSearch search{std::string(KT_CODE_STANDIN_DIR) + ":/usr/bin:/bin", {}};
  CliTimeouts t;
  std::string cli = std::string(KT_CODE_STANDIN_DIR) + "/code";

  void script(const std::string& name, const std::string& what, const std::string& content) {
    write_file(state / (name + "." + what), content);
  }
  // Gives an empty string while no run has been recorded, so a test can compare without checking
  // for the file first.
  std::string calls() {
    std::error_code ec;
    return std::filesystem::exists(state / "calls", ec) ? read_file(state / "calls") : std::string();
  }
};

TEST_F(Cli, SearchPathWinsOverFixedPathsAndNothingFoundIsNotInstalled) {
  TempDir fixed{"kt-code-fixed"};
  write_file(fixed / "code", "");
  EXPECT_EQ(find_cli(CliSearch{search.path_var, {(fixed / "code").string()}}), cli);
  EXPECT_EQ(find_cli(CliSearch{"/nonexistent", {(fixed / "missing").string(), (fixed / "code").string()}}),
            (fixed / "code").string())
      << "a fixed place counts as a regular file, executable or not";

  testing::LogCapture logs;
  auto none = detect_local(CliSearch{"/nonexistent", {(fixed / "missing").string()}}, t);
  EXPECT_FALSE(none.installed);
  EXPECT_FALSE(none.cli_path);
  EXPECT_FALSE(none.version);
  EXPECT_TRUE(logs.contains("INFO [VSCode] detect installed:false version:-"));
}

TEST_F(Cli, VersionIsTheFirstLineOnlyOnSuccess) {
  struct Case {
    std::optional<std::string> out;
    int exit;
    std::optional<std::string> version;
  } cases[] = {{"1.96.0\r\nabc\n", 0, "1.96.0"},
               {"  1.2  ", 0, "1.2"},
               {std::nullopt, 0, std::nullopt},
               {"\nx\n", 0, ""},
               {"1.0\n", 1, std::nullopt}};
  for (const auto& c : cases) {
    // Without this the case with no output would still see the text of the case before it.
    std::filesystem::remove(state / "version.out");
    if (c.out) script("version", "out", *c.out);
    script("version", "exit", std::to_string(c.exit));
    auto d = detect_local(search, t);
    EXPECT_TRUE(d.installed);
    EXPECT_EQ(d.cli_path, cli);
    EXPECT_EQ(d.version, c.version) << c.out.value_or("(none)");
  }
  // The record is not cleared between the cases, so only its beginning is compared.
  EXPECT_TRUE(calls().starts_with("--version\n--end--\n"));
}

TEST_F(Cli, HungLauncherIsStoppedAtItsLimit) {
  script("version", "hang", "30");
  script("version", "out", "1.0\n");
  // The scripted hang of 30 s far outlives this limit; the 10 s bound below proves the stop while
  // leaving room for a slow machine. In whole seconds 300 ms reads as the "0s" of the log line.
  t.version = 300ms;
  testing::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto d = detect_local(search, t);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(d.installed);
  EXPECT_FALSE(d.version);
  EXPECT_TRUE(logs.contains("WARN [VSCode] code CLI still running after 0s args:[\"--version\"] (stopped)"));
}

TEST_F(Cli, ExtensionIsCheckedAndInstalledWhenMissing) {
  // The id is found despite its upper-case letters and the spaces around it.
  script("list-extensions", "out", "ms-python.python\n  MS-VSCODE-REMOTE.remote-ssh  \n");
  EXPECT_EQ(ensure_remote_ssh_extension(cli, t), Result<bool>(true));
  EXPECT_EQ(calls(), "--list-extensions\n--end--\n") << "nothing installed when present";

  // Starts an empty record, so that the exact comparison below covers this one call.
  std::filesystem::remove(state / "calls");
  script("list-extensions", "out", "ms-python.python\n");
  EXPECT_EQ(ensure_remote_ssh_extension(cli, t), Result<bool>(true));
  EXPECT_EQ(calls(), "--list-extensions\n--end--\n--install-extension\nms-vscode-remote.remote-ssh\n--end--\n");

  // The listing still lacks the extension, so the install runs again; its failure is a plain
  // false, not an error.
  script("install-extension", "exit", "1");
  EXPECT_EQ(ensure_remote_ssh_extension(cli, t), Result<bool>(false));
  script("install-extension", "hang", "30");
  t.install_extension = 300ms;
  EXPECT_EQ(ensure_remote_ssh_extension(cli, t), Result<bool>(false)) << "a timed-out install is not usable";

  // A failed listing is an error and is reported before the install, which is still scripted to
  // hang, can matter.
  script("list-extensions", "exit", "3");
  EXPECT_EQ(ensure_remote_ssh_extension(cli, t), Result<bool>(fail("code --list-extensions exit:3")));
  // The exit status 3 is still scripted, but the time limit strikes first and decides the message.
  script("list-extensions", "hang", "30");
  t.list_extensions = 300ms;
  EXPECT_EQ(ensure_remote_ssh_extension(cli, t), Result<bool>(fail("code --list-extensions timed out")));
  EXPECT_EQ(ensure_remote_ssh_extension("/nonexistent/code", t),
            Result<bool>(fail("spawn /nonexistent/code failed: No such file or directory (os error 2)")));
}

TEST_F(Cli, FolderUrisEncodeEachPathByte) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/home/me/my project", "vscode-remote://ssh-remote+kt-vscode-abc/home/me/my%20project"},
      {"src", "vscode-remote://ssh-remote+kt-vscode-abc/src"},
      {"", "vscode-remote://ssh-remote+kt-vscode-abc/"},
      {"~", "vscode-remote://ssh-remote+kt-vscode-abc/~"},
      {"/a b/\xC3\xBC", "vscode-remote://ssh-remote+kt-vscode-abc/a%20b/%C3%BC"},
      {"//x//", "vscode-remote://ssh-remote+kt-vscode-abc//x//"},
      {"/a#b?c%d", "vscode-remote://ssh-remote+kt-vscode-abc/a%23b%3Fc%25d"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_folder_uri("kt-vscode-abc", c.path), c.uri) << c.path;
}

TEST_F(Cli, FolderLaunchOutcomes) {
  const std::string uri = "vscode-remote://ssh-remote+kt-vscode-a/x";
  ASSERT_TRUE(launch_folder_uri(cli, uri, t));
  EXPECT_EQ(calls(), "--folder-uri\n" + uri + "\n--end--\n");
  script("folder-uri", "exit", "2");
  // The text is trimmed, and the byte FF, which is not valid UTF-8, comes back as the replacement
  // character EF BF BD.
  script("folder-uri", "err", "  no display \xFF\n");
  EXPECT_EQ(launch_folder_uri(cli, uri, t), Status(fail("code --folder-uri exit:2 stderr:no display \xEF\xBF\xBD")));
  script("folder-uri", "hang", "30");
  t.open_folder = 300ms;
  EXPECT_TRUE(launch_folder_uri(cli, uri, t)) << "a launch that outlives its limit counts as done";
}

}  // namespace
}  // namespace kt::vscode

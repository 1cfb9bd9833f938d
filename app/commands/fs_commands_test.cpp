/*
 * Runs the desktop commands through a real Dispatcher, with a headless shell and temporary
 * directories in place of a user's machine. Commands are called by name with JSON arguments, and
 * replies, error texts and log lines are compared with what callers rely on. Tests that depend on
 * the home directory, the opener or the session bus change environment variables for their own
 * scope, so they must set them before the call. The last test covers the font and frontend log
 * commands, which the same registration call brings in.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Members are built in the order they are declared, so the state and shell must stay above the
// dispatcher that takes them.
struct FsCommands : ::testing::Test {
  HeadlessShell shell;
  AppState state;
  Dispatcher d{state, shell};
  FsCommands() { register_desktop_commands(d); }
  CommandReply call(std::string_view name, Json args = Json::object()) { return d.call_sync(name, std::move(args)); }
};

TEST_F(FsCommands, ReadDirAnswersTheEntryForm) {
  TempDir dir;
  testing::write_file(dir / "f.txt", "abc");
  fs::create_directory(dir / "sub");
  auto r = call("fs_read_dir", {{"path", dir.path().string()}});
  ASSERT_TRUE(r) << r.error().dump();
  ASSERT_EQ(r->size(), 2u);
  // The folder comes first although \"f.txt\" sorts before \"sub\" by name, so this pins folders
  // ahead of files.
  EXPECT_EQ((*r)[0]["name"], "sub");
  EXPECT_EQ((*r)[0]["isDirectory"], true);
  EXPECT_EQ((*r)[0]["size"], 0);
  EXPECT_EQ((*r)[1]["name"], "f.txt");
  EXPECT_EQ((*r)[1]["isFile"], true);
  EXPECT_EQ((*r)[1]["size"], 3);
  EXPECT_TRUE((*r)[1]["modifyTime"].is_number_unsigned());
  // Pins the entry to five members, so adding or dropping one in the listing fails here.
  EXPECT_EQ(r->at(1).size(), 5u);

  // The same folder now holds three entries, but the default call still answers two because
  // showHidden falls back to false.
  testing::write_file(dir / ".env", "x");
  EXPECT_EQ(call("fs_read_dir", {{"path", dir.path().string()}})->size(), 2u);
  auto all = call("fs_read_dir", {{"path", dir.path().string()}, {"showHidden", true}});
  ASSERT_TRUE(all) << all.error().dump();
  ASSERT_EQ(all->size(), 3u);
  // The hidden file lands between the folder and f.txt, since a dot sorts before a letter among
  // the files.
  EXPECT_EQ((*all)[1]["name"], ".env");

  // An empty path is an error of its own and does not fall back to the home or current directory.
  auto bad = call("fs_read_dir", {{"path", ""}});
  EXPECT_EQ(bad.error(), "Failed to read dir '': No such file or directory (os error 2)");
}

TEST_F(FsCommands, HomeDrivesAndTextFiles) {
  TempDir dir;
  // Points the tilde at the temporary directory, so the writes, renames and deletes below stay
  // inside it.
  ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(*call("fs_home"), dir.path().string());
  EXPECT_EQ(*call("fs_drives"), Json::array());

  testing::LogCapture logs;
  ASSERT_TRUE(call("fs_write_text_file", {{"path", "~/backup.json"}, {"content", "{\"v\":1}"}}));
  // The log carries the expanded path, and the 7 bytes are the characters of {\"v\":1}.
  EXPECT_TRUE(
      logs.contains(fmt::format("INFO [FS] fs_write_text_file path:{} bytes:7", (dir / "backup.json").string())));
  EXPECT_EQ(*call("read_text_file", {{"path", "~/backup.json"}}), "{\"v\":1}");
  // A path of blanks is refused before any file is written.
  EXPECT_EQ(call("fs_write_text_file", {{"path", "   "}, {"content", ""}}).error(), "Empty path");

  ASSERT_TRUE(call("fs_rename", {{"oldPath", "~/backup.json"}, {"newPath", "~/b.json"}}));
  // Renaming a file to its own name counts as success and must leave it in place, as the delete
  // that follows needs it.
  EXPECT_EQ(call("fs_rename", {{"oldPath", "~/b.json"}, {"newPath", "~/b.json"}}).value(), nullptr);
  ASSERT_TRUE(call("fs_delete", {{"path", "~/b.json"}}));
  EXPECT_FALSE(fs::exists(dir / "b.json"));

  // Both variables are cleared before the failure is expected. Deleting \"~\" then fails with the
  // same text as fs_home, because the path cannot be expanded.
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(call("fs_home").error(), "Cannot determine home directory");
  EXPECT_EQ(call("fs_delete", {{"path", "~"}}).error(), "Cannot determine home directory");
}

TEST_F(FsCommands, StagingTwiceUsesTwoPrivateDirectoriesUnderTmp) {
  TempDir dir;
  testing::write_file(dir / "upload.bin", "payload");
  testing::LogCapture logs;
  auto a = call("fs_stage_to_tmp", {{"srcPath", (dir / "upload.bin").string()}});
  auto b = call("fs_stage_to_tmp", {{"srcPath", (dir / "upload.bin").string()}});
  ASSERT_TRUE(a) << a.error().dump();
  ASSERT_TRUE(b) << b.error().dump();
  EXPECT_EQ(a->size(), 1u);
  fs::path pa = (*a)["stagedPath"].get<std::string>(), pb = (*b)["stagedPath"].get<std::string>();
  for (const auto& p : {pa, pb}) {
    // The staged path has the form /tmp/kt-XXXXXXXX/upload.bin: the file keeps its name, and the
    // directory name is 11 long, 3 for the prefix and 8 for the rest.
    EXPECT_EQ(p.parent_path().parent_path(), "/tmp");
    EXPECT_TRUE(p.parent_path().filename().string().starts_with("kt-"));
    EXPECT_EQ(p.parent_path().filename().string().size(), 11u);
    EXPECT_EQ(p.filename(), "upload.bin");
    EXPECT_EQ(testing::read_file(p), "payload");
    EXPECT_TRUE(logs.contains("INFO [FS] fs_stage_to_tmp ok dest:" + p.string()));
  }
  EXPECT_NE(pa.parent_path(), pb.parent_path());
  // The staged copies lie outside the TempDir, so the test has to remove them itself.
  fs::remove_all(pa.parent_path());
  fs::remove_all(pb.parent_path());
}

// Polls up to 300 times with 10 ms between tries, so it gives up after about 3 seconds. The opener
// is a separate process that may still be running when the command replies, and an empty file does
// not count as done.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 300; ++i) {
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(FsCommands, OpenAndRevealHandTheRightPathToTheDesktop) {
  TempDir dir, bin;
  const auto record = dir / "opened";
  testing::write_file(bin / "xdg-open", fmt::format("#!/bin/sh\nprintf '%s|' \"$@\" > '{}.tmp'\nmv '{}.tmp' '{}'\n",
                                                    record.string(), record.string(), record.string()));
  ::chmod((bin / "xdg-open").c_str(), 0755);
  fs::create_directories(dir / "ws" / "src");
  testing::write_file(dir / "ws" / "src" / "main.c", "int main(){}");
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  // No bus listens at this address, which forces reveal onto its fallback.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  ScopedEnv home("HOME", dir.path().string());

  ASSERT_TRUE(call("fs_open_in_file_manager", {{"path", "~/ws"}, {"reveal", false}}));
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(testing::read_file(record), (dir / "ws").string() + "|");
  // Without this the next wait would return at once on the record of the first call.
  fs::remove(record);

  // Reveal canonicalises; without a file manager on the bus the containing folder opens.
  ASSERT_TRUE(call("fs_open_in_file_manager", {{"path", "~/ws/src/../src/main.c"}, {"reveal", true}}));
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(testing::read_file(record), (dir / "ws" / "src").string() + "|");

  // The missing file fails while its path is being resolved, so no opener is involved in this
  // error.
  const std::string missing = (dir / "nope").string();
  EXPECT_EQ(call("fs_open_in_file_manager", {{"path", missing}, {"reveal", true}}).error(),
            fmt::format("Failed to reveal '{}': No such file or directory (os error 2)", missing));

  TempDir empty;
  // With an empty directory as the whole PATH no opener can be found. Only the start of the
  // message is compared, as the cause after it comes from the opener service.
  ScopedEnv no_opener("PATH", empty.path().string());
  auto r = call("fs_open_in_file_manager", {{"path", "~/ws"}, {"reveal", false}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<std::string>().starts_with(fmt::format("Failed to open '{}': ", (dir / "ws").string())))
      << r.error().dump();
}

TEST_F(FsCommands, FontsAnswerAtOnceAndFrontendLogNeverFails) {
  auto fonts = call("fonts_list_monospace");
  ASSERT_TRUE(fonts);
  // Checks the shape and not the content, since installed fonts differ between machines.
  EXPECT_TRUE(fonts->is_array());
  testing::LogCapture logs;
  EXPECT_EQ(*call("log_frontend", {{"level", "warn"}, {"message", "line1\nline2"}}), nullptr);
  // The line break arrives in the log as a backslash and an n, so one message cannot spread over
  // two log lines.
  EXPECT_TRUE(logs.contains("WARN [Frontend] line1\\nline2"));
}

}  // namespace
}  // namespace kt

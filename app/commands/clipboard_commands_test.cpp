/*
 * Exercises the clipboard commands against a fake desktop whose text, files, image and error the
 * tests set directly. Calls pass through a real dispatcher, and uploadable images are written as
 * real files below a temporary directory, so replies can be compared with what is on disk. One
 * test swaps in a headless shell to check the errors given without a window.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "testing/support/fake_desktop.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kt {
namespace {

struct ClipboardCommands : ::testing::Test {
  testing::FakeDesktop desktop;
  testing::FakeDesktopShell shell{desktop};
  AppState state;
  Dispatcher d{state, shell};
  testing::TempDir tmp;
  // Redirects the temporary directory to this test's own, so the PNGs land where the tests can
  // inspect them. It reads the path of tmp and so must be declared after it.
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ClipboardCommands() { register_desktop_commands(d); }
  CommandReply call(std::string_view name, Json args = Json::object()) { return d.call_sync(name, std::move(args)); }
};

TEST_F(ClipboardCommands, TextPassesThroughUnchanged) {
  // Leading blanks and the CRLF ending would reveal any trimming or newline conversion.
  ASSERT_EQ(*call("clipboard_write_text", {{"text", "  ls -la\r\n"}}), nullptr);
  EXPECT_EQ(*call("clipboard_read_text"), "  ls -la\r\n");
  // An empty optional means no text at all, which is an error and not an empty string.
  desktop.text.reset();
  EXPECT_EQ(call("clipboard_read_text").error(), "the clipboard holds no text");
}

TEST_F(ClipboardCommands, HeadlessShellHasNoClipboard) {
  HeadlessShell headless;
  Dispatcher hd{state, headless};
  register_desktop_commands(hd);
  for (const char* name : {"clipboard_read_text", "clipboard_read_uploadable"})
    EXPECT_EQ(hd.call_sync(name, Json::object()).error(), "not available without a window") << name;
  EXPECT_EQ(hd.call_sync("clipboard_write_text", {{"text", "x"}}).error(), "not available without a window");
}

TEST_F(ClipboardCommands, UploadableFilesKeepOrderAndDropWhatIsNotAFile) {
  testing::write_file(tmp / "b.log", "12345");
  testing::write_file(tmp / "a.txt", "1");
  fs::create_directory(tmp / "folder");
  // The directory and the missing path are left out. The other two keep the clipboard's order,
  // b.log before a.txt, which sorting by name would reverse.
  desktop.files = {(tmp / "b.log").string(), (tmp / "folder").string(), (tmp / "gone").string(),
                   (tmp / "a.txt").string()};
  desktop.image = RgbaImage{1, 1, {1, 2, 3, 4}};  // files win; the image is not read
  testing::LogCapture logs;
  auto r = call("clipboard_read_uploadable");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(
      *r, (Json{{"kind", "files"},
                {"entries",
                 Json::array(
                     {Json{{"path", (tmp / "b.log").string()}, {"name", "b.log"}, {"size", 5}, {"isTemp", false}},
                      Json{{"path", (tmp / "a.txt").string()}, {"name", "a.txt"}, {"size", 1}, {"isTemp", false}}})}}));
  EXPECT_TRUE(logs.contains("INFO [Clipboard] clipboard_read_uploadable kind:files count:2"));
  EXPECT_FALSE(fs::exists(tmp / "folder" / "x"));
}

TEST_F(ClipboardCommands, ImageBecomesATemporaryPng) {
  // 10 by 10 pixels with four bytes each make the 400 bytes.
  desktop.image = RgbaImage{10, 10, std::vector<std::uint8_t>(400, 0x80)};
  testing::LogCapture logs;
  auto r = call("clipboard_read_uploadable");
  ASSERT_TRUE(r) << r.error().dump();
  ASSERT_EQ((*r)["kind"], "image");
  const auto& e = (*r)["entry"];
  fs::path p = e["path"].get<std::string>();
  EXPECT_EQ(p.parent_path(), tmp.path());
  EXPECT_TRUE(e["name"].get<std::string>().starts_with("clipboard-image-"));
  EXPECT_EQ(e["name"], p.filename().string());
  EXPECT_EQ(e["isTemp"], true);
  // The size is that of the encoded PNG on disk, not of the 400 raw bytes.
  EXPECT_EQ(e["size"], fs::file_size(p));
  EXPECT_TRUE(logs.contains(fmt::format("INFO [Clipboard] clipboard_read_uploadable kind:image name:{} size:{}",
                                        e["name"].get<std::string>(), fs::file_size(p))));

  // Reading the same image again creates a second file under a new name, so an upload still using
  // the first is not disturbed.
  auto again = call("clipboard_read_uploadable");
  ASSERT_TRUE(again);
  EXPECT_NE(again->at("entry")["path"], e["path"]);
  EXPECT_TRUE(fs::exists(p)) << "the backend never deletes them";
}

TEST_F(ClipboardCommands, NothingUploadableIsNone) {
  desktop.text = "just text";
  EXPECT_EQ(*call("clipboard_read_uploadable"), (Json{{"kind", "none"}}));
  // A width of zero leaves no pixels to encode, so this counts as no image and no file is written.
  desktop.image = RgbaImage{0, 7, {}};
  EXPECT_EQ(*call("clipboard_read_uploadable"), (Json{{"kind", "none"}}));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  desktop.clipboard_error = "cannot open display";
  // A clipboard that cannot be read is reported as an error, not as "none".
  EXPECT_EQ(call("clipboard_read_uploadable").error(), "cannot open display");
}

}  // namespace
}  // namespace kt

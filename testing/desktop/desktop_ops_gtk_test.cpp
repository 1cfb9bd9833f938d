// The window, global-shortcut and clipboard commands against GTK on a private Xvfb display:
// key presses come through XTest, the other clipboard party is xclip.
#include "app/shell/desktop_ops_gtk.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/desktop/clipboard_upload.hpp"
#include "app/utils/process.hpp"
#include "testing/desktop/gtk_thread.hpp"
#include "testing/desktop/x_display.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/skip_guard.hpp"
#include "testing/support/temp_dir.hpp"

// Last: Xlib's macros would rewrite our names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#undef Status
#undef None

namespace fs = std::filesystem;

namespace kt {
namespace {

// Owned by GtkEnvironment: set before the first test and deleted after the GTK thread has been
// stopped.
testing::XDisplay* g_display = nullptr;
std::thread g_gtk_thread;

using testing::on_gtk;

// Polls pred every 10 ms until it holds or the limit passes, for effects that reach the window or
// clipboard some time after the call. The last try after the deadline catches a change that came
// during the final sleep.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The display has to be up before GTK starts, because gtk_init connects to it, and teardown goes
// in the reverse order. A failed ASSERT in SetUp keeps gtest from running the tests.
class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_display = new testing::XDisplay();
    ASSERT_TRUE(g_display->ok()) << "Xvfb did not start";
    ASSERT_TRUE(testing::start_gtk_thread(g_gtk_thread)) << "gtk_init failed";
  }
  void TearDown() override {
    testing::stop_gtk_thread(g_gtk_thread);
    delete g_display;
  }
};

// Hands out the real GTK operations as desktop(), so dispatched commands reach GTK. It holds only
// a reference, so the operations must outlive every use through it.
class TestShell : public HeadlessShell {
 public:
  explicit TestShell(DesktopOps& ops) : ops_(ops) {}
  DesktopOps& desktop() override { return ops_; }

 private:
  DesktopOps& ops_;
};

// Gives each test its own window, operations, dispatcher and X connection. Member order matters:
// the initializer of tmpdir reads the path of tmp, so tmp must be declared first.
struct DesktopGtk : ::testing::Test {
  GtkWidget* window = nullptr;
  // Setting this to false makes the main_window hook return null, as if the window were gone,
  // while the GTK window lives on. It is atomic because the hook may run on another thread than
  // the test.
  std::atomic<bool> window_present{true};
  std::atomic<int> saves{0};
  std::unique_ptr<shell::GtkDesktopOps> ops;
  std::unique_ptr<TestShell> app;
  AppState state;
  std::unique_ptr<Dispatcher> d;
  Display* x = nullptr;
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  void SetUp() override {
    window = on_gtk([] {
      GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(w), 300, 200);
      gtk_widget_show_all(w);
      gtk_window_present(GTK_WINDOW(w));
      return w;
    });
    ops = std::make_unique<shell::GtkDesktopOps>(shell::DesktopOpsHooks{
        .main_window = [this]() -> GtkWindow* { return window_present ? GTK_WINDOW(window) : nullptr; },
        .save_window_state = [this] { ++saves; }});
    app = std::make_unique<TestShell>(*ops);
    d = std::make_unique<Dispatcher>(state, *app);
    register_desktop_commands(*d);
    // A connection apart from GTK's, so a key grab made on it counts as another client's.
    x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
  }
  void TearDown() override {
    if (x) XCloseDisplay(x);
    // The operations go first, while the window their hook returns still exists. The app and
    // dispatcher stay behind with a dangling reference and must not be used after this.
    on_gtk([this] {
      ops.reset();  // releases the key grab on the main thread
      gtk_widget_destroy(window);
      return 0;
    });
  }

  // Goes through the dispatcher instead of calling ops directly, so argument handling and error
  // texts are tested too. Dereferencing the reply gives the result, error() the failure.
  CommandReply call(std::string_view name, Json args = Json::object()) { return d->call_sync(name, std::move(args)); }

  bool visible() {
    return on_gtk([this] { return static_cast<bool>(gtk_widget_get_visible(window)); });
  }
  // The state lives on the GdkWindow, which is null until the widget is realized; that counts as
  // not above.
  bool above() {
    return on_gtk([this] {
      GdkWindow* g = gtk_widget_get_window(window);
      return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ABOVE) != 0;
    });
  }
  // An empty answer counts as not focused, so a polling caller simply tries again.
  bool focused() { return ops->main_window_focused().value_or(false); }

  // Sends a whole chord: modifiers down, key down and up, modifiers up, so no key stays held into
  // the next press. XSync waits for the X server to process the events, not for the application to
  // react, which is why the tests poll or sleep afterwards.
  void press(std::initializer_list<KeySym> mods, KeySym key) {
    for (KeySym m : mods) XTestFakeKeyEvent(x, XKeysymToKeycode(x, m), True, CurrentTime);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, CurrentTime);
    for (KeySym m : mods) XTestFakeKeyEvent(x, XKeysymToKeycode(x, m), False, CurrentTime);
    XSync(x, False);
  }

  // Reads the clipboard as another client would. A failure gives a marker text, since an empty
  // string could pass for an empty clipboard.
  std::string xclip_out(const std::string& target = "") {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-o"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    auto r = proc::run(argv, {.timeout = std::chrono::milliseconds(3000)});
    return r && r->success() ? r->out : "<xclip failed>";
  }
  // Another application takes the clipboard; waits until the new content is visible.
  void xclip_in(const std::string& target, const std::string& data) {
    // X leaves clipboard data with its owner, so xclip has to live on to serve it to whoever asks.
    testing::spawn_with_input({"xclip", "-selection", "clipboard", "-t", target, "-i"}, data);
    ASSERT_TRUE(eventually([&] { return xclip_out(target) == data; }));
  }
};

// Takes one shortcut through hide, show, hide under Caps Lock and removal. The steps build on each
// other: each press starts from the window state the one before left, and the [Toggle] count runs
// through the whole test.
TEST_F(DesktopGtk, ShortcutHidesTheFocusedWindowAndBringsItBack) {
  ASSERT_TRUE(eventually([&] { return focused(); })) << "the window never got the focus";
  testing::LogCapture logs;
  ASSERT_EQ(*call("update_global_shortcut", {{"shortcut", "Ctrl+Shift+Space"}}), nullptr);

  press({XK_Control_L, XK_Shift_L}, XK_space);
  ASSERT_TRUE(eventually([&] { return !visible(); })) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(saves.load(), 1);

  // Stored as "always on top", but a show through the shortcut turns the flag off.
  ASSERT_EQ(*call("set_always_on_top", {{"value", true}}), nullptr);
  EXPECT_TRUE(above());
  press({XK_Control_L, XK_Shift_L}, XK_space);
  // Waits for focus as well as visibility, so the next press again meets a focused window.
  ASSERT_TRUE(eventually([&] { return visible() && focused(); }));
  EXPECT_FALSE(above());
  // Each press came with a release, which did nothing.
  EXPECT_EQ(logs.count("[Toggle]"), 2u);

  // Caps Lock does not stop the shortcut.
  press({XK_Caps_Lock}, XK_Caps_Lock);
  // X matches the modifiers of a key grab exactly, and Caps Lock adds one of its own, so this
  // press arrives only if the grab covers that combination as well.
  press({XK_Control_L, XK_Shift_L}, XK_space);
  ASSERT_TRUE(eventually([&] { return !visible(); }));
  // The lock state belongs to the X server, which the tests share, so it is switched back off.
  press({XK_Caps_Lock}, XK_Caps_Lock);

  ASSERT_EQ(*call("update_global_shortcut", {{"shortcut", ""}}), nullptr);
  press({XK_Control_L, XK_Shift_L}, XK_space);
  // An absent reaction cannot be polled for, so a stray toggle gets 300 ms to show. The window is
  // still hidden from the third press, and the count must stay at 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(visible()) << "no shortcut is registered any more";
  EXPECT_EQ(logs.count("[Toggle]"), 3u);
}

// The test's own connection grabs Ctrl+Alt+K first. X grants a combination to one client at a
// time, so the command must report the conflict, and a free combination must still register
// afterwards.
TEST_F(DesktopGtk, ShortcutTakenByAnotherClientIsRefused) {
  const int code = XKeysymToKeycode(x, XK_k);
  XGrabKey(x, code, ControlMask | Mod1Mask, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
  // Xlib only queues the grab; it must have reached the server before the command tries the same
  // keys over GTK's connection.
  XSync(x, False);
  EXPECT_EQ(call("update_global_shortcut", {{"shortcut", "Ctrl+Alt+K"}}).error(),
            "Failed to register shortcut 'Ctrl+Alt+K': the key combination is already taken by another application");
  EXPECT_EQ(*call("update_global_shortcut", {{"shortcut", "Ctrl+Alt+J"}}), nullptr);
  EXPECT_EQ(*call("update_global_shortcut", {{"shortcut", "Ctrl+Alt+J"}}), nullptr) << "same text twice";
  // An unknown key name is refused, and the attempt also ends the Ctrl+Alt+J registration made
  // above.
  EXPECT_EQ(call("update_global_shortcut", {{"shortcut", "Ctrl+Alt+Nope"}}).error(),
            "Failed to register shortcut 'Ctrl+Alt+Nope': unknown key 'Nope'");
  // Nothing is left registered: a press of the old combination changes nothing.
  press({XK_Control_L, XK_Alt_L}, XK_j);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(visible());
}

// Runs the theme modes while counting changes of GTK's dark switch, then calls a window command
// with no window to act on.
TEST_F(DesktopGtk, ThemeAndMissingWindow) {
  auto prefer_dark = [] {
    return on_gtk([] {
      gboolean v = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &v, nullptr);
      return static_cast<bool>(v);
    });
  };
  // Each change of the switch reloads GTK's theme and restyles the window: a mode that leaves it
  // as it is (the page applies its theme at every start) changes nothing.
  static std::atomic<int> reloads{0};
  // The unary plus turns the lambda into the function pointer G_CALLBACK casts. Such a lambda
  // cannot capture, so the counter is static.
  const gulong watch = on_gtk([] {
    return g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                            G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { ++reloads; }), nullptr);
  });
  ASSERT_TRUE(call("set_native_theme", {{"mode", "system"}}));
  EXPECT_EQ(reloads, 0);
  ASSERT_TRUE(call("set_native_theme", {{"mode", "dark"}}));
  EXPECT_TRUE(prefer_dark());
  ASSERT_TRUE(call("set_native_theme", {{"mode", "dark"}}));
  EXPECT_EQ(reloads, 1);
  ASSERT_TRUE(call("set_native_theme", {{"mode", "Dark"}}));  // not a mode: follow the desktop
  EXPECT_FALSE(prefer_dark());
  ASSERT_TRUE(call("set_native_theme", {{"mode", "dark"}}));
  ASSERT_TRUE(call("set_native_theme", {{"mode", "light"}}));
  EXPECT_FALSE(prefer_dark());
  ASSERT_TRUE(call("set_native_theme", {{"mode", "light"}}));
  // The four changes are dark, back to off through "Dark", dark again, then light; the opening
  // "system" and the repeated "dark" and "light" add none.
  EXPECT_EQ(reloads, 4);
  // The default settings object outlives the test, so a handler left connected would keep counting
  // in later ones.
  on_gtk([watch] { g_signal_handler_disconnect(gtk_settings_get_default(), watch); });

  // From here the hook reports no window, yet the real one remains, so above() can still prove it
  // was left alone. The command replies with success and only logs a warning.
  window_present = false;
  testing::LogCapture logs;
  EXPECT_EQ(*call("set_always_on_top", {{"value", true}}), nullptr);
  EXPECT_TRUE(logs.contains("WARN [Settings] set_always_on_top \u2014 main window not found"));
  EXPECT_FALSE(above());
}

// Text written by the command is read back by xclip and by the application itself; then xclip
// takes the clipboard over, and its plain text must not be offered as an upload.
TEST_F(DesktopGtk, TextRoundTripsAndStaysOnTheClipboard) {
  // Line endings pass unchanged both ways.
  const std::string text = "h\u00e9llo\r\nworld\n \t";
  ASSERT_EQ(*call("clipboard_write_text", {{"text", text}}), nullptr);
  EXPECT_EQ(xclip_out(), text) << "another application pastes it after the command returned";
  EXPECT_EQ(*call("clipboard_read_text"), text);

  xclip_in("UTF8_STRING", "from elsewhere");
  EXPECT_EQ(*call("clipboard_read_text"), "from elsewhere");
  EXPECT_EQ(*call("clipboard_read_uploadable"), (Json{{"kind", "none"}}));
}

// The list holds two files, a directory and a web address. Only the files come back, in list order
// and not sorted, with isTemp false because the entries point at the originals.
TEST_F(DesktopGtk, CopiedFilesBecomeUploadEntries) {
  fs::create_directories(tmp / "dir");
  testing::write_file(tmp / "a b.txt", "12345");
  testing::write_file(tmp / "z.bin", "1");
  // The URI form escapes the space in "a b.txt" as %20, so the command has to decode it. GLib
  // hands over the string, which is copied before g_free.
  auto uri = [](const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s(u);
    g_free(u);
    return s;
  };
  xclip_in("text/uri-list", uri(tmp / "z.bin") + "\r\n" + uri(tmp / "dir") + "\r\n" + uri(tmp / "a b.txt") +
                                "\r\nhttps://example.invalid/x\r\n");
  auto r = call("clipboard_read_uploadable");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(
      *r,
      (Json{{"kind", "files"},
            {"entries",
             Json::array(
                 {Json{{"path", (tmp / "z.bin").string()}, {"name", "z.bin"}, {"size", 1}, {"isTemp", false}},
                  Json{{"path", (tmp / "a b.txt").string()}, {"name", "a b.txt"}, {"size", 5}, {"isTemp", false}}})}}));
}

// Passes a small image through the clipboard and decodes the file the command wrote. Pixels are
// compared and not file bytes, since two PNG encodings of one image may differ.
TEST_F(DesktopGtk, PastedImageIsWrittenAsAPngOfTheRightSize) {
  RgbaImage src{10, 6, {}};
  // Red rises and blue falls with i, so all 60 pixels differ and a swapped row or channel would
  // show: pixel 0 is (0, 64, 255, 255), pixel 59 is (236, 64, 196, 255).
  for (std::uint32_t i = 0; i < src.width * src.height; ++i)
    src.pixels.insert(src.pixels.end(),
                      {static_cast<std::uint8_t>(i * 4), 0x40, static_cast<std::uint8_t>(255 - i), 0xff});
  // Kept apart from tmp, where TMPDIR points, so the source cannot be mistaken for the command's
  // output.
  testing::TempDir source_dir;
  ASSERT_TRUE(clipboard_upload::write_png(source_dir / "in.png", src));
  xclip_in("image/png", testing::read_file(source_dir / "in.png"));

  auto r = call("clipboard_read_uploadable");
  ASSERT_TRUE(r) << r.error().dump();
  ASSERT_EQ((*r)["kind"], "image") << r->dump();
  fs::path p = (*r)["entry"]["path"].get<std::string>();
  EXPECT_EQ(p.parent_path(), tmp.path());
  EXPECT_EQ((*r)["entry"]["size"], fs::file_size(p));

  png_image img{};
  // libpng wants the version set before the read begins. The format is chosen after the header is
  // read and before PNG_IMAGE_SIZE, which computes the buffer size from it and the dimensions.
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, p.c_str()));
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(img.width, 10u);
  EXPECT_EQ(img.height, 6u);
  EXPECT_EQ(pixels, src.pixels);
}

}  // namespace
}  // namespace kt

// A main of its own, because the skip guard and the GTK environment must be in place before
// RUN_ALL_TESTS. gtest takes ownership of the environment and deletes it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kt::testing::install_skip_guard();
  ::testing::AddGlobalTestEnvironment(new kt::GtkEnvironment);
  return RUN_ALL_TESTS();
}

// The tray icon against a private D-Bus session bus: with no StatusNotifier watcher no icon is
// made; with a stand-in watcher the icon is made, and it counts as shown only while the watcher
// has a tray host registered (a panel that draws it). Without one, closing the main window must
// close it rather than hide it where nothing can bring it back.
#include "app/shell/tray.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "testing/desktop/gtk_thread.hpp"
#include "testing/desktop/x_display.hpp"
#include "testing/support/skip_guard.hpp"
#include "testing/support/temp_dir.hpp"

#include <gtk/gtk.h>

namespace kt {
namespace {

testing::XDisplay* g_display = nullptr;
pid_t g_bus = -1;
std::thread g_gtk_thread;

using testing::on_gtk;

// A private session bus (dbus-daemon), the X display and the GTK main loop on a thread of its
// own, set up before anything in the process opens the session bus.
class TrayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_display = new testing::XDisplay();
    ASSERT_TRUE(g_display->ok()) << "Xvfb did not start";
    g_bus = testing::start_session_bus();
    ASSERT_GT(g_bus, 0) << "dbus-daemon did not start";
    ASSERT_TRUE(testing::start_gtk_thread(g_gtk_thread)) << "gtk_init failed";
  }
  void TearDown() override {
    testing::stop_gtk_thread(g_gtk_thread);
    if (g_bus > 0) ::kill(g_bus, SIGTERM);
    delete g_display;
  }
};

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A StatusNotifier watcher as a desktop session runs one, on a connection and a thread of its own
// (the tray asks it synchronously from the GTK thread). `host` says whether a panel has
// registered as its host.
class StandinWatcher {
 public:
  explicit StandinWatcher(bool host) : host_(host) {
    std::promise<bool> owned;
    auto fut = owned.get_future();
    thread_ = std::thread([this, &owned] { run(owned); });
    ok_ = fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready && fut.get();
  }
  ~StandinWatcher() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  void set_host(bool host) { host_ = host; }
  int items() const { return items_; }

 private:
  void run(std::promise<bool>& owned) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kWatcherXml, &err) : nullptr;
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
            GDBusMethodInvocation* call, gpointer self) {
          if (std::string(method) == "RegisterStatusNotifierItem") ++static_cast<StandinWatcher*>(self)->items_;
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        +[](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
            gpointer self) -> GVariant* {
          const std::string p = property;
          if (p == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(static_cast<StandinWatcher*>(self)->host_.load());
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    guint reg = node ? g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                         this, nullptr, &err)
                     : 0;
    bool named = false;
    if (reg) {
      GVariant* r =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (r) {
        guint32 reply = 0;
        g_variant_get(r, "(u)", &reply);
        named = reply == 1;  // the primary owner
        g_variant_unref(r);
      }
    }
    g_clear_error(&err);
    owned.set_value(named);
    if (named) g_main_loop_run(loop_);
    if (reg) g_dbus_connection_unregister_object(bus, reg);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::atomic<bool> host_;
  std::atomic<int> items_{0};
  bool ok_ = false;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

struct TrayHost : ::testing::Test {
  testing::TempDir icons{"kt-tray-icons"};
  RgbaImage pixels{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 0x80)};
  std::unique_ptr<shell::GtkTray> tray = std::make_unique<shell::GtkTray>(icons.path());

  Status create() {
    return on_gtk([this] { return tray->create_icon({"app-icon", &pixels}, {{"open", "Open"}}, {}, {}); });
  }
  void TearDown() override {
    on_gtk([this] {
      tray->destroy();
      return 0;
    });
  }
};

TEST_F(TrayHost, WithoutAWatcherNoIconIsMadeAndTheTrayCountsAsMissing) {
  auto r = create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no indicator host on the session bus");
  EXPECT_FALSE(tray->has_icon());
  EXPECT_FALSE(on_gtk([this] { return tray->host_present(); }));
}

// A watcher alone (openbox with a panel that has no StatusNotifier tray) takes the icon but draws
// nothing; the tray counts as there only while a host is registered, asked anew each time.
TEST_F(TrayHost, TheIconCountsAsShownOnlyWhileTheWatcherHasAHost) {
  StandinWatcher watcher(false);
  ASSERT_TRUE(watcher.ok()) << "the stand-in watcher did not get its name";
  ASSERT_TRUE(create());
  EXPECT_TRUE(tray->has_icon());
  EXPECT_FALSE(on_gtk([this] { return tray->host_present(); }));
  watcher.set_host(true);
  EXPECT_TRUE(on_gtk([this] { return tray->host_present(); }));
  // Asked from another thread, as the settings command does.
  EXPECT_TRUE(tray->host_present());
  watcher.set_host(false);
  EXPECT_FALSE(tray->host_present());
}

TEST_F(TrayHost, AWatcherThatGoesAwayTakesTheTrayWithIt) {
  auto watcher = std::make_unique<StandinWatcher>(true);
  ASSERT_TRUE(watcher->ok());
  ASSERT_TRUE(create());
  EXPECT_TRUE(tray->host_present());
  watcher.reset();
  EXPECT_FALSE(tray->host_present());
}

}  // namespace
}  // namespace kt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kt::testing::install_skip_guard();
  ::testing::AddGlobalTestEnvironment(new kt::TrayEnvironment);
  return RUN_ALL_TESTS();
}

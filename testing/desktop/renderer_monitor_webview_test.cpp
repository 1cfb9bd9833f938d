// The renderer monitor against a real web view on a private Xvfb display, with short constants:
// the page talks to renderer_heartbeat through the shell's own bridge script, and the monitor
// reaches it through GtkDesktopOps' script evaluation and page reload. Beside it, the tray icon
// through the real indicator library on a private session bus, with a small StatusNotifier
// watcher standing in for the desktop's panel and reading the icon and menu back over D-Bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/services/desktop/renderer_monitor.hpp"
#include "app/services/desktop/tray_icons.hpp"
#include "app/services/desktop/tray_menu.hpp"
#include "app/shell/bridge_script.hpp"
#include "app/shell/desktop_ops_gtk.hpp"
#include "app/shell/tray.hpp"
#include "app/utils/process.hpp"
#include "testing/desktop/gtk_thread.hpp"
#include "testing/desktop/x_display.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/skip_guard.hpp"
#include "testing/support/temp_dir.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kt {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Global rather than held by the environment, because the detached joiner in TearDown() may still
// be waiting on it after the environment has returned.
std::thread g_gtk_thread;
testing::XDisplay* g_display = nullptr;
// -1 stands for "no bus running". Both kill() calls check for a positive value first, since
// kill(-1, ...) would signal every process this user may signal.
pid_t g_bus_pid = -1;

using testing::on_gtk;

// Polls pred every 20 ms on the calling thread. The last call after the deadline catches a
// condition that came true during the final sleep. The limit bounds only the polling, so a pred
// that blocks can run past it.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_display = new testing::XDisplay();
    ASSERT_TRUE(g_display->ok()) << "Xvfb did not start";
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    // A private session bus, so the tray meets only the watcher these tests run.
    g_bus_pid = testing::start_session_bus();
    // The bus comes up before the GTK thread because a process reads DBUS_SESSION_BUS_ADDRESS when
    // it first opens the session bus. A failed ASSERT returns from SetUp() at once, so the later
    // steps are not tried.
    ASSERT_GT(g_bus_pid, 0) << "dbus-daemon did not start";
    ASSERT_TRUE(testing::start_gtk_thread(g_gtk_thread)) << "gtk_init failed";
  }
  void TearDown() override {
    // The verdicts are in: a GTK thread still busy with a dying web process must not hold the
    // binary past its time limit (main ends with _Exit either way).
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    // Queues the quit and returns at once, where on_gtk() would wait for a result that a stuck
    // loop never gives. The GTK thread has acquired the default context, so the callback is
    // dispatched there and not on this thread.
    g_main_context_invoke(
        nullptr,
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    // std::thread::join() has no timeout, so a helper does the joining and reports through the
    // promise. The promise is shared because the helper can outlive this function when the wait
    // below gives up.
    std::thread([stopped] {
      g_gtk_thread.join();
      stopped->set_value();
    }).detach();
    if (done.wait_for(15s) != std::future_status::ready) {
      std::fprintf(stderr, "note: the GTK thread did not stop within 15 s of the last test\n");
      if (g_bus_pid > 0) ::kill(g_bus_pid, SIGTERM);
      return;  // the display stays up for the thread still drawing on it
    }
    if (g_bus_pid > 0) ::kill(g_bus_pid, SIGTERM);
    delete g_display;
  }
};

// The page's behaviours, picked by the test. Every page beats through window.__KT__.
constexpr const char* kSilentPage = "<html><body><div id='root'>silent</div></body></html>";

// Beats at boot and every 300 ms until told to stop.
constexpr const char* kBeatingPage = R"(<html><body><div id='root'>beating</div><script>
    const beat = (source) => window.__KT__.invoke('renderer_heartbeat', { source }).catch(() => {});
    beat('boot');
    window.ktTimer = setInterval(() => beat('timer'), 300);
    window.ktStop = () => clearInterval(window.ktTimer);
  </script></body></html>)";

// The page is served from a scheme of its own, as the app's pages are, so a reload fetches it
// again.
std::mutex g_page_mu;
// Written by open() on the test thread and read by serve_page() when WebKit asks for the page,
// hence the mutex. It keeps its value after the first load, so a reload gets the same page.
std::string g_page_html;

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  std::string html;
  {
    std::lock_guard lk(g_page_mu);
    html = g_page_html;
  }
  // The stream gets its own heap copy, freed through g_free, because it may be read after this
  // function and its local string are gone. The length matches that copy as long as the page holds
  // no NUL byte.
  GInputStream* body =
      g_memory_input_stream_new_from_data(g_strdup(html.c_str()), static_cast<gssize>(html.size()), g_free);
  webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(html.size()), "text/html");
  g_object_unref(body);
}

// One real page with a monitor beside it. Three threads meet here: the test thread drives, the GTK
// thread owns the view and its signal handlers, and the monitor thread watches the heartbeats. A
// test calls open() first, then start_monitor(); TearDown() undoes them in reverse.
struct Webview : ::testing::Test {
  std::shared_ptr<RendererWatchdog> watchdog = std::make_shared<RendererWatchdog>();
  std::shared_ptr<std::atomic<bool>> cleaned_up = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<shell::GtkDesktopOps> ops;
  // Counts finished loads. It is raised in the load-changed handler on the GTK thread and polled
  // from the test thread.
  std::atomic<int> loads{0};
  // The page's calls stop arriving (its bridge is gone, as in a wedged page).
  std::atomic<bool> deaf{false};
  std::mutex mu;
  // One list for both page loads and teardown steps, so its order shows whether the teardown came
  // before the reload.
  Lines events;
  std::jthread monitor_thread;

  void record(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  Lines recorded() {
    std::lock_guard lk(mu);
    return events;
  }

  // Plays the application's side of the bridge. Parsing runs with exceptions off, so malformed
  // text yields a discarded value that fails is_object() and is ignored. Each message gets the
  // same successful reply, even while deaf is set, so the page cannot tell that its heartbeat was
  // dropped.
  static void on_message(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer d) {
    auto* self = static_cast<Webview*>(d);
    char* raw = jsc_value_to_string(v);
    auto body = nlohmann::json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (!self->deaf && body.is_object() && body.value("cmd", "") == "renderer_heartbeat") {
      const auto& args = body["args"];
      self->watchdog->record_response(args.value("source", "timer"), std::nullopt);
    }
    JSCValue* r = jsc_value_new_string(jsc_value_get_context(v), R"({"ok":true,"value":null})");
    webkit_script_message_reply_return_value(reply, r);
    g_object_unref(r);
  }

  // Builds the view on the GTK thread and returns once the page has loaded. The bridge script and
  // the message handler are attached before the load begins, because the page calls window.__KT__
  // as soon as its own script runs.
  void open(const std::string& html) {
    {
      std::lock_guard lk(g_page_mu);
      g_page_html = html;
    }
    on_gtk([&] {
      // The scheme belongs to the default web context, which outlives each test, so it is
      // registered once per process. A plain bool is enough because this block runs only on the
      // GTK thread.
      static bool registered = false;
      if (!registered) {
        webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "ktest", serve_page, nullptr, nullptr);
        registered = true;
      }
      WebKitUserContentManager* content = webkit_user_content_manager_new();
      WebKitUserScript* script =
          webkit_user_script_new(std::string(shell::bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
      // The name "kt" must match the detail after "::" in the signal connected below, or
      // on_message() is never reached.
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "kt", nullptr);
      g_signal_connect(content, "script-message-with-reply-received::kt",
                       G_CALLBACK(+[](WebKitUserContentManager* m, JSCValue* v, WebKitScriptMessageReply* r,
                                      gpointer d) -> gboolean {
                         on_message(m, v, r, d);
                         // TRUE tells WebKit that the reply is taken care of here.
                         return TRUE;
                       }),
                       this);
      view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
      // The view holds its own reference to the content manager, so the one from the constructor
      // is dropped.
      g_object_unref(content);
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
                         auto* self = static_cast<Webview*>(d);
                         // A reload emits this event again, so a reloaded page shows up as a
                         // second "load-started" in the recorded list.
                         if (ev == WEBKIT_LOAD_STARTED) self->record("load-started");
                         if (ev == WEBKIT_LOAD_FINISHED) ++self->loads;
                       }),
                       this);
      window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
      gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
      gtk_widget_show_all(window);
      webkit_web_view_load_uri(view, "ktest://app/index.html");
      ops = std::make_unique<shell::GtkDesktopOps>(shell::DesktopOpsHooks{
          .main_window = [this]() -> GtkWindow* { return GTK_WINDOW(window); },
          .save_window_state = {},
          .evaluate_script =
              [this](const std::string& s) {
                // No callback is passed, so true means only that the script was handed over.
                // Whether it ran shows in the heartbeat it sends, which is what tells a live page
                // from a frozen one.
                webkit_web_view_evaluate_javascript(view, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
                return true;
              },
          .reload_page =
              [this] {
                // As the shell does: a wedged web process would never serve the reload.
                webkit_web_view_terminate_web_process(view);
                webkit_web_view_reload(view);
                return true;
              }});
    });
    // Waits on the test thread, after on_gtk() has returned. Waiting inside on_gtk() would block
    // the very loop that delivers the load events.
    ASSERT_TRUE(eventually([&] { return loads.load() >= 1; }, 10s)) << "page did not load";
  }

  // Returns once the script is submitted, not once it has run, so a test must wait for an effect
  // it can observe.
  void run_page_script(const std::string& js) {
    on_gtk([&] {
      webkit_web_view_evaluate_javascript(view, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }

  // Needs open() to have run, since the monitor works through ops. Each teardown step is replaced
  // by one that records its name and reports 0 items, so no real sessions are needed to check the
  // order.
  void start_monitor() {
    ReloadDeps deps;
    // A raw pointer: the monitor thread has to be joined before ops is reset, which is the order
    // TearDown() keeps.
    deps.ops = ops.get();
    auto step = [this](const char* name) {
      return [this, name]() -> std::size_t {
        record(name);
        return 0;
      };
    };
    SessionTeardown& t = deps.teardown.emplace();
    t.stop_forwards = step("forwards");
    t.cancel_managed = step("managed");
    t.disconnect_ssh = step("ssh");
    t.kill_ptys = step("pty");
    t.disconnect_sftp = step("sftp");
    deps.clear_terminal_stream = [this] { record("stream"); };
    // Short enough for a verdict to fall within the tests' wait limits. The fixed sleeps in the
    // tests are sized against the 1 s check, so changing it means revisiting them: 2500 ms covers
    // two further rounds.
    RendererWatchdogSettings s;
    s.check = 1s;
    s.threshold = 2s;
    s.probe = 1s;
    s.probe_poll = 50ms;
    auto monitor = std::make_shared<RendererMonitor>(watchdog, deps, cleaned_up, installing, s);
    // The lambda holds its own shared_ptr, so the monitor lives until run() returns even though
    // the local one is gone.
    monitor_thread = std::jthread([monitor](std::stop_token st) { monitor->run(st); });
  }

  // The monitor is stopped first because it uses ops and records into this fixture. The join
  // happens on the test thread, which leaves the GTK loop running meanwhile. Only then are ops and
  // the window released, on the thread that made them.
  void TearDown() override {
    if (monitor_thread.joinable()) {
      monitor_thread.request_stop();
      monitor_thread.join();
    }
    on_gtk([&] {
      ops.reset();
      if (window) gtk_widget_destroy(window);
    });
  }
};

// Silence alone is no reason to reload: a page that has not sent one heartbeat is reported once
// and left alone.
TEST_F(Webview, APageThatNeverBeatsIsNotReloaded) {
  testing::LogCapture logs;
  open(kSilentPage);
  start_monitor();
  ASSERT_TRUE(logs.wait_for("never sent a heartbeat", 8000ms));
  std::this_thread::sleep_for(1500ms);  // two more rounds: no second line, no probe
  EXPECT_EQ(logs.count("never sent a heartbeat"), 1u);
  EXPECT_EQ(logs.count("tearing down"), 0u);
  EXPECT_EQ(watchdog->reloads(), 0u);
  // Just the first load: no teardown step ran and no second load began.
  EXPECT_EQ(recorded(), Lines{"load-started"});
}

// The full recovery path: beats stop, the probe goes unanswered, the sessions are torn down, the
// web process is replaced and the new page beats again.
TEST_F(Webview, AFrozenPageIsReloadedAfterTheTeardownAndRecovers) {
  testing::LogCapture logs;
  open(kBeatingPage);
  // Waits for a timer beat, not just the boot one, so that the monitor starts with a page known to
  // be beating.
  ASSERT_TRUE(eventually([&] { return watchdog->timer_beats() >= 1; }, 5s));
  start_monitor();
  // The page's thread spins: neither its timer nor the monitor's probe can run.
  run_page_script("setTimeout(() => { for (;;) {} }, 0);");
  ASSERT_TRUE(logs.wait_for("renderer recovered after reload", 20000ms)) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(watchdog->reloads(), 1u);
  EXPECT_EQ(recorded(), (Lines{"load-started", "forwards", "managed", "ssh", "pty", "sftp", "stream", "load-started"}));
  EXPECT_EQ(logs.count("webview reload issued attempt:1"), 1u);
  // The reloaded page runs the same script, whose first call is beat('boot'), so the first
  // heartbeat after the reload carries that source.
  EXPECT_EQ(logs.count("source:boot reloads:1"), 1u);
}

// Only the page's timer is stopped. Its thread and bridge still work, so the script evaluated by
// the probe can send a heartbeat, and that is enough to avoid the reload.
TEST_F(Webview, AProbeThatGetsABeatKeepsThePage) {
  testing::LogCapture logs;
  open(kBeatingPage);
  ASSERT_TRUE(eventually([&] { return watchdog->timer_beats() >= 1; }, 5s));
  run_page_script("window.ktStop();");
  start_monitor();
  ASSERT_TRUE(logs.wait_for("heartbeat timer stalled but the eval probe answered", 8000ms));
  EXPECT_GE(watchdog->probe_beats(), 1u);
  EXPECT_EQ(watchdog->reloads(), 0u);
}

// The reload brings back a page whose timer runs again, but deaf still drops its beats in
// on_message(). The monitor therefore sees no recovery, and must stop at one reload instead of
// looping.
TEST_F(Webview, AReloadedPageThatStaysSilentMeetsTheStormGuard) {
  testing::LogCapture logs;
  open(kBeatingPage);
  ASSERT_TRUE(eventually([&] { return watchdog->timer_beats() >= 1; }, 5s));
  run_page_script("window.ktStop();");
  deaf = true;
  start_monitor();
  ASSERT_TRUE(logs.wait_for("storm guard, monitoring only", 15000ms)) << ::testing::PrintToString(logs.lines());
  // Leaves time for further rounds, to show that the guard's line is logged once and that no
  // second reload follows.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(logs.count("storm guard"), 1u);
  EXPECT_EQ(watchdog->reloads(), 1u);
  EXPECT_TRUE(watchdog->awaiting_recovery());
}

// The same silence as in the storm guard test, but with the installing flag set before the monitor
// starts. The monitor then neither probes nor tears down nor reloads, and says so once.
TEST_F(Webview, TheUpdaterHoldsASilentPage) {
  testing::LogCapture logs;
  open(kBeatingPage);
  ASSERT_TRUE(eventually([&] { return watchdog->timer_beats() >= 1; }, 5s));
  installing->store(true);
  run_page_script("window.ktStop();");
  deaf = true;
  start_monitor();
  ASSERT_TRUE(logs.wait_for("the updater is mid-install/restart — holding", 8000ms));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(logs.count("holding"), 1u);
  EXPECT_EQ(watchdog->probe_beats(), 0u);
  EXPECT_EQ(watchdog->reloads(), 0u);
  EXPECT_EQ(recorded(), Lines{"load-started"});
}

// The panel's side of the StatusNotifier protocol: owns the watcher name and notes who registers.
class Watcher {
 public:
  // The object is registered before the name is requested, so whoever sees the name finds the
  // object behind it. Registering on the GTK thread also makes GDBus deliver call() and property()
  // there. Construct it from another thread, since on_gtk() waits for that loop.
  Watcher() {
    on_gtk([this] {
      GError* err = nullptr;
      node_ = g_dbus_node_info_new_for_xml(kXml, &err);
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      static const GDBusInterfaceVTable vtable{&Watcher::call, &Watcher::property, nullptr, {}};
      reg_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                               nullptr, nullptr);
      owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                            nullptr, nullptr, nullptr);
    });
    // g_bus_own_name_on_connection() returns before the bus has granted the name, so this polls
    // until the name has an owner. A tray created right after the constructor can then find the
    // watcher.
    eventually([] { return name_has_owner("org.kde.StatusNotifierWatcher"); }, 5s);
  }
  ~Watcher() {
    on_gtk([this] {
      g_bus_unown_name(owner_);
      g_dbus_connection_unregister_object(bus_, reg_);
      g_dbus_node_info_unref(node_);
      g_object_unref(bus_);
    });
  }
  // The registered item's bus name and object path.
  std::optional<std::pair<std::string, std::string>> item() {
    // call() writes item_ on the GTK thread while the tests read it from theirs.
    std::lock_guard lk(mu_);
    return item_;
  }
  // Asks the bus daemon itself. A failed call or a 2 s timeout leaves r null and counts as "no
  // owner".
  static bool name_has_owner(const char* name) {
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(c);
    gboolean has = FALSE;
    if (r) g_variant_get(r, "(b)", &has), g_variant_unref(r);
    return has;
  }

 private:
  static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface></node>)";
  // Handles both methods of the interface, but only an item's registration is noted; a host's
  // registration just gets the empty reply.
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer d) {
    auto* self = static_cast<Watcher*>(d);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // The argument is either an object path or a bus name, and the other half is filled in.
      // "/a/b" from sender ":1.7" gives name ":1.7" and path "/a/b"; "org.example.Item" gives that
      // name with path "/StatusNotifierItem".
      std::string path = arg && arg[0] == '/' ? arg : "/StatusNotifierItem";
      std::string name = arg && arg[0] != '/' ? arg : sender;
      std::lock_guard lk(self->mu_);
      self->item_ = std::pair{name, path};
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
    std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is RegisteredStatusNotifierItems, reported as an empty array even after an item
    // has registered; the tests read item() instead.
    return g_variant_new_strv(nullptr, 0);
  }
  GDBusNodeInfo* node_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint reg_ = 0, owner_ = 0;
  std::mutex mu_;
  std::optional<std::pair<std::string, std::string>> item_;
};

// Calls a method on the tray item, or on another object of the same process when path is given, as
// for the menu. An error becomes a test failure and a null result; otherwise the caller must unref
// the reply. The call blocks for up to 3 s, so make it from the test thread and keep the GTK loop
// free to answer.
GVariant* call_item(const std::pair<std::string, std::string>& item, const char* path, const char* iface,
                    const char* method, GVariant* params, const GVariantType* reply) {
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, item.first.c_str(), path ? path : item.second.c_str(), iface, method,
                                            params, reply, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  if (err) ADD_FAILURE() << method << ": " << err->message, g_clear_error(&err);
  g_object_unref(c);
  return r;
}

// Reads one property as text. Object paths are accepted beside strings because "Menu" is expected
// to be a path. Other types and failed calls give an empty string.
std::string item_property(const std::pair<std::string, std::string>& item, const char* name) {
  GVariant* r = call_item(item, nullptr, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
  if (!r) return {};
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out =
      g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
          ? g_variant_get_string(v, nullptr)
          : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

struct MenuEntry {
  int id;
  std::string text;  // "label" or "label|disabled" or "---"
};

// A null-terminated list with no names, which asks dbusmenu for all properties of each entry.
const gchar* kNoProperties[] = {nullptr};

// Fetches the menu from its root (id 0) at full depth (-1), then lists the visible top-level
// entries in order. The reply is a revision followed by the root node of id, properties and
// children, hence the child indexes 1 and 2 below.
std::vector<MenuEntry> menu_layout(const std::pair<std::string, std::string>& item, const std::string& menu_path) {
  std::vector<MenuEntry> out;
  GVariant* r = call_item(item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii^as)", 0, -1, kNoProperties), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0, n = g_variant_n_children(children); i < n; ++i) {
    // Each child arrives wrapped in a variant, so it is unboxed before its fields are read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // dbusmenu may leave out properties that have their default value, and a failed lookup leaves
    // the variable alone, so these start as the defaults.
    gboolean enabled = TRUE, visible = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) {
      if (type && std::string_view(type) == "separator")
        out.push_back({id, "---"});
      else
        out.push_back({id, std::string(label ? label : "") + (enabled ? "" : "|disabled")});
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

Lines texts(const std::vector<MenuEntry>& m) {
  Lines out;
  for (const auto& e : m) out.push_back(e.text);
  return out;
}

// Takes one tray through its life: refused without a watcher, created, menu replaced, clicked,
// icon and tooltip changed, destroyed. Tray calls that build or destroy go through on_gtk(), while
// the D-Bus reads stay on the test thread.
TEST(GtkTrayOnTheBus, TheIndicatorShowsTheIconAndMenuAndDeliversClicks) {
  testing::TempDir dir{"kt-tray"};
  auto tray = std::make_unique<shell::GtkTray>(dir.path() / "tray");
  // Without a watcher there is no tray, and saying so is the whole answer.
  auto none = on_gtk([&] { return tray->create_icon(tray::normal_icon(), {}, {}, {}); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no indicator host on the session bus");
  EXPECT_FALSE(tray->has_icon());

  // Created only now, because the check above needs the bus to have no watcher name.
  Watcher watcher;
  std::mutex mu;
  Lines clicked;
  auto made = on_gtk([&] {
    return tray->create_icon(tray::normal_icon(), tray::build_menu("0.4.1412", false, std::nullopt),
                             [&](const std::string& id) {
                               // The handler appends while the test thread polls the list, so both
                               // sides take the lock.
                               std::lock_guard lk(mu);
                               clicked.push_back(id);
                             },
                             {});
  });
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(tray->has_icon());
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); }, 5s)) << "the indicator never registered";
  const auto item = *watcher.item();
  EXPECT_EQ(item_property(item, "IconName"), "kestrune-tray-normal");
  EXPECT_EQ(item_property(item, "IconThemePath"), (dir.path() / "tray").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "tray" / "kestrune-tray-normal.png"));
  const std::string menu_path = item_property(item, "Menu");
  ASSERT_FALSE(menu_path.empty());
  // Waits for the size first, since the menu may reach the bus later than the item. Six entries
  // are four labels and two separators; the comparison below then shows the texts if they differ.
  EXPECT_TRUE(eventually([&] { return menu_layout(item, menu_path).size() == 6; }, 5s));
  EXPECT_EQ(texts(menu_layout(item, menu_path)),
            (Lines{"Open", "Send Feedback...", "---", "Version 0.4.1412|disabled", "---", "Quit"}));

  ASSERT_TRUE(tray->set_menu(tray::build_menu("0.4.1412", true, "0.5.0")));
  // The waiting update adds one entry, making seven, and puts it at index 4, after the version
  // line and its separator.
  ASSERT_TRUE(eventually([&] { return menu_layout(item, menu_path).size() == 7; }, 5s));
  auto menu = menu_layout(item, menu_path);
  EXPECT_EQ(menu[4].text, "Restart to install v0.5.0");
  // Sends what a panel sends on a click. The id comes from the layout fetched after set_menu(), so
  // it belongs to the menu now shown; index 1 is "Send Feedback...", whose handler id is
  // "feedback".
  GVariant* r = call_item(item, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", menu[1].id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lk(mu);
        return clicked == Lines{"feedback"};
      },
      5s));

  ASSERT_TRUE(tray->set_icon(tray::frame_for(tray::NotificationLevel::Warning, 3)));
  ASSERT_TRUE(tray->set_tooltip("点击升级\n新版本已下载完成"));
  // The icon name carries the level and the frame: Warning with frame 3 is expected as "2-3".
  EXPECT_TRUE(eventually([&] { return item_property(item, "IconName") == "kestrune-tray-2-3"; }, 5s));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "tray" / "kestrune-tray-2-3.png"));
  // The tooltip text is read back from the item's Title property.
  EXPECT_TRUE(eventually([&] { return item_property(item, "Title") == "点击升级\n新版本已下载完成"; }, 5s));
  // After destroy() the tray has no icon, so a later set_tooltip() must report failure.
  on_gtk([&] { tray->destroy(); });
  EXPECT_FALSE(tray->has_icon());
  EXPECT_FALSE(tray->set_tooltip("gone"));
}

}  // namespace
}  // namespace kt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kt::testing::install_skip_guard();
  ::testing::AddGlobalTestEnvironment(new kt::GtkEnvironment);
  const int rc = RUN_ALL_TESTS();
  // WebKit's own exit-time teardown aborts once its web processes are gone; the verdict is in.
  std::fflush(nullptr);
  // _Exit flushes no stdio buffers, hence the fflush above. It also skips static destructors,
  // which matters when the GTK thread did not stop in time: destroying a std::thread that is still
  // joinable ends the process through std::terminate and would replace rc.
  std::_Exit(rc);
}

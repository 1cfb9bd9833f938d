// What the parts of the GTK shell share: the shell's state (Impl), the main window as the
// hooks see it, the main-thread helpers, and the handlers each part installs. Internal to
// app/shell; everything here runs on the GTK main thread unless it says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/main/app_config.hpp"
#include "app/shell/desktop_ops_gtk.hpp"
#include "app/shell/gtk_shell.hpp"
#include "app/shell/shell_ops.hpp"
#include "app/shell/tray.hpp"

namespace kt::shell {

// The thread that built the shell (GTK's main thread); any thread may ask.
std::thread::id& main_thread_id();
inline bool on_main_thread() { return std::this_thread::get_id() == main_thread_id(); }

// Runs fn once on the main loop. Any thread.
template <typename F>
void idle_call(F&& fn) {
  auto* heap = new std::function<void()>(std::forward<F>(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A page of the app's own scheme (the only pages that may call invoke).
bool is_app_page(const char* uri);

class GtkMainWindow;

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  ShellOptions options;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<GtkMainWindow> main_window;
  std::unique_ptr<ShellOps> ops;
  std::unique_ptr<GtkTray> tray;
  std::unique_ptr<GtkDesktopOps> desktop_ops;

  Dispatcher* dispatcher = nullptr;
  const AppContext* context = nullptr;
  ShellHooks hooks;
  bool started = false;
  bool exit_started = false;
  int exit_code = 0;

  // Event push: scripts and pushes queued by any thread, flushed in order on the main thread.
  // Small pushes are batched as one JSON array text that the page parses; a large payload
  // that WebKit can hand over as values goes alone, as data the page does not parse.
  struct Outgoing {
    enum class Kind { Script, Batch, Data } kind = Kind::Batch;
    std::uint64_t page = 0;    // the page_generation it was queued under
    std::string text;          // a script, or a push batch "[target,payload,…" (closed when sent)
    GVariant* data = nullptr;  // Data: the call's arguments (owned)
    std::string_view body;     // Data: the function body that reads them (a constant)
    Outgoing(Kind k, std::uint64_t g, std::string t, GVariant* d = nullptr, std::string_view b = {})
        : kind(k), page(g), text(std::move(t)), data(d), body(b) {}
    Outgoing(Outgoing&& o) noexcept
        : kind(o.kind), page(o.page), text(std::move(o.text)), data(std::exchange(o.data, nullptr)), body(o.body) {}
    Outgoing& operator=(Outgoing&&) = delete;
    ~Outgoing() {
      if (data) g_variant_unref(data);
    }
  };
  std::mutex push_mu;
  std::deque<Outgoing> pending;
  bool flush_scheduled = false;

  // The page's documents in turn: a committed load, or the end of the web process (a crash, or
  // the watchdog replacing a wedged one), starts the next. A reply, push or script meant for an
  // earlier document is dropped: its context may be gone with its process.
  std::atomic<std::uint64_t> page_generation{0};
  void next_page() { page_generation.fetch_add(1); }

  std::mutex channel_mu;
  std::set<std::uint32_t> live_channels;

  std::function<WindowEventResult(const WindowEvent&)> window_handler;

  void queue_script(std::string script);
  // `target` is the event name as a JSON string, or a channel id; `payload` one JSON value.
  void queue_push(std::string_view target, bool channel, std::string_view payload);
  // Adds one push to the open text batch of this page, or opens one; push_mu held.
  void append_to_batch(std::uint64_t page, std::string_view target, bool channel, std::string_view payload);
  void flush();
  void create_web_context();
  // Builds the window with its view and starts loading the page; show_main_window() maps it.
  void create_main_window();
  void show_main_window();
  // The window is mapped once the page has drawn its first screen (the theme and the signed-in
  // state known), so nothing before it is seen; a page that does not say so within
  // kFirstScreenLimit is shown as it stands.
  void show_when_drawn();
  void on_first_screen(JSCValue* background, WebKitScriptMessageReply* reply);
  bool first_screen_shown = false;
  guint first_screen_timeout = 0;
  // On X11 the window is mapped with nothing of it on the screen (an empty shape) while WebKit,
  // which draws a view only once its window is mapped, composites the first frame; reveal() then
  // shows it whole. Without that the window stands empty in the page's colour for a moment. The
  // same kFirstScreenLimit reveals a window whose frame never comes.
  void map_unseen();
  void reveal();
  unsigned long unseen_xid = 0;  // the X window mapped unseen, until reveal()
  // The page's word that its first screen is drawn, answered once the window is seen.
  void answer_first_screen();
  WebKitScriptMessageReply* first_screen_reply = nullptr;
  JSCContext* first_screen_context = nullptr;
  void begin_exit(int code);
  WindowEventResult window_event(WindowEventKind kind);
  void on_invoke(JSCValue* value, WebKitScriptMessageReply* reply);
};

// The main window as the hooks see it.
class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(GtkShell::Impl& impl) : impl_(impl) {}

  std::vector<Rect> monitors() override {
    std::vector<Rect> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
      out.push_back(monitor_rect(gdk_display_get_monitor(d, i)));
    return out;
  }
  std::optional<Rect> primary_monitor() override {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m) return std::nullopt;
    return monitor_rect(m);
  }
  std::optional<Point> outer_position() override {
    auto r = frame();
    if (!r) return std::nullopt;
    return Point{r->x, r->y};
  }
  std::optional<Rect> outer_size() override { return frame(); }
  void set_always_on_top(bool on) override {
    if (impl_.window) gtk_window_set_keep_above(GTK_WINDOW(impl_.window), on);
  }
  void move_to(Point p) override {
    if (!impl_.window) return;
    int scale = gtk_widget_get_scale_factor(impl_.window);
    gtk_window_move(GTK_WINDOW(impl_.window), p.x / scale, p.y / scale);
  }
  void hide() override {
    if (impl_.window) gtk_widget_hide(impl_.window);
  }
  void save_window_state() override;
  void evaluate_script(std::string script) override { impl_.queue_script(std::move(script)); }
  void set_event_handler(std::function<WindowEventResult(const WindowEvent&)> handler) override {
    impl_.window_handler = std::move(handler);
  }

 private:
  static Rect monitor_rect(GdkMonitor* m) {
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = gdk_monitor_get_scale_factor(m);
    return Rect{g.x * s, g.y * s, g.width * s, g.height * s};
  }
  std::optional<Rect> frame() {
    if (!impl_.window) return std::nullopt;
    GdkWindow* w = gtk_widget_get_window(impl_.window);
    int s = gtk_widget_get_scale_factor(impl_.window);
    if (w) {
      GdkRectangle r;
      gdk_window_get_frame_extents(w, &r);
      return Rect{r.x * s, r.y * s, r.width * s, r.height * s};
    }
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(impl_.window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(impl_.window), &width, &height);
    return Rect{x * s, y * s, width * s, height * s};
  }
  GtkShell::Impl& impl_;
};

// The app:// scheme and the navigation policy of the main view (scheme_handlers.cpp).
void on_scheme_request(WebKitURISchemeRequest* request, gpointer impl);
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer impl);

}  // namespace kt::shell

#include "app/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <time.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/core/app_state.hpp"
#include "app/core/dispatcher.hpp"
#include "app/commands/commands.hpp"
#include "app/env/data_dir.hpp"
#include "app/main/app_config.hpp"
#include "app/main/shell_hooks.hpp"
#include "app/services/auth_login.hpp"
#include "app/services/auth_service.hpp"
#include "app/services/session_resume.hpp"
#include "app/services/terminal_flow.hpp"
#include "app/services/terminal_stream.hpp"
#include "app/main/scheme_registration.hpp"
#include "app/main/window_state.hpp"
#include "app/shell/bridge_script.hpp"
#include "app/shell/desktop_ops_gtk.hpp"
#include "app/main/setting_reader.hpp"
#include "app/shell/shell_ops.hpp"
#include "app/shell/tray.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::shell {

namespace {

// Batches larger than this go out in more than one evaluate call.
constexpr std::size_t kMaxScriptBatch = 4u << 20;

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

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

bool is_app_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string origin = std::string(config::kAppOrigin) + "/";
  return u.starts_with(origin) || u == config::kAppOrigin;
}

}  // namespace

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
  std::unique_ptr<Tray> tray;
  std::unique_ptr<GtkDesktopOps> desktop_ops;

  AppState* state = nullptr;
  Dispatcher* dispatcher = nullptr;
  const AppContext* context = nullptr;
  ShellHooks hooks;
  bool started = false;
  bool exit_started = false;
  int exit_code = 0;

  // Event push: scripts queued by any thread, flushed in order on the main thread.
  std::mutex push_mu;
  std::string pending;
  bool flush_scheduled = false;

  std::mutex channel_mu;
  std::set<std::uint32_t> live_channels;

  std::function<WindowEventResult(const WindowEvent&)> window_handler;

  void queue_script(std::string script);
  void flush();
  void create_main_window();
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
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) out.push_back(monitor_rect(gdk_display_get_monitor(d, i)));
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

void GtkMainWindow::save_window_state() {
  if (!impl_.window) return;
  GtkWindow* w = GTK_WINDOW(impl_.window);
  SavedWindowState st;
  st.maximized = gtk_window_is_maximized(w);
  GdkWindow* gw = gtk_widget_get_window(impl_.window);
  st.fullscreen = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
  st.decorated = gtk_window_get_decorated(w);
  gtk_window_get_position(w, &st.x, &st.y);
  gtk_window_get_size(w, &st.width, &st.height);
  auto prev = load_window_state(impl_.self->app_data_dir());
  // A maximised or full-screen window keeps the normal geometry it had before.
  if ((st.maximized || st.fullscreen) && prev) {
    st.x = prev->x, st.y = prev->y, st.width = prev->width, st.height = prev->height;
  }
  if (auto r = store_window_state(impl_.self->app_data_dir(), st); !r)
    LOG_WARN("[WindowState] save failed err:{}", r.error().message);
}

void GtkShell::Impl::queue_script(std::string script) {
  bool schedule = false;
  {
    std::lock_guard lk(push_mu);
    pending += script;
    if (!flush_scheduled) flush_scheduled = schedule = true;
  }
  if (schedule) idle_call([this] { flush(); });
}

void GtkShell::Impl::flush() {
  for (;;) {
    std::string batch;
    {
      std::lock_guard lk(push_mu);
      if (pending.empty()) {
        flush_scheduled = false;
        return;
      }
      if (pending.size() <= kMaxScriptBatch) {
        batch.swap(pending);
      } else {
        // Cut after a complete statement: every pushed script ends with ';'.
        auto cut = pending.rfind(";window.__KT_PUSH__", kMaxScriptBatch);
        std::size_t n = cut == std::string::npos ? pending.size() : cut + 1;
        batch = pending.substr(0, n);
        pending.erase(0, n);
      }
    }
    if (view) webkit_web_view_evaluate_javascript(view, batch.data(), static_cast<gssize>(batch.size()), nullptr,
                                                  nullptr, nullptr, nullptr, nullptr);
  }
}

WindowEventResult GtkShell::Impl::window_event(WindowEventKind kind) {
  if (!window_handler) return {};
  return window_handler(WindowEvent{kind});
}

void GtkShell::Impl::begin_exit(int code) {
  if (exit_started) return;
  exit_started = true;
  exit_code = code;
  if (main_window) main_window->save_window_state();
  (void)desktop_ops->unregister_all_shortcuts();
  if (hooks.run_event) hooks.run_event(RunEvent::ExitRequested);
  if (window) {
    GtkWidget* w = window;
    window = nullptr;
    view = nullptr;
    gtk_widget_destroy(w);
  }
  tray.reset();
  g_application_quit(G_APPLICATION(app));
}

namespace {

std::string reply_text(const CommandReply& r) {
  nlohmann::json out;
  if (r) {
    out = {{"ok", true}, {"value", *r}};
  } else {
    out = {{"ok", false}, {"error", r.error()}};
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }
  void send(const CommandReply& r) {
    std::string text = reply_text(r);
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

}  // namespace

namespace {

// Time since exec, from the kernel's record of the process start (clock ticks since boot).
long long ms_since_process_start() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // Field 22 overall; the text after ") " starts at field 3.
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  long long ticks = sysconf(_SC_CLK_TCK);
  long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return now_ms - static_cast<long long>(start_ticks) * 1000 / ticks;
}

}  // namespace

void GtkShell::Impl::on_invoke(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending_reply = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto respond = [pending_reply](CommandReply r) {
    if (on_main_thread()) {
      pending_reply->send(r);
    } else {
      idle_call([pending_reply, r = std::move(r)] { pending_reply->send(r); });
    }
  };
  std::string cmd;
  nlohmann::json args;
  {
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto body = nlohmann::json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
      respond(reply_error("invalid invoke message"));
      return;
    }
    cmd = body["cmd"].get<std::string>();
    args = body.contains("args") ? std::move(body["args"]) : nlohmann::json::object();
  }
  static std::once_flag first_call;
  std::call_once(first_call, [&] { LOG_INFO("[Shell] first page call {} after {}ms", cmd, ms_since_process_start()); });
  CallOrigin origin{.local = view && is_app_page(webkit_web_view_get_uri(view)), .window = "main", .webview = "main"};
  if (auto ok = context->authority.check(cmd, origin); !ok) {
    respond(reply_error(ok.error()));
    return;
  }
  if (cmd.starts_with("plugin:")) {
    ops->call(cmd, std::move(args), std::move(respond));
    return;
  }
  if (!dispatcher->call(cmd, std::move(args), respond, "main")) respond(reply_error(Dispatcher::not_found(cmd)));
}

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view origin = config::kAppOrigin;
  std::string_view rest = uri.starts_with(origin) ? uri.substr(origin.size()) : std::string_view("/");
  auto r = lookup_asset(*impl->context->assets, rest, impl->context->config.csp);
  std::string body;
  std::string type;
  guint status = 200;
  std::optional<std::string> csp;
  if (r) {
    body = std::move(r->body);
    type = std::move(r->content_type);
    csp = std::move(r->csp);
  } else {
    status = 500;
    type = "text/plain";
    body = r.error().message;
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  // Without the header copy, fetch() sees no content type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_page(uri) || g_str_equal(uri, "about:blank"))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The main view shows only our pages; a link the user followed opens in the desktop browser.
  bool user = webkit_navigation_action_is_user_gesture(action) ||
              webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (user && uri && impl->context->authority.check_open_url(uri)) {
    (void)impl->self->open_url(uri);
  } else {
    LOG_WARN("[Shell] navigation refused uri:{}", utf8::cut_at_boundary(uri ? uri : "", 120));
  }
  return TRUE;
}

}  // namespace

void GtkShell::Impl::create_main_window() {
  const auto& wc = context->config.windows.front();
  window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  GdkGeometry geom{};
  geom.min_width = wc.min_width;
  geom.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geom, GDK_HINT_MIN_SIZE);
  if (auto icon_png = context->assets->read(context->default_icon_key)) {
    GInputStream* s = g_memory_input_stream_new_from_data(icon_png->data(), static_cast<gssize>(icon_png->size()), nullptr);
    if (GdkPixbuf* pb = gdk_pixbuf_new_from_stream_at_scale(s, 32, 32, TRUE, nullptr, nullptr)) {
      gtk_window_set_default_icon(pb);
      gtk_window_set_icon(GTK_WINDOW(window), pb);
      g_object_unref(pb);
    }
    g_object_unref(s);
  }
  if (auto st = load_window_state(self->app_data_dir())) {
    if (st->width > 0 && st->height > 0) gtk_window_set_default_size(GTK_WINDOW(window), st->width, st->height);
    gtk_window_move(GTK_WINDOW(window), st->x, st->y);
    gtk_window_set_decorated(GTK_WINDOW(window), st->decorated);
    if (st->maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (st->fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  }

  content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kt", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kt",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer d) -> gboolean {
                     static_cast<Impl*>(d)->on_invoke(v, r);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, "ktChannel");
  g_signal_connect(content, "script-message-received::ktChannel",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer d) {
                     auto* impl = static_cast<Impl*>(d);
                     // The 4.1 API hands this signal a result wrapper, not the value itself.
                     JSCValue* v = webkit_javascript_result_get_js_value(res);
                     if (!jsc_value_is_number(v)) return;
                     double id = jsc_value_to_double(v);
                     if (id < 1 || id > 4294967295.0) return;
                     std::lock_guard lk(impl->channel_mu);
                     impl->live_channels.insert(static_cast<std::uint32_t>(id));
                   }),
                   this);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                      "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
                     auto* impl = static_cast<Impl*>(d);
                     if (ev == WEBKIT_LOAD_STARTED) {
                       {
                         std::lock_guard lk(impl->channel_mu);
                         impl->live_channels.clear();
                       }
                       if (impl->hooks.page_load) impl->hooks.page_load(PageLoadEvent::Started);
                     } else if (ev == WEBKIT_LOAD_FINISHED) {
                       if (impl->hooks.page_load) impl->hooks.page_load(PageLoadEvent::Finished);
                     }
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     LOG_ERROR("[Shell] web process terminated reason:{}; reloading", static_cast<int>(reason));
                     webkit_web_view_reload(v);
                   }),
                   nullptr);
  // Under automation the driver closes the browsing context through the view.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) { static_cast<Impl*>(d)->begin_exit(0); }),
                   this);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     auto* impl = static_cast<Impl*>(d);
                     if (impl->window_event(WindowEventKind::CloseRequested).prevent_close) return TRUE;
                     impl->begin_exit(0);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     static_cast<Impl*>(d)->window_event(WindowEventKind::Focused);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     static_cast<Impl*>(d)->window_event(WindowEventKind::Unfocused);
                     return FALSE;
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  main_window = std::make_unique<GtkMainWindow>(*this);
  std::string url = fmt::format("{}/{}", config::kAppOrigin, wc.page);
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(window);
}

GtkShell::GtkShell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  g_main_thread = std::this_thread::get_id();
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->app = gtk_application_new(std::string(config::kIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  Impl* impl = impl_.get();
  impl_->desktop_ops = std::make_unique<GtkDesktopOps>(DesktopOpsHooks{
      .main_window = [impl]() -> GtkWindow* { return impl->window ? GTK_WINDOW(impl->window) : nullptr; },
      .save_window_state = [impl] { if (impl->main_window) impl->main_window->save_window_state(); }});
}

DesktopOps& GtkShell::desktop() { return *impl_->desktop_ops; }

GtkShell::~GtkShell() {
  if (impl_->app) g_object_unref(impl_->app);
}

std::optional<int> GtkShell::forward_to_primary() {
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &err)) {
    // No session bus: run alone rather than not at all.
    LOG_WARN("[Shell] single-instance registration failed err:{}", err ? err->message : "unknown");
    g_clear_error(&err);
    return std::nullopt;
  }
  if (!g_application_get_is_remote(G_APPLICATION(impl_->app))) return std::nullopt;
  std::vector<char*> argv;
  for (auto& a : impl_->options.argv) argv.push_back(a.data());
  return g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size()), argv.data());
}

MainWindow* GtkShell::main_window() { return impl_->window ? impl_->main_window.get() : nullptr; }

bool GtkShell::has_main_window() const { return impl_->window != nullptr; }

std::filesystem::path GtkShell::app_data_dir() const {
  return std::filesystem::path(g_get_user_data_dir()) / std::string(config::kIdentifier);
}

void GtkShell::post(std::function<void()> fn) { idle_call(std::move(fn)); }

Status GtkShell::open_url(const std::string& url) {
  if (auto ok = impl_->context ? impl_->context->authority.check_open_url(url) : Status{}; !ok) return ok;
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
    std::string msg = err ? err->message : "spawn failed";
    g_clear_error(&err);
    return failf("Failed to open url {}: {}", url, msg);
  }
  return ok();
}

void GtkShell::request_exit(int code) {
  idle_call([this, code] { impl_->begin_exit(code); });
}

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->queue_script(event_script(event, payload));
}

void GtkShell::emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) {
  if (window != config::kMainWindowLabel) return;
  impl_->queue_script(event_script(event, payload));
}

bool GtkShell::send_channel(const ChannelRef& channel, const nlohmann::json& message) {
  if (channel.window != config::kMainWindowLabel) return false;
  {
    std::lock_guard lk(impl_->channel_mu);
    if (!impl_->live_channels.contains(channel.id)) return false;
  }
  impl_->queue_script(channel_script(channel.id, message));
  return true;
}

int GtkShell::run_event_loop(AppState& state, Dispatcher& dispatcher, const AppContext& context, ShellHooks hooks) {
  impl_->state = &state;
  impl_->dispatcher = &dispatcher;
  impl_->context = &context;
  impl_->hooks = std::move(hooks);
  impl_->ops = std::make_unique<ShellOps>(*this, context, impl_->options.argv);

  if (impl_->options.automation) {
    impl_->web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer d) {
                       auto* impl = static_cast<Impl*>(d);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, std::string(config::kPackageName).c_str());
                       webkit_application_info_set_version(info, 0, 4, 1412);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer dd) -> WebKitWebView* {
                                          auto* i2 = static_cast<Impl*>(dd);
                                          if (!i2->view) i2->create_main_window();
                                          return i2->view;
                                        }),
                                        impl);
                     }),
                     impl_.get());
  } else {
    auto base = app_data_dir() / "webview";
    std::string data = (base / "data").string(), cache = (base / "cache").string();
    WebKitWebsiteDataManager* mgr =
        webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    impl_->web_context = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
  }
  webkit_web_context_register_uri_scheme(impl_->web_context, std::string(config::kAppScheme).c_str(), on_scheme_request,
                                         impl_.get(), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(config::kAppScheme).c_str());

  g_signal_connect(impl_->app, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer d) -> int {
                     auto* impl = static_cast<Impl*>(d);
                     if (!impl->started) {
                       impl->started = true;
                       impl->create_main_window();
                       impl->tray = Tray::create(*impl->self, *impl->context);
                       if (impl->hooks.setup) impl->hooks.setup(*impl->self, impl->main_window.get());
                       return 0;
                     }
                     gint argc = 0;
                     gchar** argv = g_application_command_line_get_arguments(cl, &argc);
                     std::vector<std::string> args(argv, argv + argc);
                     g_strfreev(argv);
                     const gchar* cwd = g_application_command_line_get_cwd(cl);
                     if (impl->hooks.second_instance) impl->hooks.second_instance(args, cwd ? cwd : "");
                     return 0;
                   }),
                   impl_.get());
  g_unix_signal_add(SIGTERM, +[](gpointer d) -> gboolean {
    static_cast<Impl*>(d)->begin_exit(0);
    return G_SOURCE_REMOVE;
  }, impl_.get());
  g_unix_signal_add(SIGINT, +[](gpointer d) -> gboolean {
    static_cast<Impl*>(d)->begin_exit(0);
    return G_SOURCE_REMOVE;
  }, impl_.get());

  std::vector<char*> argv;
  for (auto& a : impl_->options.argv) argv.push_back(a.data());
  int rc = g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size()), argv.data());
  if (impl_->hooks.run_event) impl_->hooks.run_event(RunEvent::Exit);
  impl_->ops.reset();
  if (impl_->web_context) g_object_unref(impl_->web_context);
  impl_->web_context = nullptr;
  return rc != 0 ? rc : impl_->exit_code;
}

std::expected<void, FatalError> GtkShell::run(Core& core) {
  auto context = build_app_context_on_thread(embedded_asset_set());
  if (!context)
    return std::unexpected(FatalError{"building the application context failed during creation", context.error().message});
  // Commands reach this shell (events, posts, the opener) instead of the headless stand-in.
  core.dispatcher = std::make_unique<Dispatcher>(core.state, *this);
  core.dispatcher->set_managed(core.stream, core.flow, core.watchdog);
  register_all_commands(*core.dispatcher);

  DesktopHooks hooks;
  if (auto stream = core.stream) hooks.clear_terminal_stream = [stream] { stream->clear(); };
  if (auto flow = core.flow) hooks.resume_paused_flows = [flow] { return flow->resume_all(); };
  hooks.set_update_channel = [](const std::string& ch) { env::set_channel(ch); };
  hooks.get_setting = bounded_setting_reader(core.state.db);
  hooks.after_window.push_back([] { register_own_scheme_in_background(); });
  // Account: login callbacks arrive as deep links; the setup hook hands the account service
  // this shell and starts the session-resume task, which stops when the loop has ended.
  std::jthread session_resume;
  if (auto auth = core.state.auth) {
    hooks.handle_deep_link = [](const std::string& url) { kt::handle_deep_link(url); };
    hooks.after_window.push_back([this, auth, &core, &session_resume] {
      auth->set_app_handle(AppHandle{this, &core.state});
      session_resume = start_session_resume(auth, AppHandle{this, &core.state});
    });
  }
  int rc = run_event_loop(core.state, *core.dispatcher, *context, make_shell_hooks(core.state, *this, std::move(hooks)));
  if (rc != 0) LOG_WARN("[Shell] event loop ended with status {}", rc);
  return {};
}

}  // namespace kt::shell

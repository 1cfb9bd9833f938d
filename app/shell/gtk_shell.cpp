// The GTK application: single instance over D-Bus, the ShellApi and DesktopShell methods, the
// exit sequence and the event loop with its web context. The window, the page bridge and the
// scheme and navigation handlers live beside it (main_window.cpp, page_bridge.cpp,
// scheme_handlers.cpp).
#include "app/shell/gtk_shell.hpp"

#include <glib-unix.h>

#include <cstdlib>

#include "app/shell/gtk_shell_internal.hpp"
#include "logger_qm.hpp"

namespace kt::shell {

// The id lives in a function-local static and is returned by reference so that the GtkShell
// constructor can store into it. Until then it is the default id, which equals that of no running
// thread, so on_main_thread() is false everywhere.
std::thread::id& main_thread_id() {
  static std::thread::id id;
  return id;
}

bool is_app_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string origin = std::string(config::kAppOrigin) + "/";
  return u.starts_with(origin) || u == config::kAppOrigin;
}

// The first call wins: a later one returns at once and its code is dropped. The order matters,
// since the window state must be saved and the ExitRequested hook run while the window still
// exists.
void GtkShell::Impl::begin_exit(int code) {
  if (exit_started) return;
  exit_started = true;
  exit_code = code;
  if (main_window) main_window->save_window_state();
  (void)desktop_ops->unregister_all_shortcuts();
  if (hooks.run_event) hooks.run_event(RunEvent::ExitRequested);
  if (window) {
    // Both members are cleared before the destroy, so whatever runs during it finds no window:
    // has_main_window() is false, and the desktop_ops hooks return nullptr or false instead of
    // touching a dying widget.
    GtkWidget* w = window;
    window = nullptr;
    view = nullptr;
    gtk_widget_destroy(w);
  }
  if (tray) tray->destroy();
  // Quitting makes g_application_run() return in run_event_loop(), which then sends RunEvent::Exit
  // and hands back exit_code.
  g_application_quit(G_APPLICATION(app));
}

GtkShell::GtkShell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  // The shell must therefore be constructed on the thread that will run GTK, because
  // on_main_thread() compares against this id.
  main_thread_id() = std::this_thread::get_id();
  impl_->self = this;
  impl_->options = std::move(options);
  // With this flag each launch, the first as well as later ones, reaches the primary instance as a
  // "command-line" signal, which run_event_loop() handles.
  impl_->app = gtk_application_new(std::string(config::kIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  impl_->tray = std::make_unique<GtkTray>(app_data_dir() / "tray");
  // The hooks capture the raw Impl, which owns desktop_ops, and read window and view at each call.
  // They can be set up before any window exists and notice when begin_exit() clears it.
  Impl* impl = impl_.get();
  impl_->desktop_ops = std::make_unique<GtkDesktopOps>(DesktopOpsHooks{
      .main_window = [impl]() -> GtkWindow* { return impl->window ? GTK_WINDOW(impl->window) : nullptr; },
      .save_window_state =
          [impl] {
            if (impl->main_window) impl->main_window->save_window_state();
          },
      .evaluate_script =
          [impl](const std::string& script) {
            if (!impl->view) return false;
            impl->queue_script(script);
            return true;
          },
      .reload_page =
          [impl] {
            if (!impl->view) return false;
            // The watchdog reloads a page that stopped answering; a wedged web process would
            // take the reload request and never serve it, so it is replaced first.
            webkit_web_view_terminate_web_process(impl->view);
            webkit_web_view_reload(impl->view);
            return true;
          }});
}

DesktopOps& GtkShell::desktop() { return *impl_->desktop_ops; }

GtkShell::~GtkShell() {
  if (impl_->app) g_object_unref(impl_->app);
}

// Registration decides which instance is primary. In a remote instance g_application_run() starts
// no shell of its own: it sends the arguments to the primary and returns the status that the
// primary's "command-line" handler gave.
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
  // The pointers borrow from options.argv, so those strings must stay unchanged during the run.
  // The count is passed along, so no closing null is needed.
  for (auto& a : impl_->options.argv) argv.push_back(a.data());
  return g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size()), argv.data());
}

// The MainWindow object outlives the GTK window after begin_exit(), so the test is on window, not
// on main_window.
MainWindow* GtkShell::main_window() { return impl_->window ? impl_->main_window.get() : nullptr; }

bool GtkShell::has_tray_icon() const { return impl_->tray->host_present(); }

TrayPort& GtkShell::tray() { return *impl_->tray; }

bool GtkShell::has_main_window() const { return impl_->window != nullptr; }

// Only builds the path; nothing is created on disk here.
std::filesystem::path GtkShell::app_data_dir() const {
  return std::filesystem::path(g_get_user_data_dir()) / std::string(config::kIdentifier);
}

// The call is queued even when made on the main thread, so fn never runs before post() returns to
// a main-thread caller.
void GtkShell::post(std::function<void()> fn) { idle_call(std::move(fn)); }

Status GtkShell::open_url(const std::string& url) {
  if (auto ok = impl_->context ? impl_->context->authority.check_open_url(url) : Status{}; !ok) return ok;
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* err = nullptr;
  // The arguments go straight to xdg-open without a shell, so characters such as & in the url have
  // no special meaning. Success means only that the process started; its own result is not waited
  // for.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
    std::string msg = err ? err->message : "spawn failed";
    g_clear_error(&err);
    return failf("Failed to open url {}: {}", url, msg);
  }
  return ok();
}

// Queued rather than run inline, so a main-thread handler that asks for the exit finishes before
// the window it may belong to is destroyed.
void GtkShell::request_exit(int code) {
  idle_call([this, code] { impl_->begin_exit(code); });
}

namespace {

// The test hook beside the HTTP client's KESTRUNE_CA_FILE: the page's WebSocket to the share
// service goes through WebKit's own network stack, which is told to accept this one server
// certificate (the stand-in's, a PEM file), and only for loopback names.
void trust_test_certificate(WebKitWebContext* context) {
  const char* file = std::getenv("KESTRUNE_WEB_CERT_FILE");
  if (!file || !*file) return;
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(file, &err);
  if (!cert) {
    LOG_WARN("[Shell] KESTRUNE_WEB_CERT_FILE unreadable err:{}", err ? err->message : "unknown");
    if (err) g_error_free(err);
    return;
  }
  for (const char* host : {"localhost", "127.0.0.1"})
    webkit_web_context_allow_tls_certificate_for_host(context, cert, host);
  g_object_unref(cert);
  LOG_INFO("[Shell] the page accepts the test certificate of {} on loopback", file);
}

}  // namespace

void GtkShell::Impl::create_web_context() {
  // Both load_page_early() and run_event_loop() call this; the second call keeps the first
  // context.
  if (web_context) return;
  // The page's own storage (the theme it shows before the vault opens) persists under the
  // data directory, under automation too: a test's restart sees what the user's would.
  {
    auto base = self->app_data_dir() / "webview";
    std::string data = (base / "data").string(), cache = (base / "cache").string();
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(mgr);
    // The context holds its own reference to the manager, so only the local one is dropped.
    g_object_unref(mgr);
  }
  // One page from memory, never navigated away from: a browser's page and resource caches
  // would only hold memory.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer d) {
                       auto* impl = static_cast<Impl*>(d);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, std::string(config::kPackageName).c_str());
                       webkit_application_info_set_version(info, build::kVersionMajor, build::kVersionMinor,
                                                           build::kVersionPatch);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer dd) -> WebKitWebView* {
                                          auto* i2 = static_cast<Impl*>(dd);
                                          // The driver is given the app's one main view, built
                                          // here only if it does not exist yet, rather than a
                                          // fresh view per request.
                                          if (!i2->view) i2->create_main_window();
                                          return i2->view;
                                        }),
                                        impl);
                     }),
                     this);
  }
  trust_test_certificate(web_context);
  // Has to precede create_main_window(), whose view starts loading a page of this scheme.
  webkit_web_context_register_uri_scheme(web_context, std::string(config::kAppScheme).c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(config::kAppScheme).c_str());
}

// Lets the page load before the event loop starts. run_event_loop() then finds the context and
// window in place and reuses them. The AppContext is kept by pointer and must outlive the shell's
// use of it.
void GtkShell::load_page_early(const AppContext& context) {
  if (impl_->window) return;
  impl_->context = &context;
  impl_->create_web_context();
  impl_->create_main_window();
}

// Blocks until begin_exit() quits the application. Dispatcher, context, hooks and ops are set
// first because the handlers that run inside the loop read them.
int GtkShell::run_event_loop(Dispatcher& dispatcher, const AppContext& context, ShellHooks hooks) {
  impl_->dispatcher = &dispatcher;
  impl_->context = &context;
  impl_->hooks = std::move(hooks);
  impl_->ops = std::make_unique<ShellOps>(*this, context, impl_->options.argv);
  impl_->create_web_context();

  g_signal_connect(impl_->app, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer d) -> int {
                     auto* impl = static_cast<Impl*>(d);
                     // The first signal is this process's own launch, so it shows the window and
                     // runs setup. Later ones come from other launches and go to second_instance
                     // with their arguments and working directory.
                     if (!impl->started) {
                       impl->started = true;
                       if (!impl->window) impl->create_main_window();
                       impl->show_when_drawn();
                       if (impl->hooks.setup) impl->hooks.setup(*impl->self, impl->main_window.get());
                       return 0;
                     }
                     gint argc = 0;
                     gchar** argv = g_application_command_line_get_arguments(cl, &argc);
                     // The arguments are copied into strings because the GLib array is freed on
                     // the next line.
                     std::vector<std::string> args(argv, argv + argc);
                     g_strfreev(argv);
                     const gchar* cwd = g_application_command_line_get_cwd(cl);
                     if (impl->hooks.second_instance) impl->hooks.second_instance(args, cwd ? cwd : "");
                     return 0;
                   }),
                   impl_.get());
  // GLib runs this callback from the main loop, not inside the signal handler itself, which is why
  // begin_exit() may call GTK here.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer d) -> gboolean {
        static_cast<Impl*>(d)->begin_exit(0);
        return G_SOURCE_REMOVE;
      },
      impl_.get());
  g_unix_signal_add(
      SIGINT,
      +[](gpointer d) -> gboolean {
        static_cast<Impl*>(d)->begin_exit(0);
        return G_SOURCE_REMOVE;
      },
      impl_.get());

  std::vector<char*> argv;
  for (auto& a : impl_->options.argv) argv.push_back(a.data());
  int rc = g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size()), argv.data());
  // By now the loop has ended, but ops and the web context still exist for the hook; they are
  // released after it.
  if (impl_->hooks.run_event) impl_->hooks.run_event(RunEvent::Exit);
  impl_->ops.reset();
  if (impl_->web_context) g_object_unref(impl_->web_context);
  impl_->web_context = nullptr;
  // A non-zero status from GLib takes precedence. After begin_exit(3), an rc of 0 returns 3, while
  // an rc of 1 returns 1.
  return rc != 0 ? rc : impl_->exit_code;
}

}  // namespace kt::shell

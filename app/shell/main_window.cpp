// The main window: its geometry and state as the hooks see it (GtkMainWindow), its saved
// state, its events, and the window with its one web view as start-up creates it.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "app/main/window_state.hpp"
#include "app/shell/bridge_script.hpp"
#include "app/shell/gtk_shell_internal.hpp"
#include "logger_qm.hpp"

// After our headers: Xlib defines Status and None as macros.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace kt::shell {

namespace {

constexpr std::chrono::milliseconds kFirstScreenLimit{5000};

void reply_null(WebKitScriptMessageReply* reply, JSCContext* context) {
  JSCValue* none = jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
}

}  // namespace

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

namespace {

// Without a GPU render node WebKit composites with software GL: each composited page then holds
// GL buffers and shader code in the web process (about 90 MiB here) and draws every frame twice
// on the CPU, for a page that needs no layers of its own.
bool has_gpu_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace

WindowEventResult GtkShell::Impl::window_event(WindowEventKind kind) {
  if (!window_handler) return {};
  return window_handler(WindowEvent{kind});
}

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
    GInputStream* s =
        g_memory_input_stream_new_from_data(icon_png->data(), static_cast<gssize>(icon_png->size()), nullptr);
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
  g_signal_connect(
      content, "script-message-with-reply-received::kt",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer d) -> gboolean {
        static_cast<Impl*>(d)->on_invoke(v, r);
        return TRUE;
      }),
      this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ktFirstScreen", nullptr);
  g_signal_connect(
      content, "script-message-with-reply-received::ktFirstScreen",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer d) -> gboolean {
        static_cast<Impl*>(d)->on_first_screen(v, r);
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
  if (!has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    LOG_INFO("[Shell] no GPU render node; the page is drawn without compositing");
  }

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
                     auto* impl = static_cast<Impl*>(d);
                     if (ev == WEBKIT_LOAD_STARTED) {
                       {
                         std::lock_guard lk(impl->channel_mu);
                         impl->live_channels.clear();
                       }
                       if (impl->hooks.page_load) impl->hooks.page_load(PageLoadEvent::Started);
                     } else if (ev == WEBKIT_LOAD_COMMITTED) {
                       // The new document replaces the old one (and its context) here.
                       impl->next_page();
                     } else if (ev == WEBKIT_LOAD_FINISHED) {
                       if (impl->hooks.page_load) impl->hooks.page_load(PageLoadEvent::Finished);
                     }
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer d) {
                     static_cast<Impl*>(d)->next_page();
                     // The watchdog's own termination comes with its reload.
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     LOG_ERROR("[Shell] web process terminated reason:{}; reloading", static_cast<int>(reason));
                     webkit_web_view_reload(v);
                   }),
                   this);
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

  // A window hidden before its first frame is revealed, so that it is seen when shown again.
  g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<Impl*>(d)->reveal(); }), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Whichever way the window is first shown, its view is part of it.
  gtk_widget_show(GTK_WIDGET(view));
  main_window = std::make_unique<GtkMainWindow>(*this);
  std::string url = fmt::format("{}/{}", config::kAppOrigin, wc.page);
  webkit_web_view_load_uri(view, url.c_str());
}

void GtkShell::Impl::show_main_window() {
  first_screen_shown = true;
  if (window) gtk_widget_show_all(window);
}

void GtkShell::Impl::show_when_drawn() {
  if ((first_screen_shown && !unseen_xid) || first_screen_timeout) return;
  first_screen_timeout = g_timeout_add(
      static_cast<guint>(kFirstScreenLimit.count()),
      +[](gpointer d) -> gboolean {
        auto* impl = static_cast<Impl*>(d);
        impl->first_screen_timeout = 0;
        if (impl->unseen_xid) {
          LOG_WARN("[Shell] the page's first frame was not drawn within {}ms; revealing the window",
                   kFirstScreenLimit.count());
          impl->reveal();
        } else {
          LOG_WARN("[Shell] the page drew no first screen within {}ms; showing the window", kFirstScreenLimit.count());
          impl->show_main_window();
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::Impl::map_unseen() {
  GdkDisplay* display = gtk_widget_get_display(window);
  int shape_event = 0, shape_error = 0;
  if (!GDK_IS_X11_DISPLAY(display) ||
      !XShapeQueryExtension(GDK_DISPLAY_XDISPLAY(display), &shape_event, &shape_error)) {
    if (first_screen_timeout) g_source_remove(std::exchange(first_screen_timeout, 0));
    show_main_window();
    return;
  }
  // Shaped before it is mapped, the X window never shows a pixel until reveal(). The shape is
  // set on the X window alone: one GDK knew of would clip GTK's drawing too, and the view would
  // draw no frame to reveal.
  gtk_widget_realize(window);
  unseen_xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
  XShapeCombineRectangles(GDK_DISPLAY_XDISPLAY(display), unseen_xid, ShapeBounding, 0, 0, nullptr, 0, ShapeSet,
                          Unsorted);
  show_main_window();
  show_when_drawn();  // the deadline stands, now for the frame
  // A task queued from the page's first animation frame runs once that frame has been drawn and
  // sent to this process, ahead of this answer.
  static constexpr std::string_view kFirstFrame =
      "return new Promise(done => requestAnimationFrame(() => setTimeout(() => done(true))));";
  webkit_web_view_call_async_javascript_function(
      view, kFirstFrame.data(), static_cast<gssize>(kFirstFrame.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer d) {
        // A document that went before answering (a crash, a reload) reveals the window too.
        if (JSCValue* v =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
          g_object_unref(v);
        static_cast<Impl*>(d)->reveal();
      },
      this);
}

void GtkShell::Impl::reveal() {
  if (!unseen_xid) return;
  if (first_screen_timeout) g_source_remove(std::exchange(first_screen_timeout, 0));
  GdkDisplay* display = gtk_widget_get_display(window);
  gdk_x11_display_error_trap_push(display);
  XShapeCombineMask(GDK_DISPLAY_XDISPLAY(display), std::exchange(unseen_xid, 0), ShapeBounding, 0, 0,
                    0 /* None: no shape */, ShapeSet);
  XFlush(GDK_DISPLAY_XDISPLAY(display));
  gdk_x11_display_error_trap_pop_ignored(display);
  LOG_INFO("[Shell] first screen shown");
  answer_first_screen();
}

void GtkShell::Impl::answer_first_screen() {
  if (!first_screen_reply) return;
  reply_null(first_screen_reply, first_screen_context);
  webkit_script_message_reply_unref(std::exchange(first_screen_reply, nullptr));
  g_object_unref(std::exchange(first_screen_context, nullptr));
}

void GtkShell::Impl::on_first_screen(JSCValue* background, WebKitScriptMessageReply* reply) {
  // Only the first document's first screen maps the window: a reload later (the watchdog's)
  // leaves a window the user hid where it is.
  if (!first_screen_shown && view) {
    GdkRGBA color{};
    if (jsc_value_is_string(background)) {
      std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(background), &g_free);
      // Until the page's own frame is composited the view shows this colour, not white.
      if (text && gdk_rgba_parse(&color, text.get())) {
        color.alpha = 1;
        webkit_web_view_set_background_color(view, &color);
      }
    }
    map_unseen();
  }
  // The page's later work (the terminal code, the shortcut's key grabs) waits until the window
  // is seen: it would hold the threads that draw its first frame.
  if (unseen_xid && !first_screen_reply) {
    first_screen_reply = webkit_script_message_reply_ref(reply);
    first_screen_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(background)));
    return;
  }
  reply_null(reply, jsc_value_get_context(background));
}

}  // namespace kt::shell

// The start-up baseline: the least a WebKitGTK 4.1 window with a custom scheme and a reply
// handler does before its page's first call. A GtkApplication (single instance over the session
// bus, as ours), a web view on its own web context, a page served from the "bare" scheme whose
// script posts one message to a handler with reply. The first message writes the time since
// exec (in ms) to $HOME/first-call-ms. Idle, it is also the blank page of the memory figure.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body>"
    "<p>bare</p><script>window.webkit.messageHandlers.kt.postMessage(JSON.stringify({cmd:'first'}))"
    ".then(() => {});</script></body></html>";

long long ms_since_process_start() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  long long ticks = sysconf(_SC_CLK_TCK);
  long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return now_ms - static_cast<long long>(start_ticks) * 1000 / ticks;
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  GBytes* bytes = g_bytes_new_static(kPage, std::char_traits<char>::length(kPage));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(resp, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  static bool first = true;
  if (first) {
    first = false;
    long long ms = ms_since_process_start();
    std::string path = std::string(g_get_home_dir()) + "/first-call-ms";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fprintf(f, "%lld\n", ms);
      std::fclose(f);
    }
  }
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "{}");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

void on_activate(GtkApplication* app, gpointer) {
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "bare", on_scheme, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kt", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kt", G_CALLBACK(on_message), nullptr);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://app/index.html");
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new("org.example.BareWindow", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  int rc = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return rc;
}

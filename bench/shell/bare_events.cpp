// The bare WebKitGTK baseline for events into the page: one window, one web view, one script
// message handler with reply, and nothing of ours. The page measures, after a warm-up, 64 KiB
// payloads pushed native -> page one way (each passed as data to a constant function body),
// the same payloads sent page -> native with an empty reply, and the round trip page -> native
// -> page. It prints one line "bare {json}" and quits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the measurement from the page's script, with the native side only answering prefixed
// messages. main() starts the application, on_activate() loads this page, and its script posts
// "push:", "echo:" and "sink:" requests that on_message() serves, the first two through push(),
// which calls window.got. Bursts share arrived, bytes and finish, so they must run one after
// another. "done:" carries the results out and ends the main loop.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
const chunk = "x".repeat(65536);
const n = 256;
const post = (m) => window.webkit.messageHandlers.bare.postMessage(m);
let arrived = 0, bytes = 0, finish = null;
window.got = (p) => { arrived++; bytes += p.length; if (arrived === n && finish) finish(); };
const burst = (start) => new Promise((r) => { arrived = 0; bytes = 0; finish = r; start(); });
const rate = async (start) => {
  const t0 = performance.now();
  await burst(start);
  return bytes / 1e6 / ((performance.now() - t0) / 1000);
};
const oneWay = () => rate(() => post("push:" + n));
const roundTrip = () => rate(() => { for (let i = 0; i < n; i++) post("echo:" + chunk); });
const inbound = async () => {
  const t0 = performance.now();
  await Promise.all(Array.from({ length: n }, () => post("sink:" + chunk)));
  return n * chunk.length / 1e6 / ((performance.now() - t0) / 1000);
};
(async () => {
  await oneWay(); await roundTrip(); await inbound();
  const out = { oneWay: [], roundTrip: [], inbound: [] };
  for (let i = 0; i < 3; i++) {
    out.oneWay.push(await oneWay());
    out.roundTrip.push(await roundTrip());
    out.inbound.push(await inbound());
  }
  post("done:" + JSON.stringify(out));
})();
</script></body></html>)HTML";

// p is the argument push() supplies by that name, so the payload is never parsed as script.
constexpr const char* kBody = "window.got(p);";

void push(WebKitWebView* view, const char* data, std::size_t size) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(std::string(data, size).c_str()));
  // The builder returns a floating reference; sinking it makes it ours, to be released after the
  // call.
  GVariant* dict = g_variant_ref_sink(g_variant_builder_end(&args));
  // No completion callback is given: the page's own count of arrivals tells when a burst is over.
  webkit_web_view_call_async_javascript_function(view, kBody, -1, dict, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(dict);
}

// Messages starting with "sink:" match no branch and just get the null reply, whose promise is
// what the page's inbound timing waits for.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user) {
  auto* view = static_cast<WebKitWebView*>(user);
  char* raw = jsc_value_to_string(value);
  std::string m(raw ? raw : "");
  g_free(raw);
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  if (m.rfind("push:", 0) == 0) {
    const std::string chunk(65536, 'x');
    // "push:256" yields 256 from offset 5. That is 16,777,216 bytes in all, which the page counts
    // in units of 1e6: a burst taking 0.1 s scores about 167.8 MB/s.
    for (int i = 0, n = std::atoi(m.c_str() + 5); i < n; ++i) push(view, chunk.data(), chunk.size());
  } else if (m.rfind("echo:", 0) == 0) {
    push(view, m.data() + 5, m.size() - 5);
  } else if (m.rfind("done:", 0) == 0) {
    // The benchmark driver searches the log for a line starting with "bare " and parses the rest
    // as JSON, so the prefix and the single line matter.
    std::printf("bare %s\n", m.c_str() + 5);
    std::fflush(stdout);
    g_application_quit(g_application_get_default());
  }
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

void on_activate(GtkApplication* app, gpointer) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  // The detail after "::" must equal the registered name and the one the page uses under
  // messageHandlers. Connecting comes before registering, and both before the load, since the
  // script posts as soon as it runs.
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kPage, "http://bare.invalid/");
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  // Non-unique, so each start runs its own measurement instead of activating an instance already
  // running.
  GtkApplication* app = gtk_application_new("org.kestrune.BareEvents", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  int rc = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return rc;
}

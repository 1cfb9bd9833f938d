/*
 * Answers the page's plugin calls from the GTK main window, the desktop and the app's context.
 * ShellOps::call cuts the prefix off the name, compares the rest with one operation after another
 * and answers through respond. The message and file dialogs move respond into a heap object that
 * their response handler uses and then frees, so those answers come later, from the GTK main loop;
 * the other branches answer before call returns. The window is looked up afresh on each call, and
 * window queries fall back to a plain value when there is none.
 */
#include "app/shell/shell_ops.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "app/main/app_config.hpp"
#include "app/shell/gtk_shell.hpp"

namespace kt::shell {

namespace {

// The contains check must come first, because operator[] on a const json may not be given a
// missing key. A value of another type counts as absent: {"title": 5} yields def.
std::string text_arg(const nlohmann::json& a, const char* key, std::string def = {}) {
  if (a.is_object() && a.contains(key) && a[key].is_string()) return a[key].get<std::string>();
  return def;
}

// Only a real JSON true counts; 1, "true" and a missing key all give false.
bool bool_arg(const nlohmann::json& a, const char* key) {
  return a.is_object() && a.contains(key) && a[key].is_boolean() && a[key].get<bool>();
}

GtkWindow* main_gtk_window() {
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
    // Dialogs are toplevels as well, so the type check picks out the application window. Callers
    // must allow for null when there is none.
    if (GTK_IS_APPLICATION_WINDOW(l->data)) return GTK_WINDOW(l->data);
  }
  return nullptr;
}

using Respond = std::function<void(CommandReply)>;

void message_dialog(const nlohmann::json& a, Respond respond) {
  std::string kind = text_arg(a, "kind", "info");
  std::string buttons = text_arg(a, "buttons", "Ok");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  GtkButtonsType bt = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                      : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                            : GTK_BUTTONS_OK;
  // Only the info icon gives way to the question icon: "info" with YesNo becomes a question, while
  // "warning" with YesNo stays a warning. Unknown kinds and buttons have already fallen back to
  // info and Ok.
  if (bt != GTK_BUTTONS_OK && type == GTK_MESSAGE_INFO) type = GTK_MESSAGE_QUESTION;
  GtkWidget* d =
      gtk_message_dialog_new(main_gtk_window(), GTK_DIALOG_MODAL, type, bt, "%s", text_arg(a, "message").c_str());
  std::string title = text_arg(a, "title", std::string(config::kProductName));
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  auto* held = new Respond(std::move(respond));
  // Closing the dialog without pressing a button also emits "response", with an id that is neither
  // OK nor YES, so the page gets false and held is still freed.
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint id, gpointer p) {
                     auto* r = static_cast<Respond*>(p);
                     (*r)(nlohmann::json(id == GTK_RESPONSE_OK || id == GTK_RESPONSE_YES));
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                   }),
                   held);
  gtk_widget_show(d);
}

void file_dialog(const nlohmann::json& a, bool save, Respond respond) {
  // Arguments may sit under "options" or at the top level; from here on both forms are read alike.
  nlohmann::json o = a.is_object() && a.contains("options") && a["options"].is_object() ? a["options"] : a;
  bool dir = bool_arg(o, "directory");
  // Multiple selection has a meaning only when opening, so a save always answers with one path or
  // null.
  bool multiple = bool_arg(o, "multiple") && !save;
  GtkFileChooserAction action = save  ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_arg(o, "title", save ? "Save" : "Open");
  GtkFileChooserNative* n = gtk_file_chooser_native_new(title.c_str(), main_gtk_window(), action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  std::string def = text_arg(o, "defaultPath");
  // A default path may name a folder or a file. A file to be saved need not exist yet, so
  // "/home/u/new.txt" is split: the dialog enters "/home/u" if that folder exists and offers
  // "new.txt" as the name.
  if (!def.empty()) {
    if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, def.c_str());
    } else if (save) {
      gchar* base = g_path_get_basename(def.c_str());
      gchar* dname = g_path_get_dirname(def.c_str());
      if (g_file_test(dname, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dname);
      gtk_file_chooser_set_current_name(fc, base);
      g_free(base);
      g_free(dname);
    } else {
      gtk_file_chooser_set_filename(fc, def.c_str());
    }
  }
  // The flag travels with respond because the shape of the answer depends on it after this
  // function has returned.
  struct Held {
    Respond respond;
    bool multiple;
  };
  auto* held = new Held{std::move(respond), multiple};
  g_signal_connect(n, "response", G_CALLBACK(+[](GtkNativeDialog* nd, gint id, gpointer p) {
                     auto* h = static_cast<Held*>(p);
                     // Stays null when the user cancels. With multiple set, even a single choice
                     // is answered as an array, ["/a"]; otherwise it is the bare string "/a".
                     nlohmann::json out = nullptr;
                     if (id == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(nd));
                       nlohmann::json list = nlohmann::json::array();
                       for (GSList* l = files; l; l = l->next) list.push_back(static_cast<char*>(l->data));
                       g_slist_free_full(files, g_free);
                       if (h->multiple)
                         out = list;
                       else if (!list.empty())
                         out = list[0];
                     }
                     h->respond(out);
                     delete h;
                     // GTK does not keep a native dialog alive by itself. The reference from
                     // gtk_file_chooser_native_new does so while the dialog is shown, and must not
                     // be dropped before the answer arrives.
                     g_object_unref(nd);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
}

}  // namespace

ShellOps::ShellOps(GtkShell& shell, const AppContext& context, std::vector<std::string> launch_argv)
    : shell_(shell), context_(context), launch_argv_(std::move(launch_argv)) {}

void ShellOps::call(const std::string& name, nlohmann::json a, std::function<void(CommandReply)> respond) {
  // "plugin:window|title" becomes "window|title". The prefix is cut by length without being
  // compared, and substr throws for a name shorter than it, so the caller must pass prefixed
  // names.
  const std::string_view op = std::string_view(name).substr(std::string_view("plugin:").size());
  GtkWindow* win = main_gtk_window();
  if (op == "app|version") return respond(nlohmann::json(context_.config.version));
  if (op == "app|name") return respond(nlohmann::json(context_.package.name));
  if (op == "app|identifier") return respond(nlohmann::json(context_.config.identifier));
  if (op == "app|shell_version")
    return respond(nlohmann::json(
        fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version())));
  if (op == "app|bundle_type") return respond(nlohmann::json(nullptr));
  if (op == "app|supports_multiple_windows") return respond(nlohmann::json(false));
  // The bridge keeps listeners in the page; the native side has nothing to track.
  if (op == "event|listen" || op == "event|unlisten") return respond(nlohmann::json(nullptr));
  if (op == "window|set_title") {
    // "value" wins over "title"; with neither present the title becomes empty.
    if (win) gtk_window_set_title(win, text_arg(a, "value", text_arg(a, "title")).c_str());
    return respond(nlohmann::json(nullptr));
  }
  if (op == "window|title") return respond(nlohmann::json(win ? gtk_window_get_title(win) : ""));
  if (op == "window|internal_toggle_maximize") {
    if (win) {
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
    }
    return respond(nlohmann::json(nullptr));
  }
  if (op == "window|is_maximized") return respond(nlohmann::json(win && gtk_window_is_maximized(win)));
  if (op == "window|is_focused") return respond(nlohmann::json(win && gtk_window_is_active(win)));
  if (op == "window|is_visible") return respond(nlohmann::json(win && gtk_widget_get_visible(GTK_WIDGET(win))));
  if (op == "window|is_decorated") return respond(nlohmann::json(win && gtk_window_get_decorated(win)));
  if (op == "window|is_always_on_top") {
    // A widget has a GdkWindow only once it is realized; until then the answer is false.
    GdkWindow* gw = win ? gtk_widget_get_window(GTK_WIDGET(win)) : nullptr;
    return respond(nlohmann::json(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE)));
  }
  if (op == "window|scale_factor")
    return respond(nlohmann::json(win ? gtk_widget_get_scale_factor(GTK_WIDGET(win)) : 1));
  if (op == "window|inner_size" || op == "window|outer_size") {
    // GTK measures in logical pixels and the answer is in device pixels: 800x600 at scale 2 gives
    // 1600x1200. Inner and outer size get the same figures, and without a window both are 0x0.
    int w = 0, h = 0, s = win ? gtk_widget_get_scale_factor(GTK_WIDGET(win)) : 1;
    if (win) gtk_window_get_size(win, &w, &h);
    return respond(nlohmann::json{{"width", w * s}, {"height", h * s}});
  }
  if (op == "window|inner_position" || op == "window|outer_position") {
    // Scaled like the size: a window at 100,50 with scale 2 is reported at 200,100.
    int x = 0, y = 0, s = win ? gtk_widget_get_scale_factor(GTK_WIDGET(win)) : 1;
    if (win) gtk_window_get_position(win, &x, &y);
    return respond(nlohmann::json{{"x", x * s}, {"y", y * s}});
  }
  if (op == "opener|open_url") {
    std::string url = text_arg(a, "url");
    // A null "with" counts as not given; any other value is refused before open_url is reached.
    if (a.is_object() && a.contains("with") && !a["with"].is_null())
      return respond(reply_error("opening with a named program is not allowed"));
    auto r = shell_.open_url(url);
    return respond(r ? CommandReply(nlohmann::json(nullptr)) : reply_error(r.error()));
  }
  if (op == "opener|reveal_item_in_dir") {
    std::string path = text_arg(a, "path");
    if (path.empty() || !g_path_is_absolute(path.c_str())) return respond(reply_error("a full path is required"));
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* uri = g_filename_to_uri(dir, nullptr, nullptr);
    g_free(dir);
    std::string u = uri ? uri : "";
    g_free(uri);
    // The URI is passed as one argument with no shell in between, so it needs no quoting. Success
    // means that xdg-open was started, not that a folder appeared. If the URI conversion failed,
    // nothing is spawned and the error carries an empty reason.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), u.data(), nullptr};
    GError* err = nullptr;
    bool ok = !u.empty() && g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err);
    std::string msg = err ? err->message : "";
    g_clear_error(&err);
    return respond(ok ? CommandReply(nlohmann::json(nullptr))
                      : reply_error(fmt::format("Failed to reveal '{}': {}", path, msg)));
  }
  if (op == "dialog|message") return message_dialog(a, std::move(respond));
  if (op == "dialog|open") return file_dialog(a, false, std::move(respond));
  if (op == "dialog|save") return file_dialog(a, true, std::move(respond));
  if (op == "notification|is_permission_granted") return respond(nlohmann::json(true));
  if (op == "notification|request_permission" || op == "notification|permission_state" ||
      op == "notification|check_permissions")
    return respond(nlohmann::json("granted"));
  if (op == "notification|notify" || op == "notification|show") {
    nlohmann::json o = a.is_object() && a.contains("options") && a["options"].is_object() ? a["options"] : a;
    GNotification* n = g_notification_new(text_arg(o, "title", std::string(config::kProductName)).c_str());
    std::string body = text_arg(o, "body");
    if (!body.empty()) g_notification_set_body(n, body.c_str());
    // With a null id a notification cannot be replaced or withdrawn later. The call returns no
    // result, so the page gets null whether or not the desktop shows anything.
    g_application_send_notification(g_application_get_default(), nullptr, n);
    g_object_unref(n);
    return respond(nlohmann::json(nullptr));
  }
  if (op == "deep-link|get_current") {
    nlohmann::json urls = nlohmann::json::array();
    std::string prefix = std::string(config::kDeepLinkScheme) + ":";
    // Index 0 is the program's own name. When no argument carries the scheme, the answer is null
    // and not an empty array.
    for (std::size_t i = 1; i < launch_argv_.size(); ++i)
      if (launch_argv_[i].starts_with(prefix)) urls.push_back(launch_argv_[i]);
    return respond(urls.empty() ? nlohmann::json(nullptr) : urls);
  }
  // An unknown operation is still answered, so the caller is not left waiting; the error shows the
  // full name with its prefix.
  respond(reply_error(fmt::format("{} is not supported by this shell", name)));
}

}  // namespace kt::shell

#include "app/shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/main/app_config.hpp"
#include "app/shell/gtk_shell.hpp"
#include "logger_qm.hpp"

namespace kt::shell {

namespace {

using IndicatorNew = void* (*)(const char* id, const char* icon, int category, const char* theme_path);
using IndicatorSetStatus = void (*)(void*, int);
using IndicatorSetMenu = void (*)(void*, GtkMenu*);
using IndicatorSetTitle = void (*)(void*, const char*);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

GtkWindow* main_gtk_window() {
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next)
    if (GTK_IS_APPLICATION_WINDOW(l->data)) return GTK_WINDOW(l->data);
  return nullptr;
}

}  // namespace

struct Tray::Impl {
  void* lib = nullptr;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkShell* shell = nullptr;
  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) gtk_widget_destroy(menu);
    // The library stays loaded: GObject types it registered cannot be unloaded.
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

namespace {

// Whether a StatusNotifier host runs on the session bus; bounded, so a stuck bus cannot hold
// the main thread for long.
bool indicator_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

}  // namespace

std::unique_ptr<Tray> Tray::create(GtkShell& shell, const AppContext& context) {
  if (!indicator_host_present()) {
    LOG_INFO("[Tray] no indicator host on the session bus; running without a tray icon");
    return nullptr;
  }
  void* lib = nullptr;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
  }
  if (!lib) {
    LOG_INFO("[Tray] no indicator library; running without a tray icon");
    return nullptr;
  }
  auto make = reinterpret_cast<IndicatorNew>(dlsym(lib, "app_indicator_new_with_path"));
  auto set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(lib, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(lib, "app_indicator_set_menu"));
  auto set_title = reinterpret_cast<IndicatorSetTitle>(dlsym(lib, "app_indicator_set_title"));
  if (!make || !set_status || !set_menu) {
    LOG_WARN("[Tray] indicator library lacks the expected functions");
    return nullptr;
  }
  // The indicator takes icons by name from a theme path: put the app icon there once.
  auto dir = shell.app_data_dir() / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (auto png = context.assets->read(context.default_icon_key)) {
    std::ofstream(dir / "kestrune-terminal.png", std::ios::binary) << *png;
  }
  auto impl = std::make_unique<Impl>();
  impl->lib = lib;
  impl->shell = &shell;
  impl->indicator = make("main", "kestrune-terminal", kCategoryApplicationStatus, dir.c_str());
  if (!impl->indicator) return nullptr;
  if (set_title) set_title(impl->indicator, std::string(config::kProductName).c_str());

  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  GtkWidget* open = gtk_menu_item_new_with_label(fmt::format("Open {}", config::kProductName).c_str());
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                     if (GtkWindow* w = main_gtk_window()) {
                       gtk_widget_show(GTK_WIDGET(w));
                       gtk_window_present(w);
                     }
                   }),
                   nullptr);
  GtkWidget* version = gtk_menu_item_new_with_label(fmt::format("Version {}", config::kVersion).c_str());
  gtk_widget_set_sensitive(version, FALSE);
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(quit, "activate",
                   G_CALLBACK(+[](GtkMenuItem*, gpointer d) { static_cast<GtkShell*>(d)->request_exit(0); }), &shell);
  for (GtkWidget* item : {open, version, gtk_separator_menu_item_new(), quit})
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
  gtk_widget_show_all(impl->menu);
  set_menu(impl->indicator, GTK_MENU(impl->menu));
  set_status(impl->indicator, kStatusActive);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace kt::shell
